#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace web {
namespace {

struct QuoteCase {
  const char* name;
  std::string in;
  std::string want;
};

class QuoteTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, EscapesWhatDoesNotPrintAndKeepsTheRest) {
  EXPECT_EQ(Quote(GetParam().in), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteTest,
    testing::Values(QuoteCase{"plain", "on", "\"on\""}, QuoteCase{"empty", "", "\"\""},
                    QuoteCase{"space_stays", "a b", "\"a b\""},
                    QuoteCase{"quote_and_backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
                    QuoteCase{"named_controls", "\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
                    QuoteCase{"other_controls", std::string("\x00\x01\x1b\x7f", 4),
                              "\"\\x00\\x01\\x1b\\x7f\""},
                    QuoteCase{"printable_unicode_stays", "\xc3\xa9\xf0\x9f\x98\x80",
                              "\"\xc3\xa9\xf0\x9f\x98\x80\""},
                    QuoteCase{"c1_control", "\xc2\x85", "\"\\u0085\""},
                    QuoteCase{"no_break_space", "\xc2\xa0", "\"\\u00a0\""},
                    QuoteCase{"soft_hyphen", "\xc2\xad", "\"\\u00ad\""},
                    QuoteCase{"line_separator", "\xe2\x80\xa8", "\"\\u2028\""},
                    QuoteCase{"format_astral_tag", "\xf3\xa0\x80\x81", "\"\\U000e0001\""},
                    QuoteCase{"private_use_astral", "\xf3\xb0\x80\x80", "\"\\U000f0000\""},
                    QuoteCase{"invalid_bytes_one_by_one", "\xff\xe2\x82x", "\"\\xff\\xe2\\x82x\""},
                    QuoteCase{"overlong_and_surrogate_bytes_one_by_one", "\xc0\xaf\xed\xa0\x80",
                              "\"\\xc0\\xaf\\xed\\xa0\\x80\""},
                    QuoteCase{"mixed", "a\"b\\c\n\x01\x7f \xc3\xa9\xff\xc2\xa0",
                              "\"a\\\"b\\\\c\\n\\x01\\x7f \xc3\xa9\\xff\\u00a0\""}),
    [](const auto& p) { return std::string(p.param.name); });

struct DecodeCase {
  const char* name;
  std::string in;
  char32_t value;
  size_t size;
};

class DecodeRuneTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeRuneTest, TakesOneCharacterOrNone) {
  const Rune rune = DecodeRune(GetParam().in);
  EXPECT_EQ(rune.value, GetParam().value);
  EXPECT_EQ(rune.size, GetParam().size);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeRuneTest,
    testing::Values(DecodeCase{"ascii", "ab", U'a', 1},
                    DecodeCase{"nul", std::string("\0x", 2), U'\0', 1},
                    DecodeCase{"two_bytes", "\xc3\xa9!", U'\u00e9', 2},
                    DecodeCase{"three_bytes", "\xe2\x82\xac", U'\u20ac', 3},
                    DecodeCase{"four_bytes", "\xf0\x9f\x98\x80", U'\U0001f600', 4},
                    DecodeCase{"highest", "\xf4\x8f\xbf\xbf", U'\U0010ffff', 4},
                    DecodeCase{"empty", "", kReplacementCharacter, 0},
                    DecodeCase{"lone_continuation", "\x80", kReplacementCharacter, 0},
                    DecodeCase{"overlong_two", "\xc1\xbf", kReplacementCharacter, 0},
                    DecodeCase{"overlong_three", "\xe0\x9f\xbf", kReplacementCharacter, 0},
                    DecodeCase{"overlong_four", "\xf0\x8f\xbf\xbf", kReplacementCharacter, 0},
                    DecodeCase{"surrogate", "\xed\xa0\x80", kReplacementCharacter, 0},
                    DecodeCase{"above_the_last", "\xf4\x90\x80\x80", kReplacementCharacter, 0},
                    DecodeCase{"cut_short", "\xe2\x82", kReplacementCharacter, 0},
                    DecodeCase{"bad_continuation", "\xe2(\xac", kReplacementCharacter, 0}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Utf8Test, InvalidBytesBecomeOneReplacementCharacterEach) {
  EXPECT_EQ(ToValidUtf8("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(ToValidUtf8("c\xff"), "c\xef\xbf\xbd");
  EXPECT_EQ(ToValidUtf8("bad \xe2\x82 end"), "bad \xef\xbf\xbd\xef\xbf\xbd end");
  EXPECT_EQ(ToValidUtf8(std::string("\0", 1)), std::string("\0", 1));
}

TEST(Utf8Test, LowerUnicodeLowersEveryScriptAndReplacesInvalidBytes) {
  EXPECT_EQ(LowerUnicode("Error: Page X"), "error: page x");
  EXPECT_EQ(LowerUnicode("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");           // ÉTÉ
  EXPECT_EQ(LowerUnicode("\xc3\x80\xce\xa3 \xc4\xb0"), "\xc3\xa0\xcf\x83 i");  // ÀΣ İ
  EXPECT_EQ(LowerUnicode("\x1b[36mA\x1b[0m"), "\x1b[36ma\x1b[0m");
  EXPECT_EQ(LowerUnicode("A\xff"), "a\xef\xbf\xbd");
}

}  // namespace
}  // namespace web
