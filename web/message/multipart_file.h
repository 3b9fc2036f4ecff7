// A file of an uploaded form, held in memory or in an unnamed temporary
// file, and the temporary files themselves. A file belongs to one request
// and is used by one coroutine at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/file_ops.h"
#include "base/result.h"

namespace web {

// The folder where files too large for the memory budget are kept: TMPDIR
// as it is set, else /tmp. A TMPDIR that names no folder is not replaced,
// so that a misconfiguration shows as an error instead of moving uploads.
std::string TempFolder();

// An open temporary file in TempFolder() that has no name, so it disappears
// when closed however the request ends. Fails with "open <folder>: <reason>"
// (a TMPDIR that names no usable folder included).
[[nodiscard]] Result<int> OpenTempFile();

// Starts writing `length` bytes of `fd` from `offset` back to disk, without
// waiting for it, so that a later fsync has less left to do. A file system
// that keeps its files in memory ignores it.
void StartWriteBack(int fd, uint64_t offset, uint64_t length);
// A file written to disk as it arrives is handed to write-back in steps of
// this size, so that the disk writes it while the rest comes in and the
// final sync has little left to do.
inline constexpr uint64_t kWriteBackStep = 8 << 20;

// File contents that the forms of all uploads together may hold in memory:
// past it, a file goes to the temporary folder at once, however small.
inline constexpr uint64_t kUploadsMemoryBudget = uint64_t{64} << 20;

// A file's share of kUploadsMemoryBudget, taken as its contents grow in
// memory and given back when it lets go of them (moves to disk) or is
// destroyed. One per file; from any thread.
class UploadMemory {
 public:
  UploadMemory() = default;
  ~UploadMemory() { GiveBack(); }
  UploadMemory(UploadMemory&& other) noexcept : held_(std::exchange(other.held_, 0)) {}
  UploadMemory& operator=(UploadMemory&& other) noexcept {
    if (this != &other) {
      GiveBack();
      held_ = std::exchange(other.held_, 0);
    }
    return *this;
  }
  // Takes `bytes` more; false, taking nothing, when that would cross the budget.
  [[nodiscard]] bool Take(uint64_t bytes);
  void GiveBack();
  uint64_t held() const { return held_; }
  // What all files hold now.
  static uint64_t Total();

 private:
  uint64_t held_ = 0;
};

// The error of a copy that CopyTo's caller stopped.
inline constexpr std::string_view kCopyCutShort = "copy cut short";

// One file of a form, read from its first byte on. Its storage is released
// (a temporary file removed) when the object is destroyed.
class MultipartFile {
 public:
  // A file whose contents are held in memory, with their share of the
  // uploads' budget, given back when the file goes.
  MultipartFile(std::string filename, std::string contents, UploadMemory memory = {});
  // A file whose `size` bytes are in the open file `fd`, which this object
  // takes over and closes.
  MultipartFile(std::string filename, int fd, uint64_t size);
  ~MultipartFile();
  MultipartFile(const MultipartFile&) = delete;
  MultipartFile& operator=(const MultipartFile&) = delete;

  // The file name the client gave.
  const std::string& filename() const { return filename_; }
  uint64_t size() const { return size_; }
  bool in_memory() const { return fd_ < 0; }
  // The unnamed temporary file that holds the contents (from offset 0, no
  // more), or -1 for a file in memory. It stays owned by this object. Its
  // mode is the one a new file gets (0666 less the umask), so that it can be
  // linked into place as it is.
  int fd() const { return fd_; }

  // Reads up to buffer.size() bytes from the current position and moves past
  // them. Returns how many were read, 0 at the end, or the read error.
  [[nodiscard]] Result<size_t> Read(std::span<char> buffer);
  // Moves back to the first byte.
  [[nodiscard]] Result<void> Rewind();
  // Writes everything from the current position to the end into `fd`, which
  // the caller owns; `path` names it in errors ("write <path>: <reason>").
  // Returns the number of bytes written. `go_on`, when given, is asked
  // between the copy's steps (a few MiB each) whether to go on; when it says
  // no, the copy stops there and fails with kCopyCutShort.
  [[nodiscard]] Result<uint64_t> CopyTo(int fd, std::string_view path,
                                        const std::function<bool()>& go_on = nullptr);

 private:
  std::string filename_;
  // Declared before the contents, so given back once they are freed.
  UploadMemory memory_;
  std::string contents_;
  int fd_ = -1;
  uint64_t size_ = 0;
  uint64_t offset_ = 0;
};

}  // namespace web
