// Fuzzes the parsing of media types (Content-Type, Content-Disposition) and
// of URL queries, the header and query parsers that run before a form body.
// Whatever parses must print back to a text that parses to the same result.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "web/message/multipart.h"

namespace {

// Looks for ASCII capitals alone, so digits, punctuation and bytes above 127 count as lower case.
bool isLower(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

std::string formatMediaType(const web::MediaType& media) {
  std::string out = media.type;
  for (const auto& [name, value] : media.params) {
    out += "; " + name + "=\"";
    for (char c : value) {
      // A bare quote would end the quoted value early, and a bare backslash could swallow the
      // character after it: a"b is printed as a\"b.
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out += "\"";
  }
  return out;
}

std::string formatQuery(const web::FormValues& values) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto escape = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      auto b = static_cast<unsigned char>(c);
      // Letters are escaped too ('a', 0x61, becomes %61), so no separator, plus or percent sign in
      // a key or value reaches the parser raw. Without the unsigned cast, a byte above 127 could
      // give a negative index into kHex.
      out += {'%', kHex[b >> 4], kHex[b & 15]};
    }
    return out;
  };
  std::string out;
  for (const auto& [key, list] : values) {
    // The last pair also ends in "&", so the round trip relies on the parser ignoring an empty
    // piece at the end.
    for (const std::string& value : list) out += escape(key) + "=" + escape(value) + "&";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto media = web::ParseMediaType(text)) {
    FUZZ_CHECK(!media->type.empty() && isLower(media->type));
    for (const auto& [name, value] : media->params) {
      FUZZ_CHECK(!name.empty() && isLower(name));
      FUZZ_CHECK(value.find_first_of("\r\n") == std::string::npos);
    }
    auto again = web::ParseMediaType(formatMediaType(*media));
    FUZZ_CHECK(again && again->type == media->type && again->params == media->params);
  } else {
    FUZZ_CHECK(media.error().message.starts_with("mime: "));
  }

  if (auto query = web::ParseQuery(text)) {
    auto again = web::ParseQuery(formatQuery(*query));
    // Compares whole results, so a lost duplicate or a changed order of values under one key
    // counts as a failure.
    FUZZ_CHECK(again && *again == *query);
  } else {
    const std::string& message = query.error().message;
    // The escape error quotes the offending text, which varies with the input, so just its
    // beginning can be compared.
    FUZZ_CHECK(message == "invalid semicolon separator in query" ||
               message.starts_with("invalid URL escape \""));
  }
  return 0;
}
