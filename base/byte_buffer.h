// Bytes that grow without their new room being filled first, so that what
// goes there is written straight into place: a reply with a file's bytes
// read behind its head, a batch of log lines. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace web {

class ByteBuffer {
 public:
  char* data() { return data_.get(); }
  const char* data() const { return data_.get(); }
  size_t size() const { return size_; }
  std::string_view view() const { return {data_.get(), size_}; }
  void clear() { size_ = 0; }

  // Room for `n` bytes after the first size(), which it keeps; the caller
  // writes there and then counts what it wrote with Commit or CommitTo.
  char* Room(size_t n) { return capacity_ - size_ >= n ? data_.get() + size_ : grow(n); }
  void Commit(size_t n) { size_ += n; }
  // Counts the bytes up to `end`, a place within the room Room gave.
  void CommitTo(const char* end) { size_ = static_cast<size_t>(end - data_.get()); }
  // Room for `n` bytes, counted at once.
  char* Extend(size_t n) {
    char* room = Room(n);
    size_ += n;
    return room;
  }

  ByteBuffer& append(std::string_view bytes) {
    if (!bytes.empty()) std::memcpy(Extend(bytes.size()), bytes.data(), bytes.size());
    return *this;
  }
  void push_back(char c) { *Extend(1) = c; }

 private:
  // Moves the bytes to a block with room for `n` more; returns that room.
  char* grow(size_t n);

  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace web
