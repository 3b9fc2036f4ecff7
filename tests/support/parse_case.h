// One row of a command-line parser's table, and its check: the arguments,
// and either what a successful parse must give or the exact message the
// parse must fail with. Shared by the tables of both programs' parsers.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "base/result.h"

namespace test_support {

template <class Want>
struct ParseCase {
  std::string name;
  std::vector<std::string> args;
  Want want;
  std::string error;  // when set, the parse must fail with exactly this message

  // Names the case in failure output, instead of a dump of its bytes.
  friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
};

// Checks the outcome of parsing `c.args`: a row with an error must fail
// with exactly that message, any other row must succeed. True when the
// parse succeeded as the row wants, so that its values are compared next.
template <class T, class Want>
bool ParsedAsWanted(const web::Result<T>& got, const ParseCase<Want>& c) {
  if (!c.error.empty()) {
    if (got.has_value()) {
      ADD_FAILURE() << "parsed without error";
    } else {
      EXPECT_EQ(got.error().message, c.error);
    }
    return false;
  }
  EXPECT_TRUE(got.has_value()) << got.error().message;
  return got.has_value();
}

}  // namespace test_support
