/*
 * Splits the query at each '&' and each pair at its first '=' before decoding either half, so an
 * escaped "%26" or "%3D" stays part of a key or value.
 */
#include "web/message/query.h"

#include "base/text.h"

namespace web {

Result<FormValues> ParseQuery(std::string_view query) {
  FormValues values;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos)
      return Fail("invalid semicolon separator in query");
    if (pair.empty()) continue;
    size_t equals = pair.find('=');
    // Without '=', substr(0, npos) makes the whole pair the key, and its value is empty.
    Result<std::string> key = PercentDecode(pair.substr(0, equals), Plus::kSpace);
    if (!key) return Unexpected(key.error());
    Result<std::string> val = PercentDecode(
        equals == std::string_view::npos ? "" : pair.substr(equals + 1), Plus::kSpace);
    if (!val) return Unexpected(val.error());
    values[std::move(*key)].push_back(std::move(*val));
  }
  return values;
}

}  // namespace web
