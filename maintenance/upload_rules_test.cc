#include "maintenance/upload_rules.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "maintenance/page_upload_internal.h"
#include "web/http1/request_check.h"
#include "web/http1/request_head.h"

namespace maintenance {
namespace {

// Whether the upload endpoint, behind the real request parser, accepts
// `token` from the header a client makes of it: "Authorization: Bearer
// <token>". The head is cut where the connection would find its end.
bool HeaderCarries(std::string_view token) {
  const std::string data =
      "POST /standard/index HTTP/1.1\r\nHost: h\r\nAuthorization: " + std::string(kBearer) +
      std::string(token) + "\r\n\r\n";
  const size_t end = web::FindHeadEnd(data);
  if (end == std::string::npos) return false;
  web::Request request;
  web::HeadFacts facts;
  if (web::CheckRequestHead(std::string_view(data).substr(0, end), request, facts).status != 0) {
    return false;
  }
  return internal::hasToken(request.Header("Authorization"), token);
}

struct TokenCase {
  std::string name;
  std::string token;
  std::string refusal;  // a part of the message; "" when the token is carried
};

void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class UploadTokenTest : public testing::TestWithParam<TokenCase> {};

// The rule and the endpoint agree: a token is refused exactly when the
// header made of it cannot present it, and the message says why.
TEST_P(UploadTokenTest, RefusedExactlyWhenTheHeaderCannotCarryIt) {
  const TokenCase& c = GetParam();
  const web::Result<void> checked = checkUploadToken(c.token);
  EXPECT_EQ(HeaderCarries(c.token), c.refusal.empty());
  if (c.refusal.empty()) {
    EXPECT_TRUE(checked) << checked.error().message;
    return;
  }
  ASSERT_FALSE(checked);
  const std::string& message = checked.error().message;
  EXPECT_NE(message.find(c.refusal), std::string::npos) << message;
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  if (c.token.size() >= 4) {
    EXPECT_EQ(message.find(c.token), std::string::npos) << message;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tokens, UploadTokenTest,
    testing::Values(
        TokenCase{"Digits", "8273640012739", ""}, TokenCase{"Visible", "s3cret-T0ken!~{}", ""},
        // "Bearer  tok" carries " tok": only the value's own ends lose blanks.
        TokenCase{"LeadingBlanks", " \t tok", ""}, TokenCase{"InnerBlanks", "to k\ten", ""},
        TokenCase{"HighBytes", "caf\xC3\xA9\x80\xFF", ""},
        TokenCase{"BearerWithoutItsSpace", "xBearer", ""},
        TokenCase{"LowerCaseBearer", "a bearer b", ""},
        TokenCase{"Longest", std::string(kMaxTokenSize, 'a'), ""},
        TokenCase{"TrailingLineFeed", "s3cret\n", "ends with a line break"},
        TokenCase{"TrailingCrLf", "s3cret\r\n", "ends with a line break"},
        TokenCase{"TrailingCarriageReturn", "s3cret\r", "ends with a line break"},
        TokenCase{"OnlyALineFeed", "\n", "ends with a line break"},
        TokenCase{"InnerLineFeed", "s3c\nret", "control character"},
        TokenCase{"Nul", std::string("s3c\0ret", 7), "control character"},
        TokenCase{"Escape", "\x1Bs3cret", "control character"},
        TokenCase{"Delete", "s3cret\x7F", "control character"},
        TokenCase{"TrailingSpace", "s3cret ", "ends with a space or a tab"},
        TokenCase{"TrailingTab", "s3cret\t", "ends with a space or a tab"},
        TokenCase{"OnlyBlanks", " \t", "ends with a space or a tab"},
        TokenCase{"Bearer", "Bearer s3cret", "holds \"Bearer \""},
        TokenCase{"BearerInside", "s3cBearer ret", "holds \"Bearer \""},
        TokenCase{"TooLong", std::string(kMaxTokenSize + 1, 'a'), "longer than 65526 bytes"}),
    [](const auto& param) { return param.param.name; });

// Every byte, first, inside and last: the rule refuses a token exactly when
// the parser and the endpoint would not take it from the header.
TEST(UploadTokenBytesTest, AgreesWithTheEndpointForEveryByte) {
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    for (const std::string& token :
         {std::string(1, c) + "tok", "to" + std::string(1, c) + "k", "tok" + std::string(1, c)}) {
      EXPECT_EQ(static_cast<bool>(checkUploadToken(token)), HeaderCarries(token))
          << "byte " << byte << " in \"" << token << "\"";
    }
  }
}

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
