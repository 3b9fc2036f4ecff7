/*
 * Tests the start-up check against real folders, each case starting from a complete set of pages
 * and then damaging or replacing some. The messages are compared in full, which proves both the
 * order of the checks and the path named in the error. The case of a folder without permissions
 * runs in a child process, because the superuser would not be held back by them and giving up that
 * identity cannot be undone in the test process.
 */
#include "maintenance/check_pages_exist.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/assets_tree.h"
#include "tests/support/child_process.h"

namespace maintenance {
namespace {

namespace fs = std::filesystem;

// The index page is left out because CheckPagesExist adds it by itself, after these.
const std::vector<std::string> kErrorPages = {"404", "500", "502", "maintenance"};

// The outcome of the check over `folder`: "" when it passes, else its message.
std::string Check(const std::string& folder) {
  web::Result<void> checked = CheckPagesExist(folder, kErrorPages);
  return checked ? "" : checked.error().message;
}

// One way of changing the folder and the message it must lead to. The absolute path differs
// between trees, so the cases write a placeholder for it.
struct TreeCase {
  std::string name;
  // Changes the complete standard folder of a fresh assets tree.
  std::function<void(const test_support::AssetsTree&)> arrange;
  // The check's message, with "{standard}" for the standard folder's
  // absolute path; "" when the check must pass.
  std::string error;

  // Prints the name alone, as the function object in `arrange` has no readable form.
  friend void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }
};

class CheckPagesExistTest : public testing::TestWithParam<TreeCase> {
 protected:
  // Writes all five pages, so that whatever a case finds missing is what its own `arrange` took
  // away.
  void SetUp() override {
    for (const char* page : {"404", "500", "502", "maintenance", "index"}) {
      tree_.Write(std::string("standard/") + page + ".html", page);
    }
  }
  test_support::AssetsTree tree_;
  // Built from the tree's path, so it must stay declared after `tree_`.
  const std::string standard_ = tree_.str() + "/standard";
};

TEST_P(CheckPagesExistTest, NamesTheFirstPageThatDoesNotAnswer) {
  const TreeCase& c = GetParam();
  c.arrange(tree_);
  std::string want = c.error;
  // Replaces the placeholder, which is 10 characters long with its braces. Only the first one is
  // replaced, and a case that expects success has none.
  if (size_t at = want.find("{standard}"); at != std::string::npos) {
    want.replace(at, 10, standard_);
  }
  EXPECT_EQ(Check(standard_), want);
}

using Tree = const test_support::AssetsTree&;

// A failing case names one page even when several are gone, so the expected text also tells which
// check came first.
INSTANTIATE_TEST_SUITE_P(
    Trees, CheckPagesExistTest,
    testing::Values(TreeCase{"Complete", [](Tree) {}, ""},
                    // Any entry that answers counts, through links too.
                    TreeCase{"FolderAndLinksCount",
                             [](Tree tree) {
                               tree.Remove("standard/500.html");
                               tree.MakeFolder("standard/500.html");
                               tree.Remove("standard/502.html");
                               tree.Write("elsewhere/502.html", "502");
                               tree.Link("standard/502.html", tree.path() / "elsewhere/502.html");
                               tree.Remove("standard/index.html");
                               tree.Link("standard/index.html", "404.html");
                             },
                             ""},
                    TreeCase{"MissingErrorPage",
                             [](Tree tree) { tree.Remove("standard/maintenance.html"); },
                             "stat {standard}/maintenance.html: no such file or directory"},
                    TreeCase{"MissingIndex", [](Tree tree) { tree.Remove("standard/index.html"); },
                             "stat {standard}/index.html: no such file or directory"},
                    // The error pages in their order, then the index page.
                    TreeCase{"FirstInOrderIsNamed",
                             [](Tree tree) {
                               // Of the three missing pages, 502 comes first in kErrorPages, after
                               // 404 and 500 have passed. The order of removal differs from the
                               // order of checking, so it cannot decide the result.
                               tree.Remove("standard/index.html");
                               tree.Remove("standard/502.html");
                               tree.Remove("standard/maintenance.html");
                             },
                             "stat {standard}/502.html: no such file or directory"},
                    TreeCase{"ErrorPagesBeforeIndex",
                             [](Tree tree) {
                               // "maintenance" is the last error page, so this pins the border
                               // between the list and the index page.
                               tree.Remove("standard/index.html");
                               tree.Remove("standard/maintenance.html");
                             },
                             "stat {standard}/maintenance.html: no such file or directory"},
                    // Only the plain page file counts, never a translation.
                    TreeCase{"TranslationDoesNotCount",
                             [](Tree tree) {
                               tree.Remove("standard/404.html");
                               // The Italian page alone must not satisfy the check, which asks for
                               // 404.html without a language.
                               tree.Write("standard/404.it.html", "404");
                             },
                             "stat {standard}/404.html: no such file or directory"},
                    TreeCase{"BrokenLink",
                             [](Tree tree) {
                               tree.Remove("standard/500.html");
                               // The link itself exists, but its target does not. The message
                               // names the link, since that is the path that was looked up.
                               tree.Link("standard/500.html", "gone.html");
                             },
                             "stat {standard}/500.html: no such file or directory"},
                    TreeCase{"NoStandardFolder", [](Tree tree) { tree.Remove("standard"); },
                             "stat {standard}/404.html: no such file or directory"},
                    TreeCase{"StandardIsAFile",
                             [](Tree tree) {
                               tree.Remove("standard");
                               // With a plain file in the folder's place, the system reports that
                               // a path component is not a directory rather than that the page is
                               // missing.
                               tree.Write("standard", "not a folder");
                             },
                             "stat {standard}/404.html: not a directory"}),
    [](const testing::TestParamInfo<TreeCase>& p) { return p.param.name; });

// A standard folder that cannot be searched fails the check with the
// system's reason. Checked in a child process run as an ordinary user, so
// that permissions bind it.
TEST(CheckPagesExist, UnsearchableFolderIsRefused) {
  test_support::AssetsTree tree;
  tree.Write("standard/404.html", "404");
  // Lets an ordinary user pass through the tree's own folder, so that the refusal comes from
  // "standard" itself.
  fs::permissions(tree.path(), fs::perms::others_exec, fs::perm_options::add);
  // Replaces all the permissions, so even the folder's owner is refused when the tests are not run
  // as root.
  fs::permissions(tree.path() / "standard", fs::perms::none);
  test_support::ChildResult child = test_support::RunInChild([&](int out) {
    // The group goes first, because after setuid the process may no longer change it. Exit code 2
    // marks a failed switch of user, which would make the outcome meaningless.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    const std::string message = Check(tree.str() + "/standard");
    // The child shares no variables with the test, so the message goes back through the
    // descriptor.
    ssize_t ignored = ::write(out, message.data(), message.size());
    (void)ignored;
  });
  EXPECT_EQ(child.status, 0);
  EXPECT_EQ(child.output, "stat " + tree.str() + "/standard/404.html: permission denied");
}

}  // namespace
}  // namespace maintenance
