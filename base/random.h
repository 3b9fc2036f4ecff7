// Random bytes from the kernel's secure source, for the upload token and
// for the boundaries of multipart bodies. Thread-safe.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "base/result.h"

namespace web {

// Fills `out` from the kernel's secure random source. Fails with "cannot
// read the secure random source: <reason>".
[[nodiscard]] Result<void> SecureRandomBytes(std::span<unsigned char> out);

// 2 * `bytes` random lower-case hexadecimal digits, for a multipart
// boundary: text that the body it separates will not hold by chance. Never
// fails: without the secure source the digits are merely unlikely to recur.
std::string RandomHexDigits(size_t bytes);

}  // namespace web
