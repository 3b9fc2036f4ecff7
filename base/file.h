// Open files and directories, owned by handle. A File closes its descriptor
// when the last reference goes, so a reply may keep one alive until its body
// has been sent. A File belongs to the thread that opened it: the handle of a
// file the thread keeps in memory is handed to each of its requests that
// opens the path (see Open), and is never changed once handed out.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"

namespace web {

struct FileInfo {
  uint64_t size = 0;
  mode_t mode = 0;
  timespec mtime{};
  bool is_dir = false;
};

// An open descriptor, closed when the last File or cache entry using it goes.
struct Descriptor {
  explicit Descriptor(int descriptor) : fd(descriptor) {}
  ~Descriptor();
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  const int fd;
};

class File {
 public:
  // Opens `path` read-only, following links. The error names "open" and the
  // path. A file that the permissions let this process read but a security
  // module (the sandbox) keeps from it fails as missing (ENOENT).
  //
  // A regular file's descriptor is kept by the thread for a while, and the
  // next Open of the same path reuses it while the path still names that
  // very file: same device and inode (an inode held open keeps its number),
  // same owner, mode and change time (so that a file that became unreadable
  // is refused as a fresh open would refuse it). Whether it does is checked
  // by a status query of the path on every Open, and reading through the
  // descriptor reads the file as it is now. What is saved is the open and
  // the close. A small file whose last change is a few seconds old is also
  // kept in memory, and read from there while the path names it unchanged:
  // any change to a file gives it a newer change time, which the status
  // query sees, once that time is past the kernel's coarse clock tick.
  // Such a file's handle is kept too, status and contents with it, and every
  // Open of the path that finds the file unchanged returns that same handle.
  // Only files on local file systems are kept: a network file system may
  // answer a status query from its cache where an open would ask the server.
  [[nodiscard]] static Result<std::shared_ptr<File>> Open(const std::string& path);

  // Takes ownership of `fd`.
  File(int fd, std::string path) : File(std::make_shared<const Descriptor>(fd), std::move(path)) {}
  File(std::shared_ptr<const Descriptor> descriptor, std::string path)
      : descriptor_(std::move(descriptor)), path_(std::move(path)) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int fd() const { return descriptor_->fd; }
  const std::string& path() const { return path_; }
  // Status of the open file; the error names "stat" and the path. The
  // status is queried once per handle, so every step of a request sees the
  // same size and date: a handle lives for one request, or, kept, for as
  // long as the file is unchanged.
  [[nodiscard]] Result<FileInfo> Stat() const;
  // Reads up to out.size() bytes from `offset` into `out`: fewer only where
  // the file ends. An interrupted read is retried. The error names "read"
  // and the path. Inline: a small reply's body is read this way, from the
  // kept contents when there are.
  [[nodiscard]] Result<size_t> ReadAt(uint64_t offset, std::span<char> out) const;

  // Whether this is the handle that the thread keeps with the file's
  // contents, which Open hands out again while the path names the file
  // unchanged.
  bool kept() const { return contents_ != nullptr; }
  // Room for a text that a user derives from the file and its status, and
  // keeps with the handle so that it is made once per change of the file,
  // not once per request: the head of a reply that sends the whole file,
  // say. `key` says what else the text was made from, as its maker spells
  // it (makers keep their keys apart); the room is empty, or holds the text
  // of another key, until the maker fills it. Only a kept handle lasts past
  // a request.
  struct Derived {
    std::string key;
    std::shared_ptr<const std::string> text;
  };
  Derived& derived() const { return derived_; }

 private:
  void setInfo(const struct stat& st) const;

  std::shared_ptr<const Descriptor> descriptor_;
  std::string path_;
  mutable std::optional<FileInfo> info_;
  // The whole file, when the thread keeps it in memory.
  std::shared_ptr<const std::string> contents_;
  mutable Derived derived_;
};

inline Result<size_t> File::ReadAt(uint64_t offset, std::span<char> out) const {
  if (contents_) {
    if (offset >= contents_->size()) return 0;
    const size_t n = std::min<size_t>(out.size(), contents_->size() - offset);
    std::memcpy(out.data(), contents_->data() + offset, n);
    return n;
  }
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd(), out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected(PathError("read", path_, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// Closes the descriptors this thread keeps for reuse (after running out of
// descriptors, say).
void DropReusableFiles();
// Closes the descriptors this thread keeps that have gone unused for a few
// seconds, so that a file replaced or deleted since is let go; the event
// loops call it every few seconds while they keep any, and nothing else does.
// Descriptors that a reply still uses stay open until it lets go of them.
void SweepReusableFiles();
// Whether this thread keeps any descriptor for reuse.
bool HasReusableFiles();
// Keeps at most `count` descriptors on this thread from now on (128 unless
// told), fewer when the process may open few descriptors.
void LimitReusableFiles(size_t count);

}  // namespace web
