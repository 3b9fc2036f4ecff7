#include "maintenance/language.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace maintenance {
namespace {

// Exactly two of the letters a to z: the edges of the range, case, length
// and bytes beyond ASCII.
TEST(IsValidLanguage, AcceptsExactlyTwoLowerCaseAsciiLetters) {
  const std::pair<std::string, bool> cases[] = {
      {"it", true},        {"az", true},   {"za", true},
      {"`a", false},  // the byte before 'a'
      {"a{", false},  // the byte after 'z'
      {"IT", false},       {"iT", false},  {"It", false},
      {"i", false},        {"ita", false}, {"", false},
      {"it\n", false},     {"i-", false},  {std::string("i\0", 2), false},
      {"\xc3\xa9", false},  // one letter beyond ASCII, two bytes
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(isValidLanguage(text), valid) << text;
}

}  // namespace
}  // namespace maintenance
