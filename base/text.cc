/*
 * Builds new strings from text: an ASCII lower-cased copy, and a one-pass percent-decoding that
 * stops at the first bad escape.
 */
#include "base/text.h"

#include <algorithm>

#include "base/utf8.h"

namespace web {

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

Result<std::string> PercentDecode(std::string_view escaped, Plus plus) {
  std::string out;
  out.reserve(escaped.size());
  for (size_t i = 0; i < escaped.size(); ++i) {
    char c = escaped[i];
    if (c != '%') {
      out.push_back(c == '+' && plus == Plus::kSpace ? ' ' : c);
      continue;
    }
    // A digit missing past the end gives -1 just as a wrong byte does, so a final "%4" fails like
    // "%zz".
    int high = i + 1 < escaped.size() ? HexValue(escaped[i + 1]) : -1;
    int low = i + 2 < escaped.size() ? HexValue(escaped[i + 2]) : -1;
    if (high < 0 || low < 0) return Fail("invalid URL escape " + Quote(escaped.substr(i, 3)));
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

}  // namespace web
