/*
 * Runs two table-driven suites, one for each function of the header. The first feeds HTML snippets
 * to SrcReferences and compares the list it finds; the second feeds hand-made references to
 * RequestTarget, so a mistake in the scan does not show up there as one in the escaping. A case's
 * name becomes part of its test's name, so it must be unique within its suite and hold no blanks
 * or punctuation.
 */
#include "cmd/maintenancectl/html_refs.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace maintenance::ctl {
namespace {

struct ReferencesCase {
  std::string name;
  std::string html;
  std::vector<std::string> want;
};

// GoogleTest finds this overload by argument-dependent lookup, so a failing case is shown by its
// name and not as a dump of the struct.
void PrintTo(const ReferencesCase& c, std::ostream* os) { *os << c.name; }

class SrcReferencesTest : public testing::TestWithParam<ReferencesCase> {};

// A reference whose escape the service refuses shows as "<path> (refused)".
TEST_P(SrcReferencesTest, FindsAttributeValues) {
  // Folding the flag into the string lets one list comparison cover order, count, path and refusal
  // together.
  std::vector<std::string> got;
  for (const auto& reference : SrcReferences(GetParam().html)) {
    got.push_back(reference.decodes ? reference.path : reference.path + " (refused)");
  }
  EXPECT_EQ(got, GetParam().want);
}

// The wanted paths are decoded and cut before any query or fragment. Dot segments stay in them but
// decide whether the reference leaves /src/: "/src/a/../b" is kept as written, while "/src/../x"
// resolves to "/x" and is dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, SrcReferencesTest,
    testing::Values(
        ReferencesCase{"QuotedUnquotedAnyCase",
                       "<link HREF=\"/src/a.css\"><img src='/src/b.png'><script SRC=/src/c.js>"
                       "</script><a href = \"/src/d/\">",
                       {"/src/a.css", "/src/b.png", "/src/c.js", "/src/d/"}},
        ReferencesCase{"QueryFragmentEscapesAndBlanks",
                       "<img src=\" /src/a%20b.png?v=1 \"><a href=\"/src/c.css#x\">",
                       {"/src/a b.png", "/src/c.css"}},
        ReferencesCase{"OtherAttributesAndPlacesAreNot",
                       "<img data-src=\"/src/a\" srcset=\"/src/b 2x\"><a title=\"/src/c\">"
                       "src=\"/src/d\" <a href=\"//src/e\"><a href=\"/src\"><a href=\"src/f\">",
                       {}},
        ReferencesCase{"CommentsScriptsAndStylesAreSkipped",
                       "<!-- <img src=\"/src/a\"> --><script>x = '<img src=\"/src/b\">'</script>"
                       "<style>a{}</style><img src=\"/src/c\">",
                       {"/src/c"}},
        ReferencesCase{
            "LeavingSrcIsAPage", "<a href=\"/src/../x\"><a href=\"/src/a/../b\">", {"/src/a/../b"}},
        ReferencesCase{"UnclosedQuoteEndsTheScan", "<img src=\"/src/a.png", {"/src/a.png"}},
        ReferencesCase{"EscapesTheServiceRefuses",
                       "<img src=\"/src/a%zz.png\"><img src=\"/src/b%2\"><img src=\"/src/c%41\">",
                       {"/src/a%zz.png (refused)", "/src/b%2 (refused)", "/src/cA"}}),
    [](const auto& param) { return param.param.name; });

struct TargetCase {
  std::string name;
  SrcReference reference;
  std::string target;
};

void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class RequestTargetTest : public testing::TestWithParam<TargetCase> {};

// What the service is asked for must be what a browser asks for, or the
// check after an upload judges another file than the visitors get.
TEST_P(RequestTargetTest, AsABrowserSendsIt) {
  EXPECT_EQ(RequestTarget(GetParam().reference), GetParam().target);
}

// In a decoded path "%" is a plain character and goes out as "%25"; with decodes false the "%zz"
// stays and just the blank becomes "%20". For "/src/a/./../b.css" the "." vanishes and ".."
// removes "a", which leaves "/src/b.css".
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestTargetTest,
    testing::Values(TargetCase{"Plain", {"/src/style.css", true}, "/src/style.css"},
                    TargetCase{"EscapedAgain", {"/src/a b%.png", true}, "/src/a%20b%25.png"},
                    TargetCase{"NonAscii", {"/src/\xc3\xa9.svg", true}, "/src/%C3%A9.svg"},
                    TargetCase{"DotSegmentsResolved", {"/src/a/./../b.css", true}, "/src/b.css"},
                    TargetCase{"FolderKeepsItsSlash", {"/src/docs/", true}, "/src/docs/"},
                    TargetCase{"RefusedEscapeAsWritten", {"/src/a b%zz", false}, "/src/a%20b%zz"}),
    [](const auto& param) { return param.param.name; });

}  // namespace
}  // namespace maintenance::ctl
