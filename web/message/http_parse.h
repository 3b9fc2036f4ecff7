// Request-target and header-value rules of the HTTP layer: splitting and
// percent-decoding a request target, the Host header's character set, and
// the escapes used when a path or text is written back into a reply. Pure
// and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace web {

// A request target taken apart.
struct ParsedTarget {
  std::string path;        // percent-decoded; "" for an authority-form target
  std::string raw_path;    // the path as sent, still escaped
  std::string query;       // after "?", without it
  bool has_query = false;  // the target held a "?"
  std::string authority;   // host of an absolute-form or authority-form target, else ""
};

// Splits `target` as sent with `method`: origin form ("/a%20b?q"), absolute
// form ("http://host/a?q"), "*", and for CONNECT the authority form
// ("host:443"). Fails with a short reason for any other shape, for an
// invalid percent-escape in the path, and for an invalid authority.
[[nodiscard]] Result<ParsedTarget> ParseTarget(std::string_view method, std::string_view target);

// True when every byte of a Host value is a letter, a digit or one of
// !$%&'()*+,-.:;=[]_~ (the empty value is valid).
bool ValidHost(std::string_view host);

// `path` with every byte except A-Z a-z 0-9 - _ . ~ $ & + , / : ; = @
// written as %XX (upper-case hexadecimal).
std::string EscapePath(std::string_view path);

}  // namespace web
