#include "web/message/sniff.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace web {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kXml = "text/xml; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

uint8_t byteAt(std::string_view data, size_t i) { return static_cast<uint8_t>(data[i]); }

bool isWhitespace(uint8_t b) {
  return b == '\t' || b == '\n' || b == '\f' || b == '\r' || b == ' ';
}

// A byte that ends a tag name, so that "<b>" matches "<B" but "<bold>" does not.
bool isTagTerminating(uint8_t b) { return b == ' ' || b == '>'; }

// Bytes that never occur in text: the C0 controls other than tab, line feed,
// form feed, carriage return and escape.
bool isBinaryDataByte(uint8_t b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

std::string_view skipWhitespace(std::string_view data) {
  size_t i = 0;
  while (i < data.size() && isWhitespace(byteAt(data, i))) ++i;
  return data.substr(i);
}

// Markup that makes a resource HTML, written in upper case. Letters match
// without regard to case; every other byte must match exactly, and a
// tag-terminating byte must follow.
constexpr std::array kHtmlTags = {
    "<!DOCTYPE HTML"sv,
    "<HTML"sv,
    "<HEAD"sv,
    "<SCRIPT"sv,
    "<IFRAME"sv,
    "<H1"sv,
    "<DIV"sv,
    "<FONT"sv,
    "<TABLE"sv,
    "<A"sv,
    "<STYLE"sv,
    "<TITLE"sv,
    "<B"sv,
    "<BODY"sv,
    "<BR"sv,
    "<P"sv,
    "<!--"sv,
};

bool matchesHtmlTag(std::string_view data, std::string_view tag) {
  if (data.size() <= tag.size()) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    uint8_t b = byteAt(data, i);
    if (b >= 'a' && b <= 'z') b -= 'a' - 'A';
    if (b != static_cast<uint8_t>(tag[i])) return false;
  }
  return isTagTerminating(byteAt(data, tag.size()));
}

// A fixed signature: `head` at the start, and `tail` (when not empty) at
// `tail_offset`; the bytes between them may hold anything.
struct Signature {
  std::string_view head;
  size_t tail_offset = 0;
  std::string_view tail;
  std::string_view type;
};

bool matches(std::string_view data, const Signature& sig) {
  if (!data.starts_with(sig.head)) return false;
  if (sig.tail.empty()) return true;
  return data.size() >= sig.tail_offset + sig.tail.size() &&
         data.substr(sig.tail_offset, sig.tail.size()) == sig.tail;
}

// Checked in order, after the markup patterns; the first match wins. Markup
// counts only at the very start (after whitespace), so a byte-order mark
// followed by markup is plain text.
constexpr std::array kSignatures = {
    Signature{"%PDF-"sv, 0, {}, "application/pdf"},
    Signature{"%!PS-Adobe-"sv, 0, {}, "application/postscript"},
    Signature{"\xFE\xFF"sv, 0, {}, "text/plain; charset=utf-16be"},
    Signature{"\xFF\xFE"sv, 0, {}, "text/plain; charset=utf-16le"},
    Signature{"\xEF\xBB\xBF"sv, 0, {}, "text/plain; charset=utf-8"},
    // Images.
    Signature{"\x00\x00\x01\x00"sv, 0, {}, "image/x-icon"},
    Signature{"\x00\x00\x02\x00"sv, 0, {}, "image/x-icon"},
    Signature{"BM"sv, 0, {}, "image/bmp"},
    Signature{"GIF87a"sv, 0, {}, "image/gif"},
    Signature{"GIF89a"sv, 0, {}, "image/gif"},
    Signature{"RIFF"sv, 8, "WEBPVP"sv, "image/webp"},
    Signature{"\x89PNG\r\n\x1A\n"sv, 0, {}, "image/png"},
    Signature{"\xFF\xD8\xFF"sv, 0, {}, "image/jpeg"},
    // Audio and video; MP4 and WebM need the parsers below.
    Signature{"FORM"sv, 8, "AIFF"sv, "audio/aiff"},
    Signature{"ID3"sv, 0, {}, "audio/mpeg"},
    Signature{"OggS\x00"sv, 0, {}, "application/ogg"},
    Signature{"MThd\x00\x00\x00\x06"sv, 0, {}, "audio/midi"},
    Signature{"RIFF"sv, 8, "AVI "sv, "video/avi"},
    Signature{"RIFF"sv, 8, "WAVE"sv, "audio/wave"},
};

