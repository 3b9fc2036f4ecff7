/*
 * Runs Lint over small assets folders built on disk and compares its report, word for word, with
 * the expected text. The fixture writes the pages, and its Findings() turns the report into
 * "error: ..." and "warning: ..." lines, so a test can check severity, wording and order in one
 * comparison. One parameterised test covers the findings: each case lays its files and links over
 * a complete set of standard pages and lists the exact findings due. The separate tests below it
 * take pages or permissions away, or check the printed table.
 */
#include "cmd/maintenancectl/lint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/assets_tree.h"

namespace maintenance::ctl {
namespace {

namespace fs = std::filesystem;

// What the tests hand to Lint as errorPageNames. "index" is left out because Lint puts it in front
// itself, as the page_names check in the table test shows.
const std::vector<std::string> kErrorPages = {"404", "500", "502", "maintenance"};
// The same names with "index" first. The order counts: the table test compares it with
// LintReport::page_names.
const std::vector<std::string> kPages = {"index", "404", "500", "502", "maintenance"};

// A temporary assets folder with absolute paths, removed after each test.
class AssetsTree : public ::testing::Test {
 protected:
  // Writes `content` at `relative`; a name ending in "/" makes a folder only.
  void Write(const std::string& relative, const std::string& content = "<p>page</p>") {
    // The content is dropped for a folder, so a case entry such as {"standard/img/", ""} carries
    // an empty string just to fill the pair.
    if (relative.ends_with("/")) {
      tree_.MakeFolder(relative);
      return;
    }
    tree_.Write(relative, content);
  }
  // Writes one page without a language for each name. Lint reports a missing one as an error, so
  // tests that look at other findings call this first. The default content is neither empty nor
  // refers to /src/, so these pages add no findings of their own.
  void StandardPages() {
    for (const auto& page : kPages) Write("standard/" + page + ".html");
  }
  // Lints the tree as it stands at the call, so everything must be written, linked or removed
  // beforehand. The lines keep the report's order.
  std::vector<std::string> Findings() {
    std::vector<std::string> lines;
    // The loop's reference to the findings member keeps the whole temporary report alive until the
    // loop ends.
    for (const auto& f : Lint(root_.string(), kErrorPages).findings) {
      // The parentheses are needed: + binds tighter than ?:, so without them an error would come
      // out as "error: " with no message.
      lines.push_back((f.severity == Severity::kError ? "error: " : "warning: ") + f.message);
    }
    return lines;
  }

