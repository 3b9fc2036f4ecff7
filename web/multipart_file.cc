#include "web/multipart_file.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace web {

namespace {

// How much of a file on disk is copied at a time where the kernel cannot
// copy it by itself.
constexpr size_t kCopyBlock = 1 << 20;

}  // namespace

std::string TempFolder() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
}

// An open temporary file in TempFolder() that has no name, so it disappears
// when closed however the request ends. Where the file system cannot make an
// unnamed file, a named one is unlinked at once. A TMPDIR that names no
// usable folder fails here, with its path in the message, rather than sending
// large uploads elsewhere.
//
// The unnamed file gets the mode of any new file, which a page linked from
// it needs: having no name, it is out of other users' reach whatever its
// mode, as only this process's descriptor table leads to it.
Result<int> OpenTempFile() {
  const std::string dir = TempFolder();
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd >= 0) return fd;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return Unexpected(PathError("open", dir, errno));
  }
  std::string name = dir + "/multipart-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Unexpected(PathError("open", dir, errno));
  ::unlink(name.c_str());
  return fd;
}

Result<void> WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void StartWriteBack(int fd, uint64_t offset, uint64_t length) {
  // Only a hint: a failure here shows again where it matters, at the fsync.
  ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                    SYNC_FILE_RANGE_WRITE);
}

MultipartFile::MultipartFile(std::string filename, std::string contents)
    : filename_(std::move(filename)), contents_(std::move(contents)), size_(contents_.size()) {}

MultipartFile::MultipartFile(std::string filename, int fd, uint64_t size)
    : filename_(std::move(filename)), fd_(fd), size_(size) {}

MultipartFile::~MultipartFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> MultipartFile::Read(std::span<char> buffer) {
  size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size_ - offset_));
  if (want == 0) return size_t{0};
  if (fd_ < 0) {
    std::copy_n(contents_.data() + offset_, want, buffer.data());
    offset_ += want;
    return want;
  }
  for (;;) {
    ssize_t n = ::pread(fd_, buffer.data(), want, static_cast<off_t>(offset_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected(PathError("read", filename_, errno));
    offset_ += static_cast<uint64_t>(n);
    return static_cast<size_t>(n);
  }
}

Result<void> MultipartFile::Rewind() {
  offset_ = 0;
  return {};
}

Result<uint64_t> MultipartFile::CopyTo(int fd, std::string_view path) {
  if (fd_ < 0) {
    std::string_view rest = std::string_view(contents_).substr(offset_);
    if (Result<void> written = WriteAll(fd, rest, path); !written) {
      return Unexpected(written.error());
    }
    offset_ = size_;
    return rest.size();
  }
  // The kernel copies from file to file without passing the bytes through
  // this process: copy_file_range, which may share the blocks or copy them
  // on the storage itself, and where it cannot (another kind of file
  // system), sendfile, which copies between the caches of any two. Each
  // goes on from where the one before stopped; where neither can (a target
  // that takes neither) or on any failure, the copy goes on through a
  // buffer, which also reports a failure as a write or read error of its own.
  uint64_t total = 0;
  for (bool between_caches : {false, true}) {
    while (offset_ < size_) {
      auto from = static_cast<off_t>(offset_);
      size_t chunk = static_cast<size_t>(std::min<uint64_t>(size_ - offset_, uint64_t{1} << 30));
      ssize_t n = between_caches ? ::sendfile(fd, fd_, &from, chunk)
                                 : ::copy_file_range(fd_, &from, fd, nullptr, chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      offset_ += static_cast<uint64_t>(n);
      total += static_cast<uint64_t>(n);
    }
  }
  std::vector<char> buffer(kCopyBlock);
  for (;;) {
    Result<size_t> n = Read(buffer);
    if (!n) return Unexpected(n.error());
    if (*n == 0) return total;
    if (Result<void> written = WriteAll(fd, std::string_view(buffer.data(), *n), path); !written) {
      return Unexpected(written.error());
    }
    total += *n;
  }
}

}  // namespace web
