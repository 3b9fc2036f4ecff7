// HTTP dates: the IMF-fixdate form that replies carry ("Sun, 06 Nov 1994
// 08:49:37 GMT"), and the three forms a request may use. Pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace web {

// `unix_seconds` as an IMF-fixdate, always in GMT.
std::string FormatHttpDate(int64_t unix_seconds);

// FormatHttpDate(unix_seconds), formatted again only when the value differs
// from the calling thread's last one (as a file's date mostly does not); the
// view stays valid until the calling thread asks again.
std::string_view HttpDateOf(int64_t unix_seconds);

// The current time as an IMF-fixdate, formatted at most once per second on
// each thread; the view stays valid until the calling thread asks again.
std::string_view CurrentHttpDate();

// The seconds since the epoch named by `text` in IMF-fixdate, RFC 850
// ("Sunday, 06-Nov-94 08:49:37 GMT") or asctime ("Sun Nov  6 08:49:37 1994")
// form, surrounding blanks allowed; nullopt when `text` is none of them or
// names no real date. A two-digit year is read as the latest year with those
// digits that lies no more than 50 years ahead of the current one.
std::optional<int64_t> ParseHttpDate(std::string_view text);

}  // namespace web
