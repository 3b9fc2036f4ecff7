#include "maintenance/upload_rules.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace maintenance {
namespace {

// checkUploadRequest's cases are in page_upload_test.cc, beside the
// endpoint's replies that carry its texts.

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
