// UTF-8 text, one character at a time: decoding, making a text valid,
// Unicode lower-casing, and the quoted form in which messages show a text
// that came from outside. Decoding is strict: overlong forms, surrogates and
// values above U+10FFFF are not characters, so every byte of such a sequence
// stands on its own. Pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace web {

// U+FFFD, which stands for a byte that is not part of a valid character.
inline constexpr char32_t kReplacementCharacter = 0xFFFD;

struct Rune {
  char32_t value;  // kReplacementCharacter when `size` is 0
  size_t size;     // the bytes the character takes; 0 when they do not form one
};

// The character at the start of `text`, which must not be empty; size 0
// when the leading bytes are not valid UTF-8.
[[nodiscard]] Rune DecodeRune(std::string_view text);

// `text` with every byte that is not part of a valid character replaced by
// U+FFFD; valid text comes back unchanged.
[[nodiscard]] std::string ToValidUtf8(std::string_view text);

// The Unicode lower-case mapping of each character of `text`; a byte that
// is not part of a valid character becomes U+FFFD.
[[nodiscard]] std::string LowerUnicode(std::string_view text);

// `text` in double quotes, as messages show a value: a backslash before '"'
// and '\\'; \a \b \f \n \r \t \v; \xNN for other ASCII controls, DEL and
// every byte that is not part of a valid character; \uNNNN or \UNNNNNNNN
// for other characters that do not print; printable characters, non-ASCII
// ones included, as they are. The result is valid UTF-8 and loses nothing.
[[nodiscard]] std::string Quote(std::string_view text);

}  // namespace web
