/*
 * Parses a header value from left to right through a shrinking string_view. ParseMediaType checks
 * the part before the first semicolon, then loops over the parameters. ConsumeMimeToken and
 * consumeValue cut what they read off the caller's view, so the view holds just the unread text
 * between steps.
 */
#include "web/message/media_type.h"

#include "base/text.h"

namespace web {

namespace {

bool isTSpecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

// RFC 2045 token characters: printable ASCII except blanks and tspecials.
bool isMimeTokenChar(char c) { return c > ' ' && c < 0x7f && !isTSpecial(c); }

}  // namespace

std::string_view ConsumeMimeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && isMimeTokenChar(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

namespace {

// Splits a parameter value, a token or a quoted string, off `s`.
Result<std::string> consumeValue(std::string_view& s) {
  // An unquoted value must have at least one character, so `a=` fails while `a=""` gives an empty
  // string.
  if (s.empty() || s.front() != '"') {
    std::string_view token = ConsumeMimeToken(s);
    if (token.empty()) return Fail("mime: invalid media parameter");
    return std::string(token);
  }
  std::string value;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return value;
    }
    // A backslash escapes only a special character, so that a Windows path
    // sent unescaped as a file name keeps its backslashes.
    if (c == '\\' && i + 1 < s.size() && isTSpecial(s[i + 1])) {
      // `\"` becomes `"` and a doubled backslash becomes one, but `C:\tmp` stays as sent because
      // `t` is not special.
      value.push_back(s[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') break;
    value.push_back(c);
  }
  return Fail("mime: invalid media parameter");
}

}  // namespace

Result<MediaType> ParseMediaType(std::string_view value) {
  size_t semicolon = value.find(';');
  std::string_view base = TrimSpace(value.substr(0, semicolon));
  // A copy is consumed, so `base` stays whole for media.type.
  std::string_view rest = base;
  if (ConsumeMimeToken(rest).empty()) return Fail("mime: no media type");
  if (!rest.empty()) {
    if (rest.front() != '/') return Fail("mime: expected slash after first token");
    rest.remove_prefix(1);
    if (ConsumeMimeToken(rest).empty()) return Fail("mime: expected token after slash");
    if (!rest.empty()) return Fail("mime: unexpected content after media subtype");
  }
  MediaType media;
  media.type = LowerAscii(base);

  // Keeps the semicolon, as each pass of the loop expects one in front.
  std::string_view params = semicolon == std::string_view::npos ? "" : value.substr(semicolon);
  for (;;) {
    params = TrimSpaceLeft(params);
    if (params.empty()) break;
    // Also catches text left after a value: `a=b c` stops at `c`.
    if (params.front() != ';') return Fail("mime: invalid media parameter");
    params = TrimSpaceLeft(params.substr(1));
    if (params.empty()) break;  // a trailing semicolon
    std::string name = LowerAscii(ConsumeMimeToken(params));
    params = TrimSpaceLeft(params);
    // An empty parameter before another semicolon, as in `x/y;;a=b`, has no name and fails here.
    if (name.empty() || params.empty() || params.front() != '=') {
      return Fail("mime: invalid media parameter");
    }
    params = TrimSpaceLeft(params.substr(1));
    Result<std::string> param = consumeValue(params);
    if (!param) return Unexpected(param.error());
    // Names are already lower-cased, so `A=1;a=2` counts as a duplicate.
    if (!media.params.emplace(std::move(name), std::move(*param)).second) {
      return Fail("mime: duplicate parameter name");
    }
  }
  return media;
}

}  // namespace web
