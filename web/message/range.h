// Byte ranges of a "Range" request header (RFC 7233). Pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.h"

namespace web {

// The reply texts of a Range that cannot be served.
inline constexpr std::string_view kInvalidRange = "invalid range";
inline constexpr std::string_view kRangeFailedToOverlap = "invalid range: failed to overlap";

// A stretch of a representation; `length` is at least 1.
struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;

  // The "Content-Range" value for this range of a `size`-byte representation
  // ("bytes 0-99/1000").
  std::string ContentRange(uint64_t size) const;
  bool operator==(const ByteRange&) const = default;
};

// The ranges of `header` that a `size`-byte representation can serve, in the
// order asked, clipped to its end. Empty when the header is to be ignored and
// the whole representation sent: an empty header, a unit other than "bytes",
// an empty representation, or ranges that together exceed `size`.
// Fails with kInvalidRange when the header is malformed, and with
// kRangeFailedToOverlap when no range has a byte inside the representation;
// FailedToOverlap tells the two apart.
[[nodiscard]] Result<std::vector<ByteRange>> ParseRange(std::string_view header, uint64_t size);

// True for ParseRange's failure when no range overlaps the representation,
// whose reply names the size; false when the header is malformed. Told by
// the error's code (result_out_of_range), not its text.
inline bool FailedToOverlap(const Error& error) {
  return error.code == std::errc::result_out_of_range;
}

}  // namespace web
