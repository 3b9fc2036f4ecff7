// The file work that the service's uploads and the companion tool share:
// writing everything, listing and making folders, and a file written beside
// its target, then put in place whole. Plain system calls; thread-safe.
// Errors name the operation and the path ("mkdir /srv/assets/x: ...").
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace web {

// Writes all of `data` to `fd`, retrying interrupted and short writes. The
// error names "write" and `path`.
[[nodiscard]] Result<void> WriteAll(int fd, std::string_view data, std::string_view path);

// Where ReadFull reads from when no offset is given: the file's position.
inline constexpr uint64_t kAtPosition = UINT64_MAX;

// Reads into `out` until it is full or the file ends, retrying interrupted
// and short reads: from `offset` without moving the file's position, or
// from the position (kAtPosition). The count read; the error names "read"
// and `path`.
[[nodiscard]] Result<size_t> ReadFull(int fd, std::span<char> out, std::string_view path,
                                      uint64_t offset = kAtPosition);

// The names in `folder` without "." and "..", in name order. The error names
// "open" or "readdir" and the folder.
[[nodiscard]] Result<std::vector<std::string>> ListFolder(const std::string& folder);

// Whether MakeFolder also makes the folders above the one asked for.
enum class Parents { kNo, kMake };

// Makes `folder` with mode 0777 less the umask, unless a folder (or, with
// Parents::kNo, a link to one) is there already; one made meanwhile by
// someone else counts as there. The error names "mkdir" and the folder that
// could not be made: "not a directory" when something else is in the way.
// With Parents::kMake, a link that leads nowhere is in the way as an
// existing file ("file exists").
[[nodiscard]] Result<void> MakeFolder(const std::string& folder, Parents parents);

// A file written under a hidden temporary name beside its target,
// ".<name>.<tag>-<16 random hexadecimal digits>", then put in place whole:
// until then the target stays as it was, and a file never put in place
// leaves nothing behind. Used by one thread at a time.
class FileBeside {
 public:
  // Makes the temporary file with mode 0666 less the umask, as a new file at
  // the target would have. The error names "open" and the target.
  [[nodiscard]] static Result<std::unique_ptr<FileBeside>> Create(std::string target,
                                                                  std::string_view tag);
  // The same, with `make` making the file at the temporary path it is given:
  // it returns an open descriptor, or -1 with errno set (EEXIST to be asked
  // again with another name).
  template <class Make>
  [[nodiscard]] static Result<std::unique_ptr<FileBeside>> CreateWith(std::string target,
                                                                      std::string_view tag,
                                                                      Make make);

  // Closes the file, and removes the temporary name unless Replace put it
  // in place.
  ~FileBeside();
  FileBeside(const FileBeside&) = delete;
  FileBeside& operator=(const FileBeside&) = delete;

  int fd() const { return fd_; }
  const std::string& target() const { return target_; }

  // Flushes the contents to disk. The error names "sync" and the target.
  [[nodiscard]] Result<void> Sync();
  // Puts the file in place of the target in one rename, replacing what is
  // there, then makes the rename durable. The error names "rename".
  [[nodiscard]] Result<void> Replace();
  // Gives the file the target's name unless something has that name, which
  // then stays: false. The error names "link" and the target.
  [[nodiscard]] Result<bool> LinkUnlessThere();

 private:
  FileBeside(int fd, std::string temp, std::string target)
      : fd_(fd), temp_(std::move(temp)), target_(std::move(target)) {}
  static std::string tempPath(const std::string& target, std::string_view tag);

  int fd_;
  std::string temp_;
  std::string target_;
  bool replaced_ = false;
};

template <class Make>
Result<std::unique_ptr<FileBeside>> FileBeside::CreateWith(std::string target, std::string_view tag,
                                                           Make make) {
  for (int attempt = 0;; ++attempt) {
    std::string temp = tempPath(target, tag);
    const int fd = make(temp);
    if (fd >= 0) {
      return std::unique_ptr<FileBeside>(new FileBeside(fd, std::move(temp), std::move(target)));
    }
    if (errno != EEXIST || attempt >= 100) {
      return Unexpected(PathError("open", target, errno));
    }
  }
}

}  // namespace web
