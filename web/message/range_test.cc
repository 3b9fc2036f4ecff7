/*
 * Checks ParseRange mainly through a table: each row holds a header, a size and either the ranges
 * or the error text expected, and one parameterized body runs for every row. Separate tests cover
 * the text made by ContentRange and a size so large that adding up the ranges could overflow. The
 * PrintTo overloads make failures readable.
 */
#include "web/message/range.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace web {

// Declared in ByteRange's own namespace, not the unnamed one, because GoogleTest finds it by
// argument-dependent lookup; {3, 7} prints as 3+7.
void PrintTo(const ByteRange& r, std::ostream* os) { *os << r.start << "+" << r.length; }

namespace {

struct RangeCase {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits or underscores.
  const char* name;
  const char* header;
  uint64_t size;
  // Each pair is start and length, not first and last position: "bytes=3-" of 10 bytes is {3, 7}.
  std::vector<ByteRange> want;  // used when `error` is empty
  std::string_view error = {};
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class ParseRangeTest : public testing::TestWithParam<RangeCase> {};

TEST_P(ParseRangeTest, Parses) {
  const RangeCase& c = GetParam();
  auto got = ParseRange(c.header, c.size);
  if (c.error.empty()) {
    // An ASSERT, since it must return before the next line dereferences a failed result.
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.want);
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.error);
    // Checked in both directions: true for a range past the end, false for a malformed header.
    EXPECT_EQ(FailedToOverlap(got.error()), c.error == kRangeFailedToOverlap);
  }
}

// In "bytes=0-5,4-9" the first range takes 6 of 10 bytes and the second needs 6 where 4 are left,
// so the list comes back empty. A malformed element still fails after that point, as
// MalformedAfterExcess shows.
INSTANTIATE_TEST_SUITE_P(
    Headers, ParseRangeTest,
    testing::Values(RangeCase{"Closed", "bytes=0-4", 10, {{0, 5}}},
                    RangeCase{"OpenEnded", "bytes=3-", 10, {{3, 7}}},
                    RangeCase{"LastByte", "bytes=9-9", 10, {{9, 1}}},
                    RangeCase{"LastClippedToSize", "bytes=5-100", 10, {{5, 5}}},
                    RangeCase{"Suffix", "bytes=-3", 10, {{7, 3}}},
                    RangeCase{"SuffixLongerThanFile", "bytes=-30", 10, {{0, 10}}},
                    RangeCase{"Several", "bytes=0-1, 4-5,\t-2", 10, {{0, 2}, {4, 2}, {8, 2}}},
                    RangeCase{"Overlapping", "bytes=0-3,2-5", 10, {{0, 4}, {2, 4}}},
                    RangeCase{"EmptyElements", "bytes=,0-1,,", 10, {{0, 2}}},
                    RangeCase{"UnitCaseInsensitive", "Bytes=0-1", 10, {{0, 2}}},
                    RangeCase{"UnsatisfiableSkipped", "bytes=20-30,0-1", 10, {{0, 2}}},
                    RangeCase{"ZeroSuffixSkipped", "bytes=-0,0-1", 10, {{0, 2}}},
                    RangeCase{"WholeFileTwiceSendsAll", "bytes=0-,0-", 10, {}},
                    RangeCase{"SumExceedsSizeSendsAll", "bytes=0-5,4-9", 10, {}},
                    RangeCase{"SumEqualsSize", "bytes=0-4,5-9", 10, {{0, 5}, {5, 5}}},
                    RangeCase{
                        "HugeNumbersSaturate", "bytes=2-99999999999999999999999", 10, {{2, 8}}},
                    RangeCase{"OtherUnitIgnored", "items=0-4", 10, {}},
                    RangeCase{"EmptyHeaderIgnored", "", 10, {}},
                    RangeCase{"EmptyFileIgnoresEvenMalformed", "bytes=x", 0, {}},
                    RangeCase{"EmptyFileIgnoresUnsatisfiable", "bytes=5-6", 0, {}},
                    RangeCase{"NoSpecs", "bytes=", 10, {}, kInvalidRange},
                    RangeCase{"OnlyCommas", "bytes=,,", 10, {}, kInvalidRange},
                    RangeCase{"NoDash", "bytes=5", 10, {}, kInvalidRange},
                    RangeCase{"DashAlone", "bytes=-", 10, {}, kInvalidRange},
                    RangeCase{"Reversed", "bytes=5-4", 10, {}, kInvalidRange},
                    RangeCase{"Letters", "bytes=a-b", 10, {}, kInvalidRange},
                    RangeCase{"NegativeEnd", "bytes=1--2", 10, {}, kInvalidRange},
                    RangeCase{"InnerBlank", "bytes=1 -2", 10, {}, kInvalidRange},
                    RangeCase{"MalformedAfterGood", "bytes=0-1,x", 10, {}, kInvalidRange},
                    RangeCase{"MalformedAfterExcess", "bytes=0-,0-,x", 10, {}, kInvalidRange},
                    RangeCase{"StartAtSize", "bytes=10-", 10, {}, kRangeFailedToOverlap},
                    RangeCase{"ZeroSuffix", "bytes=-0", 10, {}, kRangeFailedToOverlap},
                    RangeCase{"NoneOverlap", "bytes=10-20,30-", 10, {}, kRangeFailedToOverlap}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ByteRangeTest, ContentRange) {
  EXPECT_EQ((ByteRange{0, 1}).ContentRange(1), "bytes 0-0/1");
  // The last position is inclusive: 5 + 5 - 1 = 9.
  EXPECT_EQ((ByteRange{5, 5}).ContentRange(10), "bytes 5-9/10");
}

// Each range is 2^63 bytes long, so a plain 64-bit sum of two would wrap to 0 and seem to fit.
TEST(ParseRangeTest, SumNearLimitDoesNotWrap) {
  const uint64_t size = uint64_t{1} << 63;
  auto got = ParseRange("bytes=0-,0-,0-,0-,0-", size);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
}

}  // namespace
}  // namespace web
