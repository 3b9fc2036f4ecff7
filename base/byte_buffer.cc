/*
 * Moves a buffer's bytes to a larger block when room runs out, at least doubling it so repeated
 * appends copy little.
 */
#include "base/byte_buffer.h"

#include <algorithm>

namespace web {

char* ByteBuffer::grow(size_t n) {
  // A full 4096-byte buffer asked for 10000 more gets 14096, since doubling gives only 8192.
  const size_t capacity = std::max({capacity_ * 2, size_ + n, size_t{4096}});
  std::unique_ptr<char[]> bigger(new char[capacity]);
  if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
  data_ = std::move(bigger);
  capacity_ = capacity;
  return data_.get() + size_;
}

}  // namespace web
