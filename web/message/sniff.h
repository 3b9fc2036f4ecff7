// Content sniffing by the WHATWG MIME Sniffing standard, for a resource
// without a declared type. Pure and thread-safe.
#pragma once

#include <string_view>

namespace web {

// How many leading bytes the sniffing algorithm looks at.
inline constexpr size_t kSniffLength = 512;

// The content type of `data`, judged from at most its first 512 bytes
// ("text/html; charset=utf-8", "image/png", "application/octet-stream", ...).
std::string_view DetectContentType(std::string_view data);

}  // namespace web
