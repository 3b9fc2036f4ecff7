// Fuzzes HTTP date parsing: whatever parses must format to a date that
// parses to the same second, and a formatted second must parse back to itself.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "web/message/http_date.h"

namespace {

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z: the years that four digits hold.
constexpr int64_t kFirst = -62167219200;
constexpr int64_t kLast = 253402300799;
// A leap second counts as the second after it, so "Fri, 31 Dec 9999 23:59:60
// GMT" names the one instant past kLast that a date can parse to; it lies in
// a five-digit year, which no reply date can show.
constexpr int64_t kLastLeap = kLast + 1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto seconds = web::ParseHttpDate(text)) {
    FUZZ_CHECK(*seconds >= kFirst && *seconds <= kLastLeap);
    if (*seconds == kLastLeap) return 0;
    std::string formatted = web::FormatHttpDate(*seconds);
    FUZZ_CHECK(formatted.size() == 29);
    auto again = web::ParseHttpDate(formatted);
    FUZZ_CHECK(again && *again == *seconds);
  }

  if (size >= 8) {
    int64_t raw = 0;
    std::memcpy(&raw, data, 8);
    std::string formatted = web::FormatHttpDate(raw);
    if (raw >= kFirst && raw <= kLast) {
      FUZZ_CHECK(formatted.size() == 29);
      auto back = web::ParseHttpDate(formatted);
      FUZZ_CHECK(back && *back == raw);
    }
  }
  return 0;
}
