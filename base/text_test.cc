/*
 * Checks percent-decoding, trimming and ASCII case folding with fixed inputs. Decoding runs from a
 * table whose cases expect either a decoded text or an exact error message, and the other helpers
 * are checked by direct calls.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace web {
namespace {

struct DecodeCase {
  const char* name;
  std::string_view escaped;
  Plus plus;
  // The view carries its own length because decoded text may hold a NUL: "%00%ff" gives two bytes,
  // the first of them zero.
  std::string_view decoded;  // when the decoding succeeds
  const char* error;         // nullptr when it succeeds
};

class PercentDecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(PercentDecodeTest, DecodesOrNamesTheBadEscape) {
  const DecodeCase& c = GetParam();
  Result<std::string> got = PercentDecode(c.escaped, c.plus);
  if (c.error == nullptr) {
    // A failed ASSERT leaves the test here, so `*got` below is read only when there is a value.
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.decoded);
  } else {
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().message, c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PercentDecodeTest,
    testing::Values(
        DecodeCase{"plain", "/a/b", Plus::kKept, "/a/b", nullptr},
        DecodeCase{"both_cases_of_hex", "%41%2f%2F%7e", Plus::kKept, "A//~", nullptr},
        DecodeCase{"nul_and_high_bytes", "%00%ff", Plus::kKept, std::string_view("\0\xff", 2),
                   nullptr},
        DecodeCase{"plus_kept_in_a_path", "a+b%2B", Plus::kKept, "a+b+", nullptr},
        DecodeCase{"plus_is_a_space_in_a_form", "a+b%2B", Plus::kSpace, "a b+", nullptr},
        DecodeCase{"escape_is_not_decoded_twice", "%2541", Plus::kKept, "%41", nullptr},
        DecodeCase{"bad_digit", "/a%zzb", Plus::kKept, "", "invalid URL escape \"%zz\""},
        DecodeCase{"one_digit_at_the_end", "/a%4", Plus::kKept, "", "invalid URL escape \"%4\""},
        DecodeCase{"percent_at_the_end", "x%", Plus::kSpace, "", "invalid URL escape \"%\""},
        DecodeCase{"unprintable_bytes_are_escaped_in_the_message", "%\n\xff", Plus::kKept, "",
                   "invalid URL escape \"%\\n\\xff\""},
        DecodeCase{"printable_character_stays_in_the_message", "%\xc3\xa9", Plus::kKept, "",
                   "invalid URL escape \"%\xc3\xa9\""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(TextTest, TrimsOnlyItsOwnCharacters) {
  EXPECT_EQ(TrimBlanks(" \t a b \t "), "a b");
  // CR and LF are not blanks, so trimming stops at the first byte on either side.
  EXPECT_EQ(TrimBlanks("\r\na\r\n"), "\r\na\r\n");
  EXPECT_EQ(TrimSpace(" \t\r\na b\r\n \t"), "a b");
  EXPECT_EQ(TrimSpaceLeft(" \r\na "), "a ");
  EXPECT_EQ(TrimBlanks(" \t "), "");
}

TEST(TextTest, CaseFoldsAsciiOnly) {
  EXPECT_EQ(LowerAscii("Content-TYPE \xc3\x89"), "content-type \xc3\x89");
  EXPECT_TRUE(EqualsIgnoreCase("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(EqualsIgnoreCase("Content-Length", "Content-Lengt"));
  // The two letters differ in their second byte, 0x89 against 0xa9; neither byte lies in A-Z, so
  // folding leaves both alone.
  EXPECT_FALSE(EqualsIgnoreCase("\xc3\x89", "\xc3\xa9"));
  // "[" comes right after "Z" (0x5A), so this guards the upper bound of the folded range.
  EXPECT_FALSE(EqualsIgnoreCase("[", "{"));  // 0x5B and 0x7B differ by the case bit only
}

}  // namespace
}  // namespace web
