/*
 * Looks up each required page's file in the folder, then the index page's, and stops at the first
 * that cannot be queried.
 */
#include "maintenance/check_pages_exist.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/filepath.h"
#include "maintenance/pages.h"

namespace maintenance {

namespace {

web::Result<void> statEntry(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return web::Unexpected(web::PathError("stat", path, errno));
  return {};
}

}  // namespace

web::Result<void> CheckPagesExist(const std::string& folderPath,
                                  std::span<const std::string> pages) {
  for (const std::string& page : pages) {
    if (auto checked = statEntry(web::JoinFilePath({folderPath, PageFileName(page, {})}));
        !checked) {
      return checked;
    }
  }
  // Reached only when all the named pages passed, and also when `pages` is empty, so the index
  // page is required in either case.
  return statEntry(web::JoinFilePath({folderPath, PageFileName(kIndexPage, {})}));
}

}  // namespace maintenance
