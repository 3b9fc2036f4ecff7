// Redirect replies. Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "web/message/request.h"
#include "web/message/response_writer.h"

namespace web {

// Replies with `status` and "Location" set to `location` as given (the caller
// escapes it). GET and HEAD also get "Content-Type" text/html and a short
// HTML body whose link points at `location` (never sent in reply to HEAD).
void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status);

// `text` with the characters that are special in HTML escaped (& < > " ').
std::string HtmlEscape(std::string_view text);

}  // namespace web
