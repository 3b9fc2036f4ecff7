#include "maintenance/page_lookup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "maintenance/language.h"
#include "maintenance/page_lookup_internal.h"
#include "maintenance/pages.h"
#include "web/filepath.h"

namespace maintenance {

namespace internal {

bool listableHostName(std::string_view host) {
  return !host.empty() && host != "." && host != ".." && host.find('/') == std::string_view::npos &&
         host.find('\0') == std::string_view::npos;
}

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

// `path` when an entry there answers a status query, else "".
std::string statPage(std::string path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "";
  return path;
}

// The page at `path`, found by opening it. An entry that cannot be opened
// still counts when its status answers, with no file.
Found openPage(std::string path) {
  auto file = web::File::Open(path);
  Found found;
  if (file) {
    found.page = std::move(path);
    found.file = std::move(*file);
    return found;
  }
  // Nothing there. Any other failure (an unreadable file, no descriptor
  // left) leaves the status query to decide, and the reply to report it.
  const int code = file.error().code.value();
  struct stat st;
  if (code != ENOENT && code != ENOTDIR && ::stat(path.c_str(), &st) == 0) {
    found.page = std::move(path);
  }
  return found;
}

// The translation, then the plain page, in `cleanFolder` (a JoinFilePath
// result); the page "" when neither is there.
Found findIn(const std::string& cleanFolder, std::string_view pageName, std::string_view lang,
             PageLookup::Take take) {
  auto find = [&](std::string_view candidate) {
    std::string path = internal::pagePathIn(cleanFolder, pageName, candidate);
    if (take == PageLookup::Take::kOpen) return openPage(std::move(path));
    Found found;
    found.page = statPage(std::move(path));
    return found;
  };
  if (!lang.empty() && isValidLanguage(lang)) {
    Found found = find(lang);
    if (!found.page.empty()) return found;
  }
  return find(std::string_view());
}

}  // namespace

std::string_view RequestLanguage(std::string_view accept_language) {
  return accept_language.substr(0, accept_language.find('-'));
}

PageLookup::PageLookup(std::string assetsFolder, std::string_view standardFolderName)
    : assets_(std::move(assetsFolder)),
      clean_assets_(web::JoinFilePath({assets_})),
      standard_(web::JoinFilePath({assets_, standardFolderName})) {}

web::Result<PageLookup::Found> PageLookup::Find(std::string_view host, std::string_view pageName,
                                                std::string_view lang, Take take) const {
  if (!host.empty()) {
    std::string hostFolder = internal::hostFolderPathIn(assets_, clean_assets_, host);
    auto exists = hostFolderExistsAt(host, hostFolder);
    if (!exists) return web::Unexpected(exists.error());
    if (*exists) {
      Found found = findIn(hostFolder, pageName, lang, take);
      if (!found.page.empty()) {
        found.folder = std::move(hostFolder);
        return found;
      }
    }
  }
  Found found = findIn(standard_, pageName, lang, take);
  found.folder = standard_;
  found.standard = true;
  return found;
}

web::Result<bool> PageLookup::HostFolderExists(std::string_view host) const {
  // JoinFilePath cleans; with the name checks it only adds the separator.
  return hostFolderExistsAt(host, internal::listableHostName(host)
                                      ? internal::hostFolderPathIn(assets_, clean_assets_, host)
                                      : std::string());
}

web::Result<bool> PageLookup::hostFolderExistsAt(std::string_view host,
                                                 const std::string& entry) const {
  const char* folder = assets_.empty() ? "." : assets_.c_str();
  // A listing of the assets folder would hold this name as a directory
  // exactly when the entry itself, not followed if a link, is a directory;
  // asking for that one entry costs the same however many hosts there are.
  if (internal::listableHostName(host)) {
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
