#include "maintenance/handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include "maintenance/handle_internal.h"
#include "maintenance/language.h"
#include "maintenance/page_upload.h"
#include "web/filepath.h"

namespace maintenance {

namespace {

constexpr std::string_view kNoPage =
    "Error: no page to serve for this request. Please check that the page exists in the host "
    "folder or in the standard folder.";
constexpr std::string_view kIndexPage = "index";
constexpr std::string_view kStaticPrefix = "/src/";

// The plain logger's fatal line: local date and time, the error, exit 1.
[[noreturn]] void plainFatal(const std::string& message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp + message + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
  std::_Exit(1);
}

// True when `folder` is a directory this process may list, found without a
// descriptor; else false with the reason in `error`.
bool readableFolder(const std::string& folder, int& error) {
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) {
    error = errno;
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    error = ENOTDIR;
    return false;
  }
  if (::access(folder.c_str(), R_OK) != 0) {
    error = errno;
    return false;
  }
  return true;
}

}  // namespace

web::Result<std::shared_ptr<web::File>> FileSystem::Open(std::string_view path) {
  auto file = fs.Open(path);
  if (!file) return file;
  auto info = (*file)->Stat();
  if (!info) return web::Unexpected(info.error());
  if (!info->is_dir) return file;
  std::string index(path);
  if (!index.empty() && index.back() == '/') index.pop_back();
  index += "/index.html";
  // Only a probe: the static file server opens the index page itself.
  auto probe = fs.Open(index);
  if (!probe) return web::Unexpected(probe.error());
  return file;
}

namespace internal {

bool isInArray(std::string_view value, std::span<const std::string> array) {
  for (const std::string& element : array) {
    if (element == value) return true;
  }
  return false;
}

std::string getPagefilePath(const std::string& folderPath, const std::string& pageName) {
  std::string path = web::JoinFilePath({folderPath, pageName});
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "";
  return path;
}

std::string getTranslatedOrDefaultPage(const std::string& folderPath, const std::string& pageName,
                                       std::string_view lang) {
  if (!lang.empty() && isValidLanguage(lang)) {
    std::string translated =
        getPagefilePath(folderPath, pageName + "." + std::string(lang) + ".html");
    if (!translated.empty()) return translated;
  }
  return getPagefilePath(folderPath, pageName + ".html");
}

bool hostfolderExists(const std::string& assetsFolder, std::string_view host) {
  // A listing of the assets folder would hold this name as a directory
  // exactly when the entry itself, not followed if a link, is a directory;
  // asking for that one entry costs the same however many hosts there are.
  bool listable_name = !host.empty() && host != "." && host != ".." &&
                       host.find('/') == std::string_view::npos &&
                       host.find('\0') == std::string_view::npos;
  if (listable_name) {
    std::string entry = web::JoinFilePath({assetsFolder, host});
    // JoinFilePath cleans; with the name checks above it only adds the separator.
    struct stat st;
    if (::lstat(entry.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  }
  // A folder that can no longer be read is fatal, as a failed listing would be.
  const std::string& folder = assetsFolder.empty() ? std::string(".") : assetsFolder;
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  int error = errno;
  // Running out of descriptors says nothing about the folder and must not
  // end the service: then the folder is checked without opening it.
  if ((error == EMFILE || error == ENFILE) && readableFolder(folder, error)) return false;
  plainFatal(web::PathError("open", assetsFolder, error).message);
}

std::string_view requestLanguage(std::string_view accept_language) {
  return accept_language.substr(0, accept_language.find('-'));
}

}  // namespace internal

web::Handler Handle(Config config) {
  return [config = std::move(config)](web::ResponseWriter& w, web::Request& r) -> web::Task<void> {
    using namespace internal;
    const std::string& hostFolder = r.host;
    const std::string_view lang = requestLanguage(r.Header("Accept-Language"));
    const std::string_view requestedPage =
        r.path.empty() ? std::string_view() : std::string_view(r.path).substr(1);

    if (r.Header("Accept") == "application/json") {
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(404);
      w.Write("{}");
      co_return;
    }
    if (config.IsOnUpdateMode && r.method == "POST") {
      co_await handlePageUpload(w, r, config);
      co_return;
    }

    std::string selectedPageName(kIndexPage);
    if (r.path != "/" && isInArray(requestedPage, config.ErrorPageNames)) {
      selectedPageName = requestedPage;
    }

    std::string selectedPagePath;
    std::string pathToAssetsFolder;
    if (!hostFolder.empty() && hostfolderExists(config.AssetsFolderPath, hostFolder)) {
      std::string folder = web::JoinFilePath({config.AssetsFolderPath, hostFolder});
      selectedPagePath = getTranslatedOrDefaultPage(folder, selectedPageName, lang);
      if (!selectedPagePath.empty()) pathToAssetsFolder = std::move(folder);
    }
    if (selectedPagePath.empty()) {
      pathToAssetsFolder = web::JoinFilePath({config.AssetsFolderPath, config.StandardFolderName});
      selectedPagePath = getTranslatedOrDefaultPage(pathToAssetsFolder, selectedPageName, lang);
    }

    if (requestedPage.starts_with(kStaticPrefix.substr(1))) {
      web::Dir folder(pathToAssetsFolder + "/src");
      FileSystem files(folder);
      web::ServeStatic(w, r, kStaticPrefix, files);
    } else if (!selectedPagePath.empty()) {
      web::ServeFile(w, r, selectedPagePath);
    } else {
      w.WriteHeader(404);
      w.Write(kNoPage);
    }
  };
}

}  // namespace maintenance
