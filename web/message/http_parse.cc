#include "web/message/http_parse.h"

#include <array>

#include "base/text.h"

namespace web {

namespace {

// The bytes of a valid host: letters, digits and !$%&'()*+,-.:;=[]_~.
constexpr std::array<bool, 256> kHostChars = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c)
    table[c] = IsAlpha(static_cast<char>(c)) || IsDigit(static_cast<char>(c));
  for (char c : std::string_view("!$%&'()*+,-.:;=[]_~"))
    table[static_cast<unsigned char>(c)] = true;
  return table;
}();

// The length of a "scheme:" prefix (scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )),
// or 0 when `target` does not begin with one.
size_t schemeLength(std::string_view target) {
  if (target.empty() || !IsAlpha(target[0])) return 0;
  for (size_t i = 1; i < target.size(); ++i) {
    char c = target[i];
    if (c == ':') return i;
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

// Fills path, raw_path and query from an origin-form part ("/a?q", or "" for none).
Result<void> splitPathAndQuery(std::string_view rest, ParsedTarget& out) {
  size_t question = rest.find('?');
  std::string_view raw = rest.substr(0, question);
  if (question != std::string_view::npos) {
    out.has_query = true;
    out.query.assign(rest.substr(question + 1));
  }
  auto decoded = PercentDecode(raw);
  if (!decoded) return Unexpected(decoded.error());
  out.path = std::move(*decoded);
  out.raw_path.assign(raw);
  return {};
}

}  // namespace

Result<ParsedTarget> ParseTarget(std::string_view method, std::string_view target) {
  ParsedTarget out;
  if (target.empty()) return Fail("empty request target");
  if (target == "*") {
    // Pushed, not assigned from a literal: g++ 12 at -O3 takes that
    // assignment for an overlapping copy (a false -Wrestrict).
    out.path.push_back('*');
    out.raw_path.push_back('*');
    return out;
  }
  if (target[0] == '/') {
    if (auto split = splitPathAndQuery(target, out); !split) return Unexpected(split.error());
    return out;
  }
  if (method == "CONNECT") {
    // The authority form names only a host and port.
    if (!ValidHost(target) || target.find('@') != std::string_view::npos) {
      return Fail("invalid request target");
    }
    out.authority.assign(target);
    return out;
  }
  size_t scheme = schemeLength(target);
  if (scheme == 0 || target.substr(scheme, 3) != "://") return Fail("invalid request target");
  std::string_view rest = target.substr(scheme + 3);
  size_t authority_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authority_end);
  // Credentials in the authority are no part of the host.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  // An http URI names a host (an empty one is invalid, RFC 9110 section 4.2.1).
  if (authority.empty() || !ValidHost(authority)) return Fail("invalid host in request target");
  out.authority.assign(authority);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (auto split = splitPathAndQuery(rest, out); !split) return Unexpected(split.error());
  return out;
}

bool ValidHost(std::string_view host) {
  for (char c : host) {
    if (!kHostChars[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    bool keep = IsAlpha(c) || IsDigit(c);
    switch (c) {
      case '-':
      case '_':
      case '.':
      case '~':
      case '$':
      case '&':
      case '+':
      case ',':
      case '/':
      case ':':
      case ';':
      case '=':
      case '@':
        keep = true;
        break;
      default:
        break;
    }
    if (keep) {
      out.push_back(c);
    } else {
      auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    }
  }
  return out;
}

}  // namespace web
