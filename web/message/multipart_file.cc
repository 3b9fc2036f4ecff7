#include "web/message/multipart_file.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/temp_files.h"

namespace web {

namespace {

// How much of a file on disk is copied at a time where the kernel cannot
// copy it by itself.
constexpr size_t kCopyBlock = 1 << 20;
// How much the kernel copies in one step, between two looks at whether the
// copy is to go on: a second or less on any disk.
constexpr size_t kCopyStep = 64 << 20;

}  // namespace

std::string TempFolder() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
}

// An open temporary file in TempFolder() that has no name, so it disappears
// when closed however the request ends. Where the file system cannot make an
// unnamed file, a named one is unlinked at once. A TMPDIR that names no
// usable folder fails here, with its path in the message, rather than sending
// large uploads elsewhere. Under the sandbox in update mode the file is opened
// by the one thread that may reach the temporary folder (base/temp_files.h);
// the caller reads and writes it through the descriptor alone.
//
// The unnamed file gets the mode of any new file, which a page linked from
// it needs: having no name, it is out of other users' reach whatever its
// mode, as only this process's descriptor table leads to it.
Result<int> OpenTempFile() {
  const std::string dir = TempFolder();
  int fd = OpenUnnamedFile(dir);
  if (fd < 0) return Unexpected(PathError("open", dir, errno));
  return fd;
}

void StartWriteBack(int fd, uint64_t offset, uint64_t length) {
  // Only a hint: a failure here shows again where it matters, at the fsync.
  ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                    SYNC_FILE_RANGE_WRITE);
}

namespace {

std::atomic<uint64_t> uploads_memory{0};

}  // namespace

bool UploadMemory::Take(uint64_t bytes) {
  uint64_t held = uploads_memory.load(std::memory_order_relaxed);
  do {
    if (held + bytes > kUploadsMemoryBudget) return false;
  } while (!uploads_memory.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  held_ += bytes;
  return true;
}

void UploadMemory::GiveBack() {
  uploads_memory.fetch_sub(std::exchange(held_, 0), std::memory_order_relaxed);
}

uint64_t UploadMemory::Total() { return uploads_memory.load(std::memory_order_relaxed); }

MultipartFile::MultipartFile(std::string filename, std::string contents, UploadMemory memory)
    : filename_(std::move(filename)),
      memory_(std::move(memory)),
      contents_(std::move(contents)),
      size_(contents_.size()) {}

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

Result<uint64_t> MultipartFile::CopyTo(int fd, std::string_view path,
                                       const std::function<bool()>& go_on) {
  const auto stopped = [&] { return go_on && !go_on(); };
  if (fd_ < 0) {
    uint64_t total = 0;
    while (offset_ < size_) {
      if (stopped()) return Fail(std::string(kCopyCutShort));
      std::string_view step = std::string_view(contents_).substr(offset_, kCopyStep);
      if (Result<void> written = WriteAll(fd, step, path); !written) {
        return Unexpected(written.error());
      }
      offset_ += step.size();
      total += step.size();
    }
    return total;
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
      if (stopped()) return Fail(std::string(kCopyCutShort));
      auto from = static_cast<off_t>(offset_);
      size_t chunk = static_cast<size_t>(std::min<uint64_t>(size_ - offset_, kCopyStep));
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
    if (stopped()) return Fail(std::string(kCopyCutShort));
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
