/*
 * Pins down which media type DetectContentType returns for a given run of leading bytes. A table
 * of named samples feeds one parameterized check, covering signatures, near misses that must fall
 * back to plain text or to the generic binary type, and offsets at the edge of a rule. Three
 * further tests build their input in loops or by length: the byte that must follow a markup tag,
 * the effect of each byte value inside short text, and the 512-byte window beyond which data has
 * no say. The tests share only the constants for the three commonest answers and depend on no
 * order among themselves.
 */
#include "web/message/sniff.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <string_view>

namespace web {
namespace {

using namespace std::string_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
// Also the answer for empty input and for near misses made of printable characters, such as a tag
// without its terminator.
constexpr std::string_view kText = "text/plain; charset=utf-8";
// The fallback when no signature matches and the data holds a control byte that text does not use.
// Near misses of binary formats end here because their samples contain such bytes.
constexpr std::string_view kBinary = "application/octet-stream";

struct SniffCase {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  std::string name;
  // A std::string, so it can hold NUL bytes. A sample with NULs needs the s suffix on its literal:
  // built from a plain literal, the string would end at the first NUL and the case would test
  // shorter data.
  std::string data;
  // A view that owns nothing; the table gives it only literals and the constants above, which
  // outlive the tests.
  std::string_view want;
};

// Keeps failure messages to the case name instead of a dump of the struct.
void PrintTo(const SniffCase& c, std::ostream* os) { *os << c.name; }

// The suite instantiated from this fixture carries the prefix "Sniff/", which keeps it apart from
// the plain TEST cases below that use the same suite name without this fixture.
class DetectContentTypeTest : public testing::TestWithParam<SniffCase> {};

TEST_P(DetectContentTypeTest, Detects) {
  EXPECT_EQ(DetectContentType(GetParam().data), GetParam().want);
}

// A WebM header: EBML magic, header size, then version fields before the
// DocType element (0x42 0x82) at offset 21.
const std::string kEbmlHead =
    "\x1A\x45\xDF\xA3\x9F"
    "\x42\x86\x81\x01\x42\xF7\x81\x01\x42\xF2\x81\x04\x42\xF3\x81\x08"s;

// Some literals are split after a hex escape because the next letter would be read as a further
// hex digit, as the f of "ftyp" would after \x18. In the MP4 samples the compatible brands start
// at offset 16, so "mp41" as the fourth lies at 28 to 31: a box size of 0x20 (32) takes it in,
// 0x18 (24) ends before it, and 0x24 (36) exceeds the 32 bytes present. In the WebM samples the
// head is 21 bytes, so 16 bytes of padding put the DocType at offset 37 and 17 put it at 38, one
// too far.
INSTANTIATE_TEST_SUITE_P(
    Sniff, DetectContentTypeTest,
    testing::Values(
        SniffCase{"empty", "", kText}, SniffCase{"plain_text", "Hello, world!\n", kText},
        SniffCase{"text_with_tab_ff_cr_esc", "a\tb\nc\fd\re\x1B[0m", kText},
        SniffCase{"utf8_text", "caf\xC3\xA9 \xE2\x82\xAC", kText},
        SniffCase{"nul_byte", "abc\0def"s, kBinary}, SniffCase{"vertical_tab", "abc\x0B", kBinary},

        // Markup.
        SniffCase{"doctype_after_blank_lines", "\n\r\n\t \f<!DOCTYPE html>\n<html>", kHtml},
        SniffCase{"mixed_case_tag", "<HtMl><body>", kHtml},
        SniffCase{"tag_then_space", "<p class=x>text</p>", kHtml},
        SniffCase{"comment", "<!-- generated -->", kHtml},
        SniffCase{"tag_then_line_break", "<html\nlang=en>", kText},
        SniffCase{"tag_at_end_of_data", "  <html", kText},
        SniffCase{"longer_tag_name", "<bold>", kText},
        SniffCase{"h2_is_not_h1", "<h2>Title</h2>", kText},
        SniffCase{"doctype_two_blanks", "<!DOCTYPE  html>", kText},
        SniffCase{"comment_without_terminator", "<!--x-->", kText},
        SniffCase{"nul_before_tag", "\0<html>"s, kBinary},
        SniffCase{"utf8_bom_then_html", "\xEF\xBB\xBF<html>", kText},
        SniffCase{"html_in_zero_filled_buffer", "<html>\n"s + std::string(505, '\0'), kHtml},
        SniffCase{"short_tag_in_zero_filled_buffer", "<p"s + std::string(510, '\0'), kBinary},
        SniffCase{"xml", "<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
        SniffCase{"xml_after_whitespace", "\r\n <?xml version=\"1.0\"?>",
                  "text/xml; charset=utf-8"},
        SniffCase{"xml_is_case_sensitive", "<?XML version=\"1.0\"?>", kText},
        SniffCase{"pdf", "%PDF-1.7\n", "application/pdf"},
        SniffCase{"pdf_after_blank", " %PDF-1.7\n", kText},
        SniffCase{"postscript", "%!PS-Adobe-3.0\n", "application/postscript"},

        // Byte-order marks.
        SniffCase{"utf16be_bom", "\xFE\xFF\0h\0i"s, "text/plain; charset=utf-16be"},
        SniffCase{"utf16le_bom", "\xFF\xFEh\0i\0"s, "text/plain; charset=utf-16le"},
        SniffCase{"utf8_bom", "\xEF\xBB\xBFhello", kText},

        // Images.
        SniffCase{"gif87a", "GIF87a\x01\0\x01\0"s, "image/gif"},
        SniffCase{"gif89a", "GIF89a\x01\0\x01\0"s, "image/gif"},
        SniffCase{"png", "\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR"s, "image/png"},
        SniffCase{"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
        SniffCase{"bmp", "BM\x36\0\0\0"s, "image/bmp"},
        SniffCase{"webp", "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
        SniffCase{"riff_unknown_form", "RIFF\x24\0\0\0XXXX"s, kBinary},
        SniffCase{"icon", "\0\0\x01\0\x01\0"s, "image/x-icon"},
        SniffCase{"cursor", "\0\0\x02\0\x01\0"s, "image/x-icon"},

        // Audio and video.
        SniffCase{"ogg", "OggS\0\x02"s, "application/ogg"},
        SniffCase{"wave", "RIFF\x24\0\0\0WAVEfmt "s, "audio/wave"},
        SniffCase{"avi", "RIFF\x24\0\0\0AVI LIST"s, "video/avi"},
        SniffCase{"aiff",
                  "FORM\0\0\0\x20"
                  "AIFFCOMM"s,
                  "audio/aiff"},
        SniffCase{"mp3_id3", "ID3\x04\0\0\0\0\0\0"s, "audio/mpeg"},
        SniffCase{"midi", "MThd\0\0\0\x06\0\x01"s, "audio/midi"},
        SniffCase{"midi_wrong_header_size", "MThd\0\0\0\x07\0\x01"s, kBinary},

        // MP4: the brand "mp4" as major brand or as a compatible brand inside the ftyp box.
        SniffCase{"mp4_major_brand",
                  "\0\0\0\x18"
                  "ftypmp42\0\0\0\0mp42isom"s,
                  "video/mp4"},
        SniffCase{"mp4_compatible_brand",
                  "\0\0\0\x20"
                  "ftypisom\0\0\x02\0isomiso2avc1mp41"s,
                  "video/mp4"},
        SniffCase{"mp4_brand_beyond_box",
                  "\0\0\0\x18"
                  "ftypisom\0\0\x02\0isomiso2avc1mp41"s,
                  kBinary},
        SniffCase{"mp4_box_longer_than_data",
                  "\0\0\0\x24"
                  "ftypisom\0\0\x02\0isomiso2avc1mp41"s,
                  kBinary},
        SniffCase{"mp4_box_size_not_multiple_of_4",
                  "\0\0\0\x1D"
                  "ftypisom\0\0\x02\0isomiso2avc1mp41\0"s,
                  kBinary},
        SniffCase{"mp4_brand_unaligned",
                  "\0\0\0\x20"
                  "ftypisom\0\0\x02\0isomxmp41iso2avc"s,
                  kBinary},
        SniffCase{"mp4_short",
                  "\0\0\0\x08"
                  "ftyp"s,
                  kBinary},

        // WebM: DocType "webm" within the first 38 bytes of an EBML document.
        SniffCase{"webm",
                  kEbmlHead + "\x42\x82\x84"
                              "webm\x42\x87\x81\x02"s,
                  "video/webm"},
        SniffCase{"webm_long_size",
                  kEbmlHead + "\x42\x82\x01\0\0\0\0\0\0\x04"
                              "webm"s,
                  "video/webm"},
        SniffCase{"webm_zero_padded", kEbmlHead + "\x42\x82\x86\0\0webm"s, "video/webm"},
        SniffCase{"matroska", kEbmlHead + "\x42\x82\x88matroska"s, kBinary},
        SniffCase{"webm_doctype_at_byte_37",
                  kEbmlHead + std::string(16, '\0') + "\x42\x82\x84webm"s, "video/webm"},
        SniffCase{"webm_doctype_at_byte_38",
                  kEbmlHead + std::string(17, '\0') + "\x42\x82\x84webm"s, kBinary},
        SniffCase{"webm_truncated_after_id", kEbmlHead + "\x42\x82"s, kBinary},
        SniffCase{"webm_truncated_value", kEbmlHead + "\x42\x82\x84we"s, kBinary},
        SniffCase{"webm_without_ebml_magic", "\x42\x82\x84webm\x01"s, kBinary},

        // Fonts.
        SniffCase{"ttf", "\0\x01\0\0\0\x0C\0\x80"s, "font/ttf"},
        SniffCase{"otf", "OTTO\0\x0C\0\x80"s, "font/otf"},
        SniffCase{"ttc", "ttcf\0\x01\0\0"s, "font/collection"},
        SniffCase{"woff", "wOFF\0\x01\0\0"s, "font/woff"},
        SniffCase{"woff2", "wOF2\0\x01\0\0"s, "font/woff2"},
        SniffCase{"TextWithLettersWhereEmbeddedOpenTypeMarksWouldBe",
                  std::string(34, 'x') + "LP text", "text/plain; charset=utf-8"},

        // Archives and WebAssembly.
        SniffCase{"gzip", "\x1F\x8B\x08\0\0\0\0\0"s, "application/x-gzip"},
        SniffCase{"zip", "PK\x03\x04\x14\0"s, "application/zip"},
        SniffCase{"rar4", "Rar!\x1A\x07\0\xCF\x90"s, "application/x-rar-compressed"},
        SniffCase{"rar5", "Rar!\x1A\x07\x01\0\x33"s, "application/x-rar-compressed"},
        SniffCase{"rar_with_blank", "Rar \x1A\x07\0"s, kBinary},
        SniffCase{"wasm", "\0asm\x01\0\0\0"s, "application/wasm"}),
    [](const testing::TestParamInfo<SniffCase>& param_info) { return param_info.param.name; });

// A tag counts only when ">" or a space follows it. A line break, a tab, a slash or the end of the
// data leaves the input plain text.
TEST(DetectContentTypeTest, EveryHtmlTagNeedsATerminatingByte) {
  // Some entries are prefixes of others, as "<B" is of "<BODY" and "<BR". A failed terminator
  // check on the short one must therefore not end the search.
  const std::string_view tags[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
      "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
      "<!--",
  };
  for (std::string_view upper : tags) {
    std::string lower(upper);
    // The cast to unsigned char matters because std::tolower is undefined for negative values
    // other than EOF.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& tag : {std::string(upper), lower}) {
      SCOPED_TRACE(tag);
      EXPECT_EQ(DetectContentType(tag + ">"), kHtml);
      // Covers two rules at once: leading blanks are skipped, and a space ends a tag as well as
      // ">" does.
      EXPECT_EQ(DetectContentType(" " + tag + " x"), kHtml);
      EXPECT_EQ(DetectContentType(tag), kText);
      EXPECT_EQ(DetectContentType(tag + "\n"), kText);
      EXPECT_EQ(DetectContentType(tag + "\t"), kText);
      EXPECT_EQ(DetectContentType(tag + "/>"), kText);
    }
  }
}

TEST(DetectContentTypeTest, BinaryDataBytes) {
  // The counter is an int so that it can reach 256 and end the loop; an 8-bit type would wrap
  // round first.
  for (int b = 0; b < 256; ++b) {
    // The control bytes that text may contain: tab, line feed, form feed, carriage return and
    // escape. Vertical tab (0x0B) is not among them, while 0x7F and the bytes from 0x80 up count
    // as text even when they are not valid UTF-8.
    const bool text_control = b == '\t' || b == '\n' || b == '\f' || b == '\r' || b == 0x1B;
    const std::string_view want = b < 0x20 && !text_control ? kBinary : kText;
    // The letters on both sides keep the byte from being leading whitespace or the start of a
    // signature, so only its own class decides.
    EXPECT_EQ(DetectContentType("x"s + static_cast<char>(b) + "y"), want) << "byte " << b;
  }
}

TEST(DetectContentTypeTest, LooksOnlyAtTheFirst512Bytes) {
  // The lengths below are worked out for a window of 512, so the test stops here if the constant
  // changes.
  ASSERT_EQ(kSniffLength, 512u);
  // 506 blanks and the 6 bytes of the tag fill the window exactly, with ">" as its last byte.
  EXPECT_EQ(DetectContentType(std::string(506, ' ') + "<html>"), kHtml);
  // The terminating ">" is byte 513.
  EXPECT_EQ(DetectContentType(std::string(507, ' ') + "<html>"), kText);
  // The window holds nothing but whitespace, so the tag right behind it is not seen.
  EXPECT_EQ(DetectContentType(std::string(512, '\n') + "<html>"), kText);
  // The NUL is byte 512, the last one examined; in the next case it is byte 513 and is ignored.
  EXPECT_EQ(DetectContentType(std::string(511, 'a') + '\0'), kBinary);
  EXPECT_EQ(DetectContentType(std::string(512, 'a') + '\0'), kText);
  // An ftyp box must end within the window.
  const std::string box_head = "ftypisom\0\0\x02\0"s;
  // The size 0x1FC is 508: 4 size bytes, 12 of box_head, 488 of filler and the 4 of the brand. The
  // brand starts at offset 504, a multiple of 4, and the box ends inside the window.
  EXPECT_EQ(DetectContentType("\0\0\x01\xFC"s + box_head + std::string(488, 'x') + "mp41"),
            "video/mp4");
  // Here the size 0x204 is 516 and the data is just as long, but the brand starts at offset 512.
  // The box outruns the window, and the NULs in its header then make the answer binary rather than
  // text.
  EXPECT_EQ(DetectContentType("\0\0\x02\x04"s + box_head + std::string(496, 'x') + "mp41"),
            kBinary);
}

}  // namespace
}  // namespace web
