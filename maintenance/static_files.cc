#include "maintenance/static_files.h"

#include <sys/stat.h>

#include "base/filepath.h"
#include "maintenance/concat.h"

namespace maintenance {

namespace {

bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

web::Result<std::shared_ptr<web::File>> StaticFiles::Open(std::string_view name) {
  // A clean folder other than "." and "/" and a clean rooted name without
  // NUL join by concatenation: the path that web::Dir would clean to.
  if (page_folder_.empty() || page_folder_ == "." || page_folder_.ends_with('/') ||
      name.find('\0') != std::string_view::npos || !name.starts_with('/') ||
      !web::IsCleanFilePath(name)) {
    return web::Dir(StaticFolder(page_folder_)).Open(name);
  }
  // Built for this call alone: File::Open copies what it keeps of the path,
  // and nothing runs on this thread between here and its return.
  thread_local std::string path;
  AssignConcat(path, page_folder_, "/", kStaticFolderName, name.size() > 1 ? name : "");
  return web::File::Open(path);
}

web::Result<std::shared_ptr<web::File>> FileSystem::Open(std::string_view path) {
  auto file = fs.Open(path);
  if (!file) return file;
  auto info = (*file)->Stat();
  if (!info) return web::Unexpected(info.error());
  if (!info->is_dir) return file;
  // Only a probe: the static file server opens the index page itself.
  auto probe = fs.Open(web::IndexPageOf(path));
  if (!probe) return web::Unexpected(probe.error());
  return file;
}

bool StaticFileExists(const std::string& staticFolder, std::string_view path) {
  // The file that the static file server would open for the request.
  const std::string target =
      web::Dir(staticFolder).PathOf(web::StaticFileName(path, kStaticPrefix));
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return isRegularFile(web::IndexPageOf(target));
  return S_ISREG(st.st_mode);
}

}  // namespace maintenance
