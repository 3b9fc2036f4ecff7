#include "maintenance/page_lookup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/filepath.h"
#include "maintenance/concat.h"
#include "maintenance/language.h"
#include "maintenance/page_lookup_internal.h"
#include "maintenance/pages.h"

namespace maintenance {

namespace internal {

void hostFolderPathIn(std::string& out, const std::string& assetsFolder,
                      const std::string& cleanAssets, std::string_view host, bool listable) {
  if (!listable || cleanAssets.empty() || cleanAssets == "." || cleanAssets.ends_with('/')) {
    out = web::JoinFilePath({assetsFolder, host});
    return;
  }
  AssignConcat(out, cleanAssets, "/", host);
}

void pagePathIn(std::string& out, std::string_view cleanFolder, std::string_view pageName,
                std::string_view lang) {
  if (cleanFolder.empty() || cleanFolder == "." || cleanFolder.ends_with('/') ||
      pageName.find('/') != std::string_view::npos) {
    out = web::JoinFilePath({cleanFolder, PageFileName(pageName, lang)});
    return;
  }
  // The file name as PageFileName spells it.
  if (lang.empty()) {
    AssignConcat(out, cleanFolder, "/", pageName, kPageFileSuffix);
  } else {
    AssignConcat(out, cleanFolder, "/", pageName, ".", lang, kPageFileSuffix);
  }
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

// Whether an entry at `found.page` answers a status query; if so, it is the page.
bool statPage(Found& found) {
  struct stat st;
  return ::stat(found.page.c_str(), &st) == 0;
}

// Whether the page is at `found.page`, found by opening it. An entry that
// cannot be opened still counts when its status answers, with no file.
bool openPage(Found& found) {
  auto file = web::File::Open(found.page);
  if (file) {
    found.file = std::move(*file);
    return true;
  }
  // Nothing there. Any other failure (an unreadable file, no descriptor
  // left) leaves the status query to decide, and the reply to report it.
  const int code = file.error().code.value();
  return code != ENOENT && code != ENOTDIR && statPage(found);
}

// Whether the translation, then the plain page, is in `cleanFolder` (a
// JoinFilePath result, not one of `found`'s own strings): the one found is
// left in `found.page`, else that is "".
bool findIn(std::string_view cleanFolder, std::string_view pageName, std::string_view lang,
            PageLookup::Take take, Found& found) {
  auto find = [&](std::string_view candidate) {
    internal::pagePathIn(found.page, cleanFolder, pageName, candidate);
    return take == PageLookup::Take::kOpen ? openPage(found) : statPage(found);
  };
  if ((!lang.empty() && isValidLanguage(lang) && find(lang)) || find(std::string_view())) {
    return true;
  }
  found.page.clear();
  return false;
}

}  // namespace

PageLookup::PageLookup(std::string assetsFolder, std::string_view standardFolderName)
    : assets_(std::move(assetsFolder)),
      clean_assets_(web::JoinFilePath({assets_})),
      standard_(web::JoinFilePath({assets_, standardFolderName})) {}

web::Result<PageLookup::Found> PageLookup::Find(std::string_view host, std::string_view pageName,
                                                std::string_view lang, Take take) const {
  web::Result<Found> result;
  if (auto done = Find(host, pageName, lang, take, *result); !done) {
    return web::Unexpected(std::move(done.error()));
  }
  return result;
}

web::Result<void> PageLookup::Find(std::string_view host, std::string_view pageName,
                                   std::string_view lang, Take take, Found& found) const {
  found.file.reset();
  found.standard = false;
  if (!host.empty()) {
    const bool listable = internal::listableHostName(host);
    internal::hostFolderPathIn(found.host_folder, assets_, clean_assets_, host, listable);
    auto exists = hostFolderExistsAt(listable, found.host_folder);
    if (!exists) return web::Unexpected(std::move(exists.error()));
    if (*exists && findIn(found.host_folder, pageName, lang, take, found)) return {};
  }
  found.host_folder.clear();
  findIn(standard_, pageName, lang, take, found);
  found.standard = true;
  return {};
}

web::Result<bool> PageLookup::HostFolderExists(std::string_view host) const {
  const bool listable = internal::listableHostName(host);
  std::string entry;
  if (listable) internal::hostFolderPathIn(entry, assets_, clean_assets_, host, listable);
  return hostFolderExistsAt(listable, entry);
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
