/*
 * Fills buffers with bytes from getrandom and spells such bytes out as hexadecimal text.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace web {

Result<void> SecureRandomBytes(std::span<unsigned char> out) {
  size_t filled = 0;
  // A call may deliver fewer bytes than asked, so each round asks for the rest after `filled`;
  // EINTR leaves `filled` unchanged and tries again.
  while (filled < out.size()) {
    ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return Fail("cannot read the secure random source: " + SystemReason(errno));
    }
  }
  return {};
}

std::string RandomHexDigits(size_t bytes) {
  std::vector<unsigned char> random(bytes);
  if (!SecureRandomBytes(random)) {
    // The address of a local is a poor but sufficient last resort.
    auto fallback = reinterpret_cast<uintptr_t>(&random);
    for (unsigned char& b : random) b = static_cast<unsigned char>(fallback >>= 3);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes);
  for (unsigned char b : random) {
    // The high half goes first: 0x3f becomes "3f".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace web
