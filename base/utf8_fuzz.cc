// Fuzzes the UTF-8 helpers with any bytes, against the independent checker
// in fuzz/check.h: decoding agrees with it, quoting loses nothing, and every
// text made is valid UTF-8.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // Each character decoded is its own bytes encoded again; the text is valid
  // exactly when no byte is left over.
  bool valid = true;
  for (std::string_view rest = text; !rest.empty();) {
    const web::Rune rune = web::DecodeRune(rest);
    if (rune.size == 0) {
      FUZZ_CHECK(rune.value == web::kReplacementCharacter);
      valid = false;
      rest.remove_prefix(1);
      continue;
    }
    std::string encoded;
    fuzz::appendUtf8(encoded, static_cast<uint32_t>(rune.value));
    FUZZ_CHECK(rest.substr(0, rune.size) == encoded);
    rest.remove_prefix(rune.size);
  }
  FUZZ_CHECK(valid == fuzz::IsValidUtf8(text));

  const std::string made_valid = web::ToValidUtf8(text);
  FUZZ_CHECK(fuzz::IsValidUtf8(made_valid));
  FUZZ_CHECK((made_valid == text) == valid);

  const std::string lowered = web::LowerUnicode(text);
  FUZZ_CHECK(fuzz::IsValidUtf8(lowered));
  FUZZ_CHECK(lowered == web::LowerUnicode(made_valid));

  const std::string quoted = web::Quote(text);
  FUZZ_CHECK(fuzz::IsValidUtf8(quoted));
  auto unquoted = fuzz::Unquote(quoted);
  FUZZ_CHECK(unquoted && *unquoted == text);
  return 0;
}
