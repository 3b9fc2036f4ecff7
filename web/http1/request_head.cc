#include "web/http1/request_head.h"

#include <array>

#include "base/text.h"

namespace web {

namespace {

// Visible ASCII: the characters of a target.
constexpr std::array<bool, 256> kVisibleChars = [] {
  std::array<bool, 256> table{};
  for (int c = 0x21; c < 0x7F; ++c) table[c] = true;
  return table;
}();

// The characters of a field value: visible ASCII and blanks.
constexpr std::array<bool, 256> kValueChars = [] {
  std::array<bool, 256> table = kVisibleChars;
  table[' '] = table['\t'] = true;
  return table;
}();

bool isVisible(char c) { return kVisibleChars[static_cast<unsigned char>(c)]; }
bool isValueChar(char c) { return kValueChars[static_cast<unsigned char>(c)]; }

// Fields whose values frame a body or change what the connection does next.
// Longer field lines are left to the full parser, which refuses fields of
// 64 KiB and more.
constexpr size_t kMaxFieldLine = 32 * 1024;

using Known = RequestHeaders::Known;

bool isFramingField(Known known) {
  return known == Known::kContentLength || known == Known::kTransferEncoding ||
         known == Known::kUpgrade || known == Known::kProxyConnection;
}

}  // namespace

bool ParseSimpleHead(std::string_view head, SimpleHead& out, RequestHeaders& fields) {
  fields.Clear();
  // The head ends with a line feed, which no scan below steps over, so the
  // scans need no bounds checks.
  if (!head.ends_with("\r\n\r\n")) return false;
  // The request line: method SP target SP version CRLF.
  size_t i = 0;
  const size_t n = head.size();
  while (IsTokenChar(head[i])) ++i;
  if (i == 0 || head[i] != ' ') return false;
  out.method = head.substr(0, i);
  const size_t target_start = ++i;
  while (isVisible(head[i])) ++i;
  if (i == target_start || head[i] != ' ') return false;
  out.target = head.substr(target_start, i - target_start);
  ++i;
  std::string_view version = head.substr(i, 10);
  if (version == "HTTP/1.1\r\n") {
    out.version = 11;
  } else if (version == "HTTP/1.0\r\n") {
    out.version = 10;
  } else {
    return false;
  }
  i += 10;

  std::string_view connection;
  int connections = 0;
  for (;;) {
    if (head.substr(i, 2) == "\r\n") {
      // The empty line ends the head, and the head ends there.
      if (i + 2 != n) return false;
      break;
    }
    const size_t name_start = i;
    while (IsTokenChar(head[i])) ++i;
    if (i == name_start || head[i] != ':') return false;
    std::string_view name = head.substr(name_start, i - name_start);
    ++i;
    const size_t value_start = i;
    while (isValueChar(head[i])) ++i;
    if (head.substr(i, 2) != "\r\n") return false;
    if (i - name_start > kMaxFieldLine) return false;
    std::string_view value = head.substr(value_start, i - value_start);
    i += 2;
    value = TrimBlanks(value);

    const Known known = RequestHeaders::KnownOf(name);
    if (isFramingField(known)) return false;
    if (known == Known::kConnection) {
      if (++connections > 1) return false;
      if (!EqualsIgnoreCase(value, "keep-alive") && !EqualsIgnoreCase(value, "close")) return false;
      connection = value;
    }
    fields.AddView(name, value, known);
  }
  out.keep_alive = out.version == 11 ? !EqualsIgnoreCase(connection, "close")
                                     : EqualsIgnoreCase(connection, "keep-alive");
  return true;
}

}  // namespace web
