/*
 * Checks the formatter on fixed times and the cached current date against the clock.
 */
#include "web/date_header.h"

#include <gtest/gtest.h>

#include <ctime>

namespace web {
namespace {

TEST(HttpDateTest, FormatsImfFixdate) {
  EXPECT_EQ(FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // 2000 is a leap year although it ends a century, being divisible by 400.
  EXPECT_EQ(FormatHttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(FormatHttpDate(4102444799), "Thu, 31 Dec 2099 23:59:59 GMT");
}

TEST(HttpDateTest, CurrentDateIsNow) {
  std::time_t before = std::time(nullptr);
  std::string now(CurrentHttpDate());
  std::time_t after = std::time(nullptr);
  // The second may turn between the two clock readings, so either one may match.
  EXPECT_TRUE(now == FormatHttpDate(before) || now == FormatHttpDate(after)) << now;
}

}  // namespace
}  // namespace web
