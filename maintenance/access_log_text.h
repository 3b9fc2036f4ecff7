// The pieces an access log line is written from, straight into place:
// text copied a word at a time while it needs no quoting or escaping,
// numbers and times written digit by digit, JSON strings escaped, and the
// line's fixed words. Inline where every line of every exchange runs them.
// Pure and thread-safe.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "web/message/response_writer.h"

namespace maintenance::internal {

inline constexpr uint64_t kOnes = 0x0101010101010101;
inline constexpr uint64_t kHigh = 0x8080808080808080;

inline uint64_t load8(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

// Whether each of the eight bytes of `x` is printable ASCII from `kLow` on
// and neither a quote nor a backslash. A byte at or above 0x80 shows in
// `x` itself; below that, one below kLow, at 0x7F, or equal to a quote or
// a backslash is the one whose subtraction or addition reaches its top
// bit (a borrow or carry reaches further only from a byte that already did).
template <unsigned kLow>
inline bool plainWord(uint64_t x) {
  const uint64_t bad = x | (x - kLow * kOnes) | (x + kOnes) | ((x ^ ('"' * kOnes)) - kOnes) |
                       ((x ^ ('\\' * kOnes)) - kOnes);
  return (bad & kHigh) == 0;
}

template <unsigned kLow>
inline constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> plain{};
  for (unsigned c = kLow; c <= 0x7E; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

inline uint32_t load4(const char* p) {
  uint32_t x;
  std::memcpy(&x, p, 4);
  return x;
}

// Copies the run of plain bytes (as plainWord tells them) that `text`
// starts with to `out`, and returns its length. A word at a time: the last
// one overlaps the one before, and a text of four to seven bytes is two
// overlapping halves of one word. Bytes after the run may be written too,
// up to text.size().
template <unsigned kLow>
inline size_t copyPlain(char* out, std::string_view text) {
  const char* s = text.data();
  const size_t n = text.size();
  size_t i = 0;
  if (n >= 8) {
    for (; i + 8 <= n; i += 8) {
      const uint64_t x = load8(s + i);
      if (!plainWord<kLow>(x)) break;
      std::memcpy(out + i, &x, 8);
    }
    if (i < n && i + 8 > n) {
      const uint64_t x = load8(s + n - 8);
      if (plainWord<kLow>(x)) {
        std::memcpy(out + n - 8, &x, 8);
        return n;
      }
    }
  } else if (n >= 4) {
    const uint32_t low = load4(s);
    const uint32_t high = load4(s + n - 4);
    if (plainWord<kLow>(low | static_cast<uint64_t>(high) << 32)) {
      std::memcpy(out, &low, 4);
      std::memcpy(out + n - 4, &high, 4);
      return n;
    }
  }
  for (; i < n && kPlainBytes<kLow>[static_cast<unsigned char>(s[i])]; ++i) out[i] = s[i];
  return i;
}

// Copies `text` to `out` and returns its end. A short text, as most are,
// goes in two overlapping moves rather than a call.
[[gnu::always_inline]] inline char* put(char* out, std::string_view text) {
  const char* s = text.data();
  const size_t n = text.size();
  if (n > 16) {
    std::memcpy(out, s, n);
  } else if (n >= 8) {
    const uint64_t a = load8(s);
    const uint64_t b = load8(s + n - 8);
    std::memcpy(out, &a, 8);
    std::memcpy(out + n - 8, &b, 8);
  } else if (n >= 4) {
    const uint32_t a = load4(s);
    const uint32_t b = load4(s + n - 4);
    std::memcpy(out, &a, 4);
    std::memcpy(out + n - 4, &b, 4);
  } else if (n != 0) {
    out[0] = s[0];
    out[n / 2] = s[n / 2];
    out[n - 1] = s[n - 1];
  }
  return out + n;
}

// Two digits of `value` (below 100).
inline char* put2(char* out, unsigned value) {
  out[0] = static_cast<char>('0' + value / 10);
  out[1] = static_cast<char>('0' + value % 10);
  return out + 2;
}

// The decimal digits of `value`, at most 20. The small numbers that most
// lines hold (a status, a size, milliseconds) take a few steps.
[[gnu::always_inline]] inline char* putNumber(char* out, uint64_t value) {
  if (value < 10) {
    *out = static_cast<char>('0' + value);
    return out + 1;
  }
  if (value < 100) return put2(out, static_cast<unsigned>(value));
  if (value < 1000) {
    *out = static_cast<char>('0' + value / 100);
    return put2(out + 1, static_cast<unsigned>(value % 100));
  }
  if (value < 10000) {
    out = put2(out, static_cast<unsigned>(value / 100));
    return put2(out, static_cast<unsigned>(value % 100));
  }
  return std::to_chars(out, out + 20, value).ptr;
}

// "2027-01-03T01:52:30" for `time`, in UTC; 19 bytes.
inline char* putJsonSeconds(char* out, std::chrono::sys_seconds time) {
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss clock(time - day);
  const auto year = static_cast<unsigned>(std::clamp(static_cast<int>(date.year()), 0, 9999));
  out = put2(out, year / 100);
  out = put2(out, year % 100);
  *out++ = '-';
  out = put2(out, static_cast<unsigned>(date.month()));
  *out++ = '-';
  out = put2(out, static_cast<unsigned>(date.day()));
  *out++ = 'T';
  out = put2(out, static_cast<unsigned>(clock.hours().count()));
  *out++ = ':';
  out = put2(out, static_cast<unsigned>(clock.minutes().count()));
  *out++ = ':';
  return put2(out, static_cast<unsigned>(clock.seconds().count()));
}

// ".123Z" for `millis` (below 1000).
inline char* putJsonMillis(char* out, unsigned millis) {
  *out++ = '.';
  *out++ = static_cast<char>('0' + millis / 100);
  out = put2(out, millis % 100);
  *out++ = 'Z';
  return out;
}

// The "sent" field of a reply, written into `out` when it must be made, of `kind` with `status`:
// "page", "static", "json-probe", "not-found", "redirect", "refused-431", "upload", "other".
std::string_view SentText(std::span<char, 32> out, web::ReplyKind kind, int status);
// A duration for the log line, in milliseconds with three decimals
// ("0.042ms"), written into `out`.
std::string_view DurationText(std::span<char, 32> out, std::chrono::nanoseconds duration);
// "HTTP/1.1" for 11, "HTTP/1.0" for 10; empty for 0 (a refused head).
std::string_view VersionText(int version);
// Writes `text` at `out` as a JSON string, quotes included, and returns
// its end: '"', '\\' and the controls escaped (\b \f \n \r \t, else
// \u00XX, DEL too), valid UTF-8 as it is, and each byte that is not part
// of a valid character as \ufffd, so that the line is valid UTF-8 whatever
// the client sent. `out` has room for JsonStringRoom(text.size()) bytes.
inline char* PutJsonString(char* out, std::string_view text);
// The rest of such a string from `at`, where a byte that is not plain is.
// Apart, so that the common plain text makes no frame for it.
[[gnu::noinline]] char* PutJsonRest(char* out, std::string_view text, size_t at);
constexpr size_t JsonStringRoom(size_t size) { return 6 * size + 2; }
// `time` in RFC 3339 with milliseconds, in UTC: "2027-01-03T01:52:30.123Z".
std::string JsonTime(std::chrono::system_clock::time_point time);

inline char* PutJsonString(char* out, std::string_view text) {
  *out++ = '"';
  // Most texts are plain throughout.
  const size_t plain = copyPlain<0x20>(out, text);
  out += plain;
  if (plain != text.size()) out = PutJsonRest(out, text, plain);
  *out++ = '"';
  return out;
}

}  // namespace maintenance::internal
