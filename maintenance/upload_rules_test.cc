#include "maintenance/upload_rules.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace maintenance {
namespace {

constexpr std::string_view kHostText =
    "The host name is not valid. Please insert a valid domain name or 'standard'.";
constexpr std::string_view kPageText =
    "The page name is not valid. Please insert a valid page name included in 404, 500, 502, "
    "maintenance or 'index'.";
constexpr std::string_view kLanguageText =
    "The language is not valid. Please insert a valid two letter code or leave it empty.";

const std::vector<std::string> kErrorPages = {"404", "500", "502", "maintenance"};

struct CheckCase {
  std::string name;
  page target;
  std::string_view want;  // "" when valid
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class CheckUploadRequestTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckUploadRequestTest, GivesTheFirstFailedTest) {
  const CheckCase& c = GetParam();
  web::Result<void> checked = checkUploadRequest(c.target, kErrorPages);
  EXPECT_EQ(checked ? "" : checked.error().message, c.want);
}

const std::string kLabel65(65, 'a');
const std::string kLabel66(66, 'a');

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckUploadRequestTest,
    ::testing::Values(CheckCase{"Standard", {"standard", "maintenance", "de"}, ""},
                      CheckCase{"Localhost", {"localhost", "index", ""}, ""},
                      CheckCase{"Address", {"10.0.0.1", "404", ""}, ""},
                      CheckCase{"HyphensInside", {"a-b.c--d.e1", "500", "it"}, ""},
                      CheckCase{"Label65", {kLabel65 + ".example", "502", ""}, ""},
                      CheckCase{"Label66", {kLabel66 + ".example", "502", ""}, kHostText},
                      CheckCase{"LastLabel66", {"example." + kLabel66, "502", ""}, kHostText},
                      CheckCase{"UpperCase", {"Shop.example", "index", ""}, kHostText},
                      CheckCase{"Port", {"shop.example:8000", "index", ""}, kHostText},
                      CheckCase{"LeadingHyphen", {"-shop.example", "index", ""}, kHostText},
                      CheckCase{"TrailingHyphen", {"shop-.example", "index", ""}, kHostText},
                      CheckCase{"EmptyLabel", {"shop..example", "index", ""}, kHostText},
                      CheckCase{"TrailingDot", {"shop.example.", "index", ""}, kHostText},
                      CheckCase{"DotDot", {"..", "index", ""}, kHostText},
                      CheckCase{"EmptyHost", {"", "index", ""}, kHostText},
                      CheckCase{"HostBeforePage", {"Bad", "about", "EN"}, kHostText},
                      CheckCase{"EmptyPage", {"shop.example", "", ""}, kPageText},
                      CheckCase{"UnknownPage", {"shop.example", "about", ""}, kPageText},
                      CheckCase{"PageCase", {"shop.example", "Index", ""}, kPageText},
                      CheckCase{"PageBeforeLanguage", {"shop.example", "about", "EN"}, kPageText},
                      CheckCase{"UpperLanguage", {"shop.example", "index", "EN"}, kLanguageText},
                      CheckCase{"LongLanguage", {"shop.example", "index", "eng"}, kLanguageText},
                      CheckCase{"ShortLanguage", {"shop.example", "index", "e"}, kLanguageText}),
    [](const auto& test) { return test.param.name; });

struct HtmlCase {
  std::string name;
  std::string head;
  bool accepted;
};

void PrintTo(const HtmlCase& c, std::ostream* os) { *os << c.name; }

class LooksLikeHtmlTest : public testing::TestWithParam<HtmlCase> {};

TEST_P(LooksLikeHtmlTest, JudgesTheFirst512BytesZeroFilled) {
  EXPECT_EQ(LooksLikeHtml(GetParam().head), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LooksLikeHtmlTest,
    testing::Values(HtmlCase{"Doctype", "<!DOCTYPE html><title>x</title>", true},
                    HtmlCase{"BlankLinesFirst", "\n\n  \t<!doctype HTML>", true},
                    HtmlCase{"MixedCaseTag", "<HtMl>", true},
                    // A short file is judged with the zero bytes after it.
                    HtmlCase{"TagAtTheVeryEnd", "<html", false},
                    HtmlCase{"ByteOrderMark", "\xEF\xBB\xBF<!DOCTYPE html>", false},
                    HtmlCase{"Xml", "<?xml version=\"1.0\"?><html>", false},
                    HtmlCase{"TagThenLineBreak", "<html\n<body>", false},
                    HtmlCase{"PlainText", "Maintenance tonight", false},
                    // The tag and the byte that ends it within the first 512 bytes.
                    HtmlCase{"TagEndsAtByte512", std::string(506, ' ') + "<html>", true},
                    // The byte that ends the tag is the 513th: the rest of the
                    // file does not count.
                    HtmlCase{"TagEndsAtByte513", std::string(507, ' ') + "<html><body>", false}),
    [](const auto& param) { return param.param.name; });

}  // namespace
}  // namespace maintenance
