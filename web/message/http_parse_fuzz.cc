// Fuzzes request-target parsing, percent-decoding and the Host check. The
// first byte picks the method, the rest is the target.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "fuzz/check.h"
#include "web/message/http_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kMethods[] = {"GET", "CONNECT", "OPTIONS", "POST"};
  std::string_view method = kMethods[data[0] % 4];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  if (auto target = web::ParseTarget(method, text)) {
    const std::string& path = target->path;
    FUZZ_CHECK(path.empty() || path[0] == '/' || path == "*");
    if (path != "*") {
      auto decoded = web::PercentDecode(target->raw_path);
      FUZZ_CHECK(decoded && *decoded == path);
    }
    FUZZ_CHECK(web::ValidHost(target->authority));
    FUZZ_CHECK(target->has_query || target->query.empty());
  } else {
    FUZZ_CHECK(!target.error().message.empty());
  }

  if (auto unescaped = web::PercentDecode(text)) {
    FUZZ_CHECK(unescaped->size() <= text.size());
  } else {
    FUZZ_CHECK(text.find('%') != std::string_view::npos);
  }

  std::string escaped = web::EscapePath(text);
  for (char c : escaped) {
    auto byte = static_cast<unsigned char>(c);
    FUZZ_CHECK(byte > 0x20 && byte < 0x7F && c != '?' && c != '#' && c != '"');
  }
  auto round = web::PercentDecode(escaped);
  FUZZ_CHECK(round && *round == text);

  if (web::ValidHost(text)) {
    // A Host value names a folder of the assets tree: it can never hold a
    // separator, a NUL byte or a line break.
    FUZZ_CHECK(text.find_first_of(std::string_view("/\\\0\r\n @", 8)) == std::string_view::npos);
  }
  return 0;
}
