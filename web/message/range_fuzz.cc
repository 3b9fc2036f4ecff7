// Fuzzes Range header parsing: the first eight bytes give the size of the
// representation, the rest is the header.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz/check.h"
#include "web/message/range.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t length = 0;
  std::memcpy(&length, data, 8);
  // Mostly small sizes, where clipping and overlap matter; now and then a huge one.
  if ((length >> 63) == 0) length %= 4096;
  std::string_view header(reinterpret_cast<const char*>(data + 8), size - 8);

  auto ranges = web::ParseRange(header, length);
  if (!ranges) {
    FUZZ_CHECK(ranges.error().message == web::kInvalidRange ||
               ranges.error().message == web::kRangeFailedToOverlap);
    FUZZ_CHECK(length > 0);
    return 0;
  }
  uint64_t total = 0;
  for (const web::ByteRange& r : *ranges) {
    FUZZ_CHECK(r.length >= 1);
    FUZZ_CHECK(r.start < length);
    FUZZ_CHECK(r.length <= length - r.start);
    total += r.length;
    FUZZ_CHECK(total <= length);
    std::string content_range = r.ContentRange(length);
    FUZZ_CHECK(content_range.rfind("bytes ", 0) == 0);
  }
  return 0;
}
