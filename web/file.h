// Open files and directories, owned by handle. A File closes its descriptor
// when the last reference goes, so a reply may keep one alive until its body
// has been sent. A File is used by one request at a time.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "web/result.h"

namespace web {

struct FileInfo {
  std::string name;  // last element of the path the file was opened under
  uint64_t size = 0;
  mode_t mode = 0;
  timespec mtime{};
  bool is_dir = false;
};

class File {
 public:
  // Opens `path` read-only, following links. The error names "open" and the path.
  [[nodiscard]] static Result<std::shared_ptr<File>> Open(const std::string& path);

  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Status of the open file; the error names "stat" and the path. The
  // status is queried once per handle: a handle lives for one request, and
  // every step of that request sees the same size and date.
  [[nodiscard]] Result<FileInfo> Stat() const;

 private:
  int fd_;
  std::string path_;
  mutable std::optional<FileInfo> info_;
};

}  // namespace web
