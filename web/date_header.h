// HTTP dates in the IMF-fixdate form ("Sun, 06 Nov 1994 08:49:37 GMT"), as
// the "Date" header and "Last-Modified" carry them. Thread-safe.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace web {

// The length of every IMF-fixdate.
inline constexpr size_t kHttpDateLength = 29;

// `t` (seconds since the epoch) as an IMF-fixdate in GMT.
std::string FormatHttpDate(std::time_t t);

// The current time as an IMF-fixdate. The text is formatted at most once per
// second on each thread; the view stays valid until the calling thread asks again.
std::string_view CurrentHttpDate();

}  // namespace web
