// Small text helpers shared by the whole program: ASCII character classes
// and case, trimming, hexadecimal digits and percent-decoding. Bytes are
// taken as they are: nothing here knows of UTF-8 (see base/utf8.h). Pure and
// thread-safe.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/result.h"

namespace web {

// SP or HTAB: the optional white space around HTTP field values and list
// elements.
constexpr bool IsBlank(char c) { return c == ' ' || c == '\t'; }
// SP, HTAB, CR or LF.
constexpr bool IsSpace(char c) { return IsBlank(c) || c == '\r' || c == '\n'; }
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

namespace internal {
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();
}  // namespace internal

// True for a tchar of RFC 9110, a character of a method, a field name or a
// parameter name: a letter, a digit or one of !#$%&'*+-.^_`|~.
constexpr bool IsTokenChar(char c) { return internal::kTokenChars[static_cast<unsigned char>(c)]; }

// The value of a hexadecimal digit of either case, or -1 for any other byte.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A-Z become a-z; every other byte stays.
constexpr char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string LowerAscii(std::string_view s);

// ASCII case-insensitive comparison, as header names and tokens are compared.
// Inline: every header lookup makes several, nearly all of which differ in
// length and so end at once.
inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// `s` without the blanks (SP, HTAB) at either end.
constexpr std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// True when the comma-separated list `value` holds `token`
// (case-insensitive), as a Connection field lists its options.
inline bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    if (EqualsIgnoreCase(TrimBlanks(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// `s` without the white space (SP, HTAB, CR, LF) at the start, or at either end.
constexpr std::string_view TrimSpaceLeft(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}
constexpr std::string_view TrimSpace(std::string_view s) {
  s = TrimSpaceLeft(s);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Whether "+" stands for itself (a path) or for a space (form encoding).
enum class Plus { kKept, kSpace };

// Decodes %XX escapes. Fails with `invalid URL escape "%zz"` (the escape
// quoted, at most three bytes) on a "%" that is not followed by two
// hexadecimal digits.
[[nodiscard]] Result<std::string> PercentDecode(std::string_view escaped, Plus plus = Plus::kKept);

}  // namespace web
