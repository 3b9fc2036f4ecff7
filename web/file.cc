/*
 * Opens files read-only and describes them from the open descriptor, so a path renamed or replaced
 * later does not change the answer.
 */
#include "web/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace web {

Result<std::shared_ptr<File>> File::Open(const std::string& path) {
  int fd;
  do {
    // Without O_NONBLOCK, opening a FIFO that has no writer would block the thread.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Unexpected(PathError("open", path, errno));
  return std::make_shared<File>(fd, path);
}

File::~File() { ::close(fd_); }

Result<FileInfo> File::Stat() const {
  if (info_) return *info_;
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Unexpected(PathError("stat", path_, errno));
  FileInfo info;
  // "/srv/a.txt" gives "a.txt"; a path ending in a slash gives an empty name.
  auto slash = path_.find_last_of('/');
  info.name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  info.size = static_cast<uint64_t>(st.st_size);
  info.mode = st.st_mode;
  info.mtime = st.st_mtim;
  info.is_dir = S_ISDIR(st.st_mode);
  info_ = info;
  return info;
}

}  // namespace web
