/*
 * Checks path cleaning and joining against fixed inputs and exact results. One table of named
 * cases feeds a parameterized test of CleanFilePath, while joining has a test of its own, since it
 * takes a list of elements and gives "" where cleaning gives ".".
 */
#include "base/filepath.h"

#include <gtest/gtest.h>

#include <string>

namespace web {
namespace {

struct CleanCase {
  const char* name;
  const char* path;
  const char* cleaned;
};

class CleanFilePathTest : public testing::TestWithParam<CleanCase> {};

TEST_P(CleanFilePathTest, Cleans) {
  EXPECT_EQ(CleanFilePath(GetParam().path), GetParam().cleaned) << GetParam().path;
}

// Clean paths come back as they are; each way of being unclean is taken apart.
INSTANTIATE_TEST_SUITE_P(
    Paths, CleanFilePathTest,
    testing::Values(
        CleanCase{"empty", "", "."}, CleanCase{"dot", ".", "."}, CleanCase{"root", "/", "/"},
        CleanCase{"clean_rooted", "/a/b.html", "/a/b.html"},
        CleanCase{"clean_relative", "assets/h/index.html", "assets/h/index.html"},
        CleanCase{"leading_dotdots_stay", "../../a", "../../a"},
        CleanCase{"only_dotdot", "..", ".."}, CleanCase{"dotdot_after_name", "../a/..", ".."},
        CleanCase{"dotdot_after_name_mid", "a/../b", "b"},
        CleanCase{"rooted_dotdot_goes", "/../a", "/a"}, CleanCase{"rooted_only_dotdot", "/..", "/"},
        CleanCase{"double_slash", "a//b", "a/b"}, CleanCase{"leading_double_slash", "//a", "/a"},
        CleanCase{"trailing_slash", "a/b/", "a/b"}, CleanCase{"dot_element", "./a/./b", "a/b"},
        CleanCase{"dots_in_names_stay", "a/.b/c..d/...", "a/.b/c..d/..."},
        CleanCase{"all_gone", "a/..", "."}, CleanCase{"dot_at_end", "a/.", "a"},
        CleanCase{"dotdot_at_end", "/a/b/..", "/a"}, CleanCase{"dot_names", ".a/..b", ".a/..b"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(JoinFilePathTest, JoinsNonEmptyElementsAndCleans) {
  EXPECT_EQ(JoinFilePath({"assets", "shop.example", "index.html"}),
            "assets/shop.example/index.html");
  // An empty element is skipped before a separator is considered, so it leaves no slash behind.
  EXPECT_EQ(JoinFilePath({"", "a", "", "b"}), "a/b");
  // The first element brings its own slash, so the joined text is "/srv/assets/../x"; cleaning
  // then lets ".." take "assets" away.
  EXPECT_EQ(JoinFilePath({"/srv/assets/", "../x"}), "/srv/x");
  EXPECT_EQ(JoinFilePath({"", ""}), "");
  // Separators already at the seams are not doubled, nor kept doubled.
  EXPECT_EQ(JoinFilePath({"assets/src", "/style.css"}), "assets/src/style.css");
  EXPECT_EQ(JoinFilePath({"/", "a"}), "/a");
  // Both sides bring a slash: the text is "a//b", which is not clean and so goes through
  // CleanFilePath.
  EXPECT_EQ(JoinFilePath({"a/", "/b"}), "a/b");
  EXPECT_EQ(JoinFilePath({"a", "/"}), "a");
  // The joined "//" has no elements left after cleaning, but the root slash stays.
  EXPECT_EQ(JoinFilePath({"/", "/"}), "/");
}

}  // namespace
}  // namespace web
