#include "web/message/range.h"

#include <limits>
#include <optional>

#include "base/text.h"
#include "web/message/headers.h"

namespace web {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// A non-empty run of digits. A value beyond uint64_t saturates: as a first
// position it lies past any file, as a last position or suffix it reaches the
// end, which is what such a number means.
std::optional<uint64_t> parsePosition(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<uint64_t>(c - '0');
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return value;
}

Unexpected invalidRange() {
  return Unexpected(
      Error{std::string(kInvalidRange), std::make_error_code(std::errc::invalid_argument)});
}

}  // namespace

std::string ByteRange::ContentRange(uint64_t size) const {
  return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
         std::to_string(size);
}

Result<std::vector<ByteRange>> ParseRange(std::string_view header, uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  std::vector<ByteRange> ranges;
  if (size == 0 || header.size() < kUnit.size() ||
      !EqualsIgnoreCase(header.substr(0, kUnit.size()), kUnit)) {
    return ranges;
  }
  std::string_view specs = header.substr(kUnit.size());
  bool any_spec = false;
  bool satisfiable = false;
  bool exceeds_size = false;
  uint64_t total = 0;
  while (true) {
    size_t comma = specs.find(',');
    std::string_view spec = TrimBlanks(specs.substr(0, comma));
    // A list may hold empty elements, which count for nothing.
    if (!spec.empty()) {
      any_spec = true;
      size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return invalidRange();
      std::string_view first_text = spec.substr(0, dash);
      std::string_view last_text = spec.substr(dash + 1);
      ByteRange range;
      bool overlaps = true;
      if (first_text.empty()) {
        auto suffix = parsePosition(last_text);
        if (!suffix) return invalidRange();
        overlaps = *suffix > 0;
        range.length = std::min(*suffix, size);
        range.start = size - range.length;
      } else {
        auto first = parsePosition(first_text);
        if (!first) return invalidRange();
        uint64_t last = kMax;
        if (!last_text.empty()) {
          auto parsed = parsePosition(last_text);
          if (!parsed || *parsed < *first) return invalidRange();
          last = *parsed;
        }
        overlaps = *first < size;
        range.start = *first;
        range.length = std::min(last, size - 1) - *first + 1;
      }
      if (overlaps) {
        satisfiable = true;
        // Ranges that add up to more than the file ask for nothing a plain
        // reply does not give, at more cost; the whole file is sent instead.
        // Compared by subtraction so that the sum never wraps.
        if (!exceeds_size) {
          exceeds_size = range.length > size - total;
          total += exceeds_size ? 0 : range.length;
          ranges.push_back(range);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    specs.remove_prefix(comma + 1);
  }
  if (!any_spec) return invalidRange();
  if (!satisfiable) {
    return Unexpected(Error{std::string(kRangeFailedToOverlap),
                            std::make_error_code(std::errc::result_out_of_range)});
  }
  if (exceeds_size) ranges.clear();
  return ranges;
}

}  // namespace web
