#include "base/utf8.h"

#include <utf8proc.h>

#include <cstdint>

namespace web {

namespace {

// Calls `each(rune, bytes)` for every character of `text`; a byte that is
// not part of a valid character comes alone, as size 0 and U+FFFD.
template <class F>
void forEachRune(std::string_view text, F&& each) {
  while (!text.empty()) {
    const Rune rune = DecodeRune(text);
    const size_t size = rune.size == 0 ? 1 : rune.size;
    each(rune, text.substr(0, size));
    text.remove_prefix(size);
  }
}

void appendRune(std::string& out, char32_t rune) {
  utf8proc_uint8_t buffer[4];
  const auto size = utf8proc_encode_char(static_cast<utf8proc_int32_t>(rune), buffer);
  out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(size));
}

// Letters, marks, numbers, punctuation and symbols print (the categories
// from Lu to So are consecutive); so does the ASCII space, but no other
// space, and no control, format, surrogate, private-use or unassigned one.
bool isPrintable(char32_t rune) {
  if (rune < 0x80) return rune >= 0x20 && rune < 0x7F;
  const utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(rune));
  return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_SO;
}

void appendHex(std::string& out, std::uint32_t value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kDigits[(value >> shift) & 0xF]);
  }
}

void appendEscaped(std::string& out, Rune rune, std::string_view bytes) {
  if (rune.size == 0) {
    out += "\\x";
    appendHex(out, static_cast<unsigned char>(bytes[0]), 2);
    return;
  }
  const char32_t value = rune.value;
  if (value == '"' || value == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(value));
    return;
  }
  if (isPrintable(value)) {
    out.append(bytes);
    return;
  }
  switch (value) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
  }
  if (value < 0x80) {
    out += "\\x";
    appendHex(out, value, 2);
  } else if (value < 0x10000) {
    out += "\\u";
    appendHex(out, value, 4);
  } else {
    out += "\\U";
    appendHex(out, value, 8);
  }
}

}  // namespace

Rune DecodeRune(std::string_view text) {
  utf8proc_int32_t value = 0;
  const utf8proc_ssize_t size =
      text.empty() ? 0
                   : utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                      static_cast<utf8proc_ssize_t>(text.size()), &value);
  if (size <= 0) return {kReplacementCharacter, 0};
  return {static_cast<char32_t>(value), static_cast<size_t>(size)};
}

std::string ToValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  forEachRune(text, [&](Rune rune, std::string_view bytes) {
    if (rune.size == 0) {
      appendRune(out, kReplacementCharacter);
    } else {
      out.append(bytes);
    }
  });
  return out;
}

std::string LowerUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  forEachRune(text, [&](Rune rune, std::string_view) {
    appendRune(out,
               static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(rune.value))));
  });
  return out;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  forEachRune(text, [&](Rune rune, std::string_view bytes) { appendEscaped(out, rune, bytes); });
  out.push_back('"');
  return out;
}

}  // namespace web