// Checked after MP4 and WebM. Embedded OpenType is left out on purpose: its
// only mark is two letters at offset 34, which ordinary text would match.
constexpr std::array kLateSignatures = {
    // Archives. RAR files begin with "Rar!" (1.5 to 4.x, then 5.0 and later).
    Signature{"\x1F\x8B\x08"sv, 0, {}, "application/x-gzip"},
    Signature{"PK\x03\x04"sv, 0, {}, "application/zip"},
    Signature{"Rar!\x1A\x07\x00"sv, 0, {}, "application/x-rar-compressed"},
    Signature{"Rar!\x1A\x07\x01\x00"sv, 0, {}, "application/x-rar-compressed"},
    Signature{"\0asm"sv, 0, {}, "application/wasm"},
    // Fonts.
    Signature{"\x00\x01\x00\x00"sv, 0, {}, "font/ttf"},
    Signature{"OTTO"sv, 0, {}, "font/otf"},
    Signature{"ttcf"sv, 0, {}, "font/collection"},
    Signature{"wOFF"sv, 0, {}, "font/woff"},
    Signature{"wOF2"sv, 0, {}, "font/woff2"},
};

// An MP4 file opens with an "ftyp" box whose major brand or one of whose
// compatible brands begins with "mp4". The box must lie wholly in `data`.
bool isMp4(std::string_view data) {
  if (data.size() < 12) return false;
  const uint32_t box_size = uint32_t{byteAt(data, 0)} << 24 | uint32_t{byteAt(data, 1)} << 16 |
                            uint32_t{byteAt(data, 2)} << 8 | uint32_t{byteAt(data, 3)};
  if (data.size() < box_size || box_size % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  if (data.substr(8, 3) == "mp4") return true;
  // The compatible brands start after the major brand's version, each four
  // bytes long; box_size <= data.size() keeps every read in bounds.
  for (size_t i = 16; i < box_size; i += 4) {
    if (data.substr(i, 3) == "mp4") return true;
  }
  return false;
}

// The length of an EBML variable-size integer, told by the position of the
// first set bit of its first byte (8 when the byte has none in its top 8).
size_t vintLength(uint8_t first) {
  size_t length = 1;
  for (uint8_t mask = 0x80; length < 8 && (first & mask) == 0; mask >>= 1) ++length;
  return length;
}

// A WebM file is an EBML document whose DocType element (ID 0x42 0x82), found
// within the first 38 bytes, holds "webm", possibly after zero padding.
bool isWebm(std::string_view data) {
  if (!data.starts_with("\x1A\x45\xDF\xA3"sv)) return false;
  size_t i = 4;
  while (i < data.size() && i < 38) {
    if (i + 1 < data.size() && byteAt(data, i) == 0x42 && byteAt(data, i + 1) == 0x82) {
      i += 2;
      if (i >= data.size()) return false;
      i += vintLength(byteAt(data, i));
      size_t value = i;
      while (value < data.size() && data[value] == '\0') ++value;
      if (value < data.size() && data.substr(value).starts_with("webm")) return true;
    }
    ++i;
  }
  return false;
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  data = data.substr(0, std::min(data.size(), kSniffLength));

  const std::string_view markup = skipWhitespace(data);
  for (std::string_view tag : kHtmlTags) {
    if (matchesHtmlTag(markup, tag)) return kHtml;
  }
  if (markup.starts_with("<?xml")) return kXml;

  for (const Signature& sig : kSignatures) {
    if (matches(data, sig)) return sig.type;
  }
  if (isMp4(data)) return "video/mp4";
  if (isWebm(data)) return "video/webm";
  for (const Signature& sig : kLateSignatures) {
    if (matches(data, sig)) return sig.type;
  }

  for (char c : data) {
    if (isBinaryDataByte(static_cast<uint8_t>(c))) return kBinary;
  }
  return kText;
}

}  // namespace web
