#include "maintenance/page_lookup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/filepath.h"
#include "maintenance/language.h"
#include "maintenance/page_lookup_internal.h"
#include "maintenance/pages.h"

namespace maintenance {

namespace internal {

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

std::string pagePathIn(const std::string& cleanFolder, std::string_view pageName,
                       std::string_view lang) {
  if (cleanFolder.empty() || cleanFolder == "." || cleanFolder.ends_with('/') ||
      pageName.find('/') != std::string_view::npos) {
    return web::JoinFilePath({cleanFolder, PageFileName(pageName, lang)});
  }
  std::string path;
  path.reserve(cleanFolder.size() + 1 + pageName.size() + 1 + lang.size() + kPageFileSuffix.size());
  path.append(cleanFolder).append("/");
  AppendPageFileName(path, pageName, lang);
  return path;
}

}  // namespace internal

namespace {

using Found = PageLookup::Found;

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

// Whether an entry at `path` answers a status query; if so, it is the page.
bool statPage(std::string& path, Found& found) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  found.page = std::move(path);
  return true;
}

// Whether the page is at `path`, found by opening it. An entry that cannot
// be opened still counts when its status answers, with no file.
bool openPage(std::string& path, Found& found) {
  auto file = web::File::Open(path);
  if (file) {
    found.page = std::move(path);
    found.file = std::move(*file);
    return true;
  }
  // Nothing there. Any other failure (an unreadable file, no descriptor
  // left) leaves the status query to decide, and the reply to report it.
  const int code = file.error().code.value();
  return code != ENOENT && code != ENOTDIR && statPage(path, found);
}

// Whether the translation, then the plain page, is in `cleanFolder` (a
// JoinFilePath result); the one found goes into `found`.
bool findIn(const std::string& cleanFolder, std::string_view pageName, std::string_view lang,
            PageLookup::Take take, Found& found) {
  auto find = [&](std::string_view candidate) {
    std::string path = internal::pagePathIn(cleanFolder, pageName, candidate);
    return take == PageLookup::Take::kOpen ? openPage(path, found) : statPage(path, found);
  };
  if (!lang.empty() && isValidLanguage(lang) && find(lang)) return true;
  return find(std::string_view());
}

}  // namespace

PageLookup::PageLookup(std::string assetsFolder, std::string_view standardFolderName)
    : assets_(std::move(assetsFolder)),
      clean_assets_(web::JoinFilePath({assets_})),
      standard_(web::JoinFilePath({assets_, standardFolderName})) {}

web::Result<PageLookup::Found> PageLookup::Find(std::string_view host, std::string_view pageName,
                                                std::string_view lang, Take take) const {
  // Filled in place: a request makes this lookup, and its strings need not move.
  web::Result<Found> result;
  Found& found = *result;
  if (!host.empty()) {
    std::string hostFolder = internal::hostFolderPathIn(assets_, clean_assets_, host);
    auto exists = hostFolderExistsAt(internal::listableHostName(host), hostFolder);
    if (!exists) return web::Unexpected(exists.error());
    if (*exists && findIn(hostFolder, pageName, lang, take, found)) {
      found.host_folder = std::move(hostFolder);
      return result;
    }
  }
  findIn(standard_, pageName, lang, take, found);
  found.standard = true;
  return result;
}

web::Result<bool> PageLookup::HostFolderExists(std::string_view host) const {
  const bool listable = internal::listableHostName(host);
  return hostFolderExistsAt(listable, listable
                                          ? internal::hostFolderPathIn(assets_, clean_assets_, host)
                                          : std::string());
}

web::Result<bool> PageLookup::hostFolderExistsAt(bool listable, const std::string& entry) const {
  const char* folder = assets_.empty() ? "." : assets_.c_str();
  // A listing of the assets folder would hold this name as a directory
  // exactly when the entry itself, not followed if a link, is a directory;
  // asking for that one entry costs the same however many hosts there are.
  if (listable) {
    struct stat st;
    if (::lstat(entry.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return true;
    } else if (errno == ENOTDIR) {
      // The assets folder is no folder: listing it would fail so.
      return web::Unexpected(web::PathError("open", assets_, ENOTDIR));
    }
    // The assets path names a folder (or nothing); it can be listed when it
    // may be read, which asking costs no descriptor.
    if (::faccessat(AT_FDCWD, folder, R_OK, AT_EACCESS) != 0) {
      return web::Unexpected(web::PathError("open", assets_, errno));
    }
    return false;
  }
  // A folder that can no longer be read fails as a listing would.
  int error = 0;
  if (!readableFolder(folder, error))
    return web::Unexpected(web::PathError("open", assets_, error));
  return false;
}

}  // namespace maintenance
