// The router in front of the one route "/": answers "*" targets, routes
// CONNECT as it is, and redirects every path that is not in clean form, so
// that the handler behind it sees only clean paths. Stateless.
#pragma once

#include <string>
#include <string_view>

#include "web/message/handler.h"

namespace web {

// The lexically cleaned form of a URL path: an empty path becomes "/",
// "." segments go, ".." removes the segment before it (never above the root),
// repeated slashes collapse, and one trailing slash stays.
std::string CleanPath(std::string_view path);

// CleanPath(path) == path, found without building the cleaned form.
bool IsCleanPath(std::string_view path);

// A handler that applies the routing rules and passes what is left to `inner`.
Handler Route(Handler inner);

}  // namespace web
