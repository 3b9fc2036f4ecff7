/*
 * Checks formatting, remembering and parsing of HTTP dates against fixed pairs of text and Unix
 * seconds, then joins both directions in a round trip. Parsing runs from a table in which each row
 * becomes a test of its own. The rows with a two-digit year and the current-date test also depend
 * on the clock; the other expectations are constant.
 */
#include "web/message/http_date.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <ostream>

namespace web {
namespace {

TEST(FormatHttpDateTest, ImfFixdate) {
  EXPECT_EQ(FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(FormatHttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  // Division truncates toward zero, so -1 first gives day 0 and remainder -1; the formatter turns
  // that into day -1 with 86399 seconds, and (-1 + 11) % 7 = 3 picks Wed.
  EXPECT_EQ(FormatHttpDate(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
  EXPECT_EQ(FormatHttpDate(4102444799), "Thu, 31 Dec 2099 23:59:59 GMT");
}

TEST(HttpDateOfTest, FollowsTheValueAskedFor) {
  // Repeated and alternating values: a remembered text must never answer
  // for another value.
  for (int64_t t : {784111777LL, 784111777LL, 0LL, 784111778LL, 784111777LL, 0LL}) {
    EXPECT_EQ(HttpDateOf(t), FormatHttpDate(t)) << t;
  }
}

struct ParseCase {
  const char* name;
  const char* text;
  // nullopt marks a text that must be refused, which keeps it apart from 0, the valid result of
  // the Epoch row.
  std::optional<int64_t> want;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseHttpDateTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseHttpDateTest, Parses) {
  EXPECT_EQ(ParseHttpDate(GetParam().text), GetParam().want) << GetParam().text;
}

// With a clock in 2025, year 94 becomes 2094, which is past 2075 and so drops to 1994, while 30
// stays 2030. Second 60 makes 86400 seconds into the day, so the 2016 leap second equals midnight
// of 1 January 2017.
INSTANTIATE_TEST_SUITE_P(
    Forms, ParseHttpDateTest,
    testing::Values(ParseCase{"Imf", "Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
                    ParseCase{"ImfWithBlanks", " \tSun, 06 Nov 1994 08:49:37 GMT ", 784111777},
                    ParseCase{"Rfc850", "Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
                    ParseCase{"Rfc850NearFuture", "Monday, 01-Jan-30 00:00:00 GMT", 1893456000},
                    ParseCase{"Asctime", "Sun Nov  6 08:49:37 1994", 784111777},
                    ParseCase{"AsctimeTwoDigitDay", "Wed Nov 16 08:49:37 1994", 784975777},
                    ParseCase{"AsctimeZeroPadded", "Sun Nov 06 08:49:37 1994", 784111777},
                    ParseCase{"LeapDay", "Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
                    ParseCase{"LeapSecond", "Sat, 31 Dec 2016 23:59:60 GMT", 1483228800},
                    ParseCase{"LastLeapSecond", "Fri, 31 Dec 9999 23:59:60 GMT", 253402300800},
                    ParseCase{"Epoch", "Thu, 01 Jan 1970 00:00:00 GMT", 0},
                    ParseCase{"NoLeapDay", "Mon, 29 Feb 1999 00:00:00 GMT", std::nullopt},
                    ParseCase{"DayZero", "Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
                    ParseCase{"Hour24", "Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
                    ParseCase{"NotGmt", "Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
                    ParseCase{"LowerCaseMonth", "Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
                    ParseCase{"OneDigitDay", "Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
                    ParseCase{"TrailingText", "Sun, 06 Nov 1994 08:49:37 GMTx", std::nullopt},
                    ParseCase{"LongDayInImf", "Sunday, 06 Nov 1994 08:49:37 GMT", std::nullopt},
                    ParseCase{"Truncated", "Sun, 06 Nov 1994 08:49", std::nullopt},
                    ParseCase{"Number", "784111777", std::nullopt},
                    ParseCase{"Empty", "", std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(HttpDateTest, RoundTrips) {
  // 68169600 is 29 February 1972; the last value is the final second whose year fits the four
  // digits the parser reads.
  for (int64_t t : {int64_t{0}, int64_t{68169600}, int64_t{1700000000}, int64_t{253402300799}}) {
    EXPECT_EQ(ParseHttpDate(FormatHttpDate(t)), t) << FormatHttpDate(t);
  }
}

TEST(CurrentHttpDateTest, IsNow) {
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  const std::string now(CurrentHttpDate());
  const int64_t after = static_cast<int64_t>(std::time(nullptr));
  // The clock may tick between the reads, so the text may belong to either end.
  EXPECT_TRUE(now == FormatHttpDate(before) || now == FormatHttpDate(after)) << now;
}

}  // namespace
}  // namespace web