  test_support::AssetsTree tree_;
  // Must stay below tree_: members are initialised in the order of declaration, and this reference
  // is taken from tree_.
  const fs::path& root_ = tree_.path();
};

// A tree beyond the five plain standard pages, and every finding it must give.
struct TreeCase {
  // Becomes the last part of the test's name, so it must be unique among the cases and hold just
  // letters and digits.
  std::string name;
  // Written after the standard pages, so a case can give standard/index.html a content of its own.
  std::vector<std::pair<std::string, std::string>> files;  // relative path, content
  // The name is relative to the assets folder, but the target is stored as written and so resolves
  // from the link's own folder: "standard/index.de.html -> index.html" leads to
  // standard/index.html.
  std::vector<std::string> links;                          // "name -> target", relative
  // Listed in the order Lint gives them, not that of `files`. Within a folder names go by byte
  // value, so standard/Index.html comes before standard/about.html. An empty list demands that
  // there be no finding.
  std::vector<std::string> findings;
};

// GoogleTest finds this by its name and argument type when it prints a parameter; without it, it
// would dump the struct's raw bytes.
void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }

// AssetsTree already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class LintFindingsTest : public AssetsTree, public testing::WithParamInterface<TreeCase> {};

TEST_P(LintFindingsTest, ReportsExactly) {
  const TreeCase& c = GetParam();
  StandardPages();
  for (const auto& [path, content] : c.files) Write(path, content);
  for (const auto& link : c.links) {
    // Splits at the four characters " -> ", which each entry must contain. For "alias.example ->
    // shop.example" arrow is 13: the first 13 characters name the link and the text from 17 on is
    // its target.
    size_t arrow = link.find(" -> ");
    // The target comes first in create_symlink and need not exist, which lets a case make the
    // dangling link to nowhere.html.
    fs::create_symlink(link.substr(arrow + 4), root_ / link.substr(0, arrow));
  }
  EXPECT_EQ(Findings(), c.findings);
}

// Ends the findings in which page and src folder have different owners: a host's page with
// standard/src, or a standard page with the host's src. Where both are the standard folder's, the
// finding stops before it. It is a std::string so that + can join it to a literal.
const std::string kSrcNote =
    " (/src/ comes from the folder whose index page the same request gets)";

INSTANTIATE_TEST_SUITE_P(
    Cases, LintFindingsTest,
    testing::Values(
        TreeCase{"CompleteAndTranslated",
                 {{"standard/index.it.html", "x"},
                  {"standard/.gitkeep", ""},
                  {"shop.example/maintenance.de.html", "x"},
                  {"localhost/index.html", "x"},
                  {"10.0.0.1/404.html", "x"}},
                 {},
                 {}},
        TreeCase{"NamesThatNeverMatch",
                 {{"standard/index.EN.html", ""},
                  {"standard/index.pt-BR.html", ""},
                  {"standard/maintenance.eng.html", ""},
                  {"standard/about.html", ""},
                  {"standard/Index.html", ""},
                  {"standard/index.htm", ""},
                  {"standard/img/", ""}},
                 {},
                 {"warning: standard/Index.html never matches a request: \"Index\" is not a page "
                  "name (index, 404, 500, 502, maintenance; letter case counts); index.html would "
                  "match",
                  "warning: standard/about.html never matches a request: \"about\" is not a page "
                  "name (index, 404, 500, 502, maintenance; letter case counts)",
                  "warning: standard/img is a folder that is never served: only the page files "
                  "and src are",
                  "warning: standard/index.EN.html never matches a request: \"EN\" is not a "
                  "language: languages are two lower-case letters; index.en.html would match",
                  "warning: standard/index.htm never matches a request: only <page>.html and "
                  "<page>.<lang>.html files are served, with pages index, 404, 500, 502, "
                  "maintenance",
                  "warning: standard/index.pt-BR.html never matches a request: \"pt-BR\" is not "
                  "a language: languages are two lower-case letters, and requests take the "
                  "language only up to its first \"-\"; index.pt.html would match",
                  "warning: standard/maintenance.eng.html never matches a request: \"eng\" is "
                  "not a language: languages are two lower-case letters"}},
        TreeCase{"HostFolderNames",
                 {{"Shop.example/index.html", "x"},
                  {"shop.example:8000/index.html", "x"},
                  {"-shop.example/index.html", "x"},
                  {"empty.example/src/style.css", "x"}},
                 {},
                 {"warning: -shop.example is a name that uploads cannot address; it serves only "
                  "requests whose Host is exactly \"-shop.example\"",
                  "warning: Shop.example has upper-case letters: it serves only a Host header "
                  "spelled exactly so (browsers send host names in lower case), and uploads "
                  "cannot address it",
                  "warning: empty.example holds no page; every request for it gets the standard "
                  "pages",
                  "warning: shop.example:8000 is a name that uploads cannot address; it serves "
                  "only requests whose Host is exactly \"shop.example:8000\""}},
        TreeCase{"StrayEntries",
                 {{"README", "x"}, {"shop.example/index.html", "x"}, {"shop.example/src", "x"}},
                 {"alias.example -> shop.example", "standard/index.it.html -> nowhere.html",
                  "standard/index.de.html -> index.html"},
                 {"warning: README is not a folder; no request uses it",
                  "warning: alias.example is a link; host folders are found by a listing that "
                  "does not follow links, so no request uses it",
                  "warning: standard/index.it.html is a link that leads nowhere; no request gets "
                  "it",
                  "warning: shop.example/src is not a folder; no static resource is served from "
                  "it"}},
        TreeCase{"PageThatIsAFolderOrEmpty",
                 {{"standard/index.it.html/", ""}, {"standard/404.fr.html", ""}},
                 {},
                 {"warning: standard/404.fr.html is empty: requests for it get an empty page",
                  "error: standard/index.it.html is a folder: requests for it get an error "
                  "reply"}},
        TreeCase{"SrcReferencesThatResolve",
                 {{"standard/src/style.css", "x"},
                  {"standard/src/img/index.html", "x"},
                  {"standard/src/a b.css", "x"},
                  {"standard/index.html",
                   R"(<link rel=stylesheet href="/src/style.css?v=2#top">
                      <a href='/src/img/'>i</a> <a HREF=/src/img>i</a>
                      <img src=" /src/a%20b.css "> <a href="/src/x/../style.css">s</a>
                      <a href="/src/../elsewhere.css">page</a> <img data-src="/src/none.png">
                      <!-- <img src="/src/old.png"> -->
                      <script>var u = "<img src='/src/none.png'>";</script>)"}},
                 {},
                 {}},
        TreeCase{
            "SrcReferenceThatDoesNot",
            {{"standard/src/style.css", "x"},
             {"standard/index.html", R"(<link href="/src/style.css"><img src="/src/logo.png">)"},
             {"standard/index.it.html", R"(<img src="/src/logo.png">)"}},
            {},
            {"error: standard/src has no logo.png, which standard/index.html, "
             "standard/index.it.html refer to as /src/logo.png"}},
        // The host has no index page, so its own pages take /src/ from the standard folder.
        TreeCase{"HostPageWithoutHostIndex",
                 {{"shop.example/src/shop.css", "x"},
                  {"shop.example/404.html", R"(<link href="/src/shop.css">)"}},
                 {},
                 {"error: standard/src has no shop.css, which shop.example/404.html refers to as "
                  "/src/shop.css" +
                  kSrcNote}},
        // The host has an index page, so the standard pages it falls back to take /src/ from
        // the host folder.
        TreeCase{"StandardPageUnderHostSrc",
                 {{"standard/src/style.css", "x"},
                  {"standard/404.html", R"(<link href="/src/style.css">)"},
                  {"shop.example/index.html", "x"},
                  {"shop.example/src/shop.css", "x"}},
                 {},
                 {"error: shop.example/src has no style.css, which standard/404.html refers to "
                  "as /src/style.css" +
                  kSrcNote}},
        // The service answers 400 to a bad escape, whatever the folder holds.
        TreeCase{"SrcReferenceWithARefusedEscape",
                 {{"standard/src/a%zz.png", "x"},
                  {"standard/index.html", R"(<img src="/src/a%zz.png">)"}},
                 {},
                 {"error: standard/src has no a%zz.png, which standard/index.html refers to as "
                  "/src/a%zz.png"}},
        // Only requests in Italian get the host's index page and so its src folder.
        TreeCase{"HostIndexInOneLanguage",
                 {{"standard/src/style.css", "x"},
                  {"standard/index.html", R"(<link href="/src/style.css">)"},
                  {"standard/index.it.html", R"(<link href="/src/style.css">)"},
                  {"shop.example/index.it.html", "x"},
                  {"shop.example/src/", ""}},
                 {},
                 {}}),
    [](const auto& param) { return param.param.name; });

// Lint goes on after the first missing page, and reports in page order rather than by name: index
// comes before 502.
TEST_F(AssetsTree, MissingStandardPagesAreErrors) {
  StandardPages();
  fs::remove(root_ / "standard/index.html");
  fs::remove(root_ / "standard/502.html");
  // The extra parentheses keep the preprocessor from taking the comma between the two strings as a
  // further macro argument.
  EXPECT_EQ(Findings(),
            (std::vector<std::string>{
                "error: standard/index.html is missing; the service refuses to start without it",
                "error: standard/502.html is missing; the service refuses to start without it"}));
}

TEST_F(AssetsTree, MissingStandardFolderOrAssetsFolderIsAnError) {
  // No standard page is written, so the standard folder itself is absent. That gives one finding
  // for the folder instead of one for each of its pages.
  Write("shop.example/index.html");
  EXPECT_EQ(Findings(), (std::vector<std::string>{"error: the standard folder is missing; the "
                                                  "service refuses to start without it"}));
  // This path is never created. Lint still returns a report, with the system's reason inside its
  // single finding.
  LintReport report = Lint((root_ / "none").string(), kErrorPages);
  // ASSERT rather than EXPECT, because the next check reads findings[0], which an empty list does
  // not have.
  ASSERT_EQ(report.findings.size(), 1u);
  EXPECT_EQ(report.findings[0].message, "the assets folder cannot be read: open " +
                                            (root_ / "none").string() +
                                            ": no such file or directory");
}

TEST_F(AssetsTree, UnreadablePageIsAnError) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  StandardPages();
  // Replaces the file's permissions with none. The folder can still be listed, so the page counts
  // as present but unreadable, not as missing.
  fs::permissions(root_ / "standard/500.html", fs::perms::none);
  EXPECT_EQ(Findings(), (std::vector<std::string>{"error: standard/500.html cannot be read "
                                                  "(permission denied): requests for it get an "
                                                  "error reply"}));
}

// shop.example has no index.html, so its * row falls back to the standard index and takes
// standard/src/; its own index.it.html moves the it row to src/. Its 404.html has no language and
// so fills both rows. It gets no de row, since 404.de.html belongs to the standard folder.
TEST_F(AssetsTree, TableShowsWhatEachRequestGets) {
  StandardPages();
  Write("standard/index.it.html");
  Write("standard/404.de.html");
  Write("shop.example/index.it.html");
  Write("shop.example/404.html");
  LintReport report = Lint(root_.string(), kErrorPages);
  EXPECT_EQ(report.page_names, kPages);
  // Each column but the last is padded to its longest cell plus two spaces: "shop.example" has 12
  // characters, so the first column is 14 wide. A longer file name in this test therefore shifts
  // that column in every line of the table.
  EXPECT_EQ(FormatReport(report),
            "HOST          LANG  index          404          500       502       maintenance       "
            "/src/\n"
            "standard      *     index.html     404.html     500.html  502.html  maintenance.html  "
            "src/\n"
            "standard      de    index.html     404.de.html  500.html  502.html  maintenance.html  "
            "src/\n"
            "standard      it    index.it.html  404.html     500.html  502.html  maintenance.html  "
            "src/\n"
            "shop.example  *     standard       404.html     standard  standard  standard          "
            "standard/src/\n"
            "shop.example  it    index.it.html  404.html     standard  standard  standard          "
            "src/\n"
            "(LANG * is any other language, or none; \"standard\" is the standard folder's page "
            "for that language)\n"
            "\n"
            "0 errors, 0 warnings\n");
}

}  // namespace
}  // namespace maintenance::ctl
