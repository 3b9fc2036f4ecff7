#include "maintenance/handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "maintenance/handle_internal.h"
#include "maintenance/language.h"
#include "maintenance/logger.h"
#include "maintenance/page_lookup.h"
#include "maintenance/page_upload.h"
#include "maintenance/pages.h"
#include "maintenance/static_files.h"
#include "web/filepath.h"

namespace maintenance {

namespace {

constexpr std::string_view kNoPage =
    "Error: no page to serve for this request. Please check that the page exists in the host "
    "folder or in the standard folder.";

// True when `folder` is a directory this process may list, found without a
// descriptor; else false with the reason in `error`.
bool readableFolder(const char* folder, int& error) {
  struct stat st;
  if (::stat(folder, &st) != 0) {
    error = errno;
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    error = ENOTDIR;
    return false;
  }
  if (::access(folder, R_OK) != 0) {
    error = errno;
    return false;
  }
  return true;
}

// `path` as it is under the assets folder `cleanAssets` (a JoinFilePath
// result), for the access log: "standard/index.html".
std::string_view underAssets(std::string_view path, std::string_view cleanAssets) {
  if (cleanAssets == ".") return path;
  if (path.size() > cleanAssets.size() && path.starts_with(cleanAssets)) {
    std::string_view rest = path.substr(cleanAssets.size());
    if (cleanAssets.ends_with('/')) return rest;
    if (rest.front() == '/') return rest.substr(1);
  }
  return path;
}

}  // namespace

namespace internal {

namespace {
const std::string& pathOf(const std::string& path) { return path; }
const std::string& pathOf(const PageFile& page) { return page.path; }
}  // namespace

namespace {

// getPagefilePath for the path of the entry.
std::string statPagefile(std::string path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "";
  return path;
}

// openPagefile for the path of the entry.
PageFile openPagefileAt(std::string path) {
  auto file = web::File::Open(path);
  if (file) return {std::move(path), std::move(*file)};
  // Nothing there. Any other failure (an unreadable file, no descriptor
  // left) leaves the status query to decide, and the reply to report it.
  const int code = file.error().code.value();
  if (code == ENOENT || code == ENOTDIR) return {};
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return {std::move(path), nullptr};
}

// The path of the page file for `pageName` and `lang` ("" for none) in
// `folder`, as JoinFilePath({folder, PageFileName(pageName, lang)}) gives
// it. A folder that JoinFilePath made is clean, and a file name of one
// element then needs only the separator between them, not a cleaning pass.
std::string pagePathIn(const std::string& cleanFolder, std::string_view pageName,
                       std::string_view lang) {
  if (cleanFolder.empty() || cleanFolder == "." || cleanFolder.ends_with('/') ||
      pageName.find('/') != std::string_view::npos) {
    return web::JoinFilePath({cleanFolder, PageFileName(pageName, lang)});
  }
  std::string path;
  path.reserve(cleanFolder.size() + 1 + pageName.size() + 1 + lang.size() + kPageFileSuffix.size());
  path.append(cleanFolder).append("/").append(pageName);
  if (!lang.empty()) path.append(".").append(lang);
  path.append(kPageFileSuffix);
  return path;
}

}  // namespace

std::string hostFolderPathIn(const std::string& assetsFolder, const std::string& cleanAssets,
                             std::string_view host) {
  if (cleanAssets.empty() || cleanAssets == "." || cleanAssets.ends_with('/') ||
      !listableHostName(host)) {
    return web::JoinFilePath({assetsFolder, host});
  }
  std::string path;
  path.reserve(cleanAssets.size() + 1 + host.size());
  path.append(cleanAssets).append("/").append(host);
  return path;
}

std::string getPagefilePath(const std::string& folderPath, const std::string& pageName) {
  return statPagefile(web::JoinFilePath({folderPath, pageName}));
}

PageFile openPagefile(const std::string& folderPath, const std::string& pageName) {
  return openPagefileAt(web::JoinFilePath({folderPath, pageName}));
}

namespace {

// The candidates of one folder in their order, through `find`, which is
// given the language of the page file to try ("" for the plain one).
template <class Found, class Find>
Found lookUpPage(std::string_view lang, Find find) {
  if (!lang.empty() && isValidLanguage(lang)) {
    Found found = find(lang);
    if (!pathOf(found).empty()) return found;
  }
  return find(std::string_view());
}

}  // namespace

PageFile openTranslatedOrDefaultPage(const std::string& folderPath, const std::string& pageName,
                                     std::string_view lang) {
  return lookUpPage<PageFile>(lang, [&](std::string_view candidate) {
    return openPagefile(folderPath, PageFileName(pageName, candidate));
  });
}

std::string getTranslatedOrDefaultPageIn(const std::string& cleanFolder, std::string_view pageName,
                                         std::string_view lang) {
  return lookUpPage<std::string>(lang, [&](std::string_view candidate) {
    return statPagefile(pagePathIn(cleanFolder, pageName, candidate));
  });
}

PageFile openTranslatedOrDefaultPageIn(const std::string& cleanFolder, std::string_view pageName,
                                       std::string_view lang) {
  return lookUpPage<PageFile>(lang, [&](std::string_view candidate) {
    return openPagefileAt(pagePathIn(cleanFolder, pageName, candidate));
  });
}

std::string_view requestLanguage(std::string_view accept_language) {
  return accept_language.substr(0, accept_language.find('-'));
}

}  // namespace internal

std::string getTranslatedOrDefaultPage(const std::string& folderPath, const std::string& pageName,
                                       std::string_view lang) {
  return internal::lookUpPage<std::string>(lang, [&](std::string_view candidate) {
    return internal::getPagefilePath(folderPath, PageFileName(pageName, candidate));
  });
}

namespace internal {

bool listableHostName(std::string_view host) {
  return !host.empty() && host != "." && host != ".." && host.find('/') == std::string_view::npos &&
         host.find('\0') == std::string_view::npos;
}

bool hostfolderExistsAt(const std::string& assetsFolder, std::string_view host,
                        const std::string& entry) {
  // A listing of the assets folder would hold this name as a directory
  // exactly when the entry itself, not followed if a link, is a directory;
  // asking for that one entry costs the same however many hosts there are.
  const bool listable_name = listableHostName(host);
  if (listable_name) {
    struct stat st;
    if (::lstat(entry.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return true;
    } else if (errno == ENOTDIR) {
      // The assets folder is no folder: listing it would fail so.
      PlainFatal(web::PathError("open", assetsFolder, ENOTDIR).message);
    }
    // The assets path names a folder (or nothing); it can be listed when it
    // may be read, which asking costs no descriptor: a server short of
    // descriptors must not end as if the folder had gone.
    const char* folder = assetsFolder.empty() ? "." : assetsFolder.c_str();
    if (::faccessat(AT_FDCWD, folder, R_OK, AT_EACCESS) != 0) {
      PlainFatal(web::PathError("open", assetsFolder, errno).message);
    }
    return false;
  }
  // A folder that can no longer be read is fatal, as a failed listing would
  // be; asking needs no descriptor, so a server short of them goes on.
  int error = 0;
  if (!readableFolder(assetsFolder.empty() ? "." : assetsFolder.c_str(), error))
    PlainFatal(web::PathError("open", assetsFolder, error).message);
  return false;
}

}  // namespace internal

bool hostfolderExists(const std::string& assetsFolder, std::string_view host) {
  // JoinFilePath cleans; with the name checks it only adds the separator.
  return internal::hostfolderExistsAt(
      assetsFolder, host,
      internal::listableHostName(host) ? web::JoinFilePath({assetsFolder, host}) : std::string());
}

web::Handler Handle(Config config) {
  // The paths of the assets and standard folders are the same for every request.
  std::string cleanAssets = web::JoinFilePath({config.AssetsFolderPath});
  std::string standardFolder =
      web::JoinFilePath({config.AssetsFolderPath, config.StandardFolderName});
  return [config = std::move(config), cleanAssets = std::move(cleanAssets),
          standardFolder = std::move(standardFolder)](web::ResponseWriter& w,
                                                      web::Request& r) -> web::Task<void> {
    using namespace internal;
    const std::string& hostFolder = r.host;
    const std::string_view lang = requestLanguage(r.Header("Accept-Language"));
    const std::string_view requestedPage =
        r.path.empty() ? std::string_view() : std::string_view(r.path).substr(1);

    if (r.Header("Accept") == "application/json") {
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(404);
      w.Write("{}");
      w.SetNote(web::ReplyKind::kProbe);
      co_return;
    }
    if (config.IsOnUpdateMode && r.method == "POST") {
      co_await handlePageUpload(w, r, config);
      co_return;
    }

    std::string_view selectedPageName = kIndexPage;
    if (r.path != "/" && isInArray(requestedPage, config.ErrorPageNames)) {
      selectedPageName = requestedPage;
    }

    // A page that will be sent is found by opening it; for a static request
    // the lookup only picks the folder, and a status query is enough. Both
    // folders come from JoinFilePath, as the lookups in them require.
    const bool is_static = requestedPage.starts_with(kStaticPrefix.substr(1));
    auto lookUp = [&](const std::string& folder) {
      if (is_static)
        return PageFile{getTranslatedOrDefaultPageIn(folder, selectedPageName, lang), {}};
      return openTranslatedOrDefaultPageIn(folder, selectedPageName, lang);
    };

    PageFile selectedPage;
    std::string hostFolderPath;
    const std::string* pathToAssetsFolder = &hostFolderPath;
    if (!hostFolder.empty()) {
      hostFolderPath = hostFolderPathIn(config.AssetsFolderPath, cleanAssets, hostFolder);
      if (hostfolderExistsAt(config.AssetsFolderPath, hostFolder, hostFolderPath)) {
        selectedPage = lookUp(hostFolderPath);
      }
    }
    if (selectedPage.path.empty()) {
      pathToAssetsFolder = &standardFolder;
      selectedPage = lookUp(standardFolder);
    }
    const std::string& selectedPagePath = selectedPage.path;

    if (is_static) {
      web::Dir folder(StaticFolder(*pathToAssetsFolder));
      FileSystem files(folder);
      web::ServeStatic(w, r, kStaticPrefix, files);
      if (w.notes_wanted()) {
        std::string file = StaticFolder(*pathToAssetsFolder);
        file.append(
            web::CleanFilePath("/" + std::string(requestedPage.substr(kStaticPrefix.size() - 1))));
        w.SetNote(web::ReplyKind::kStatic, underAssets(file, cleanAssets));
      } else {
        w.SetNote(web::ReplyKind::kStatic);
      }
    } else if (!selectedPagePath.empty()) {
      web::ServeFile(w, r, selectedPagePath, std::move(selectedPage.file));
      if (w.notes_wanted()) {
        w.SetNote(web::ReplyKind::kPage, underAssets(selectedPagePath, cleanAssets));
      } else {
        w.SetNote(web::ReplyKind::kPage);
      }
    } else {
      w.WriteHeader(404);
      w.Write(kNoPage);
      w.SetNote(web::ReplyKind::kNotFound);
    }
  };
}

}  // namespace maintenance
