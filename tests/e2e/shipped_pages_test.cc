// The default pages shipped in assets/standard, served by the real program:
// every page in every shipped language is small, declares its language, and
// loads nothing but resources that the service itself serves from /src/.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

const fs::path kShippedAssets = fs::path(MAINTENANCE_SOURCE_DIR) / "assets";
constexpr size_t kMaxPageBytes = 10 * 1024;
const std::vector<std::string> kPages = {"index", "404", "500", "502", "maintenance"};
const std::vector<std::string> kLanguages = {"en", "it", "de", "fr", "es"};

// The values of every href and src attribute, in document order.
std::vector<std::string> References(const std::string& html) {
  static const std::regex kAttribute(R"re(\b(?:href|src)\s*=\s*"([^"]*)")re");
  std::vector<std::string> values;
  for (std::sregex_iterator it(html.begin(), html.end(), kAttribute), end; it != end; ++it) {
    values.push_back((*it)[1]);
  }
  return values;
}

std::string Title(const std::string& html) {
  static const std::regex kTitle("<title>([^<]*)</title>");
  std::smatch match;
  return std::regex_search(html, match, kTitle) ? match[1].str() : "";
}

class ShippedPages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = Server::Start(kShippedAssets.string()).release(); }
  static void TearDownTestSuite() { delete server_; }

  static Response Page(const std::string& page, const std::string& language) {
    std::string target = page == "index" ? "/" : "/" + page;
    return Exchange(server_->port(),
                    Get(target, "visitor.example", "Accept-Language: " + language + "\r\n"));
  }

  static Server* server_;
};
Server* ShippedPages::server_ = nullptr;

TEST_F(ShippedPages, EveryPageInEveryLanguageIsSmallSelfContainedAndTranslated) {
  ASSERT_NE(server_, nullptr);
  std::set<std::string> resources;
  for (const auto& page : kPages) {
    std::set<std::string> titles;
    for (const auto& language : kLanguages) {
      SCOPED_TRACE(page + " in " + language);
      Response reply = Page(page, language);
      ASSERT_EQ(reply.status, 200);
      EXPECT_EQ(reply.Header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_LT(reply.body.size(), kMaxPageBytes);
      EXPECT_THAT(reply.body,
                  ::testing::StartsWith("<!DOCTYPE html>\n<html lang=\"" + language + "\">\n"));
      EXPECT_THAT(reply.body, ::testing::HasSubstr("<main>"));
      EXPECT_THAT(reply.body, ::testing::HasSubstr("<h1>"));
      EXPECT_THAT(reply.body, ::testing::HasSubstr("name=\"viewport\""));
      // A page that was copied without being translated shows up as a repeated title.
      std::string title = Title(reply.body);
      EXPECT_FALSE(title.empty());
      EXPECT_TRUE(titles.insert(title).second) << "title repeated: " << title;
      for (const auto& reference : References(reply.body)) {
        // "" reloads the page and "/" goes home; anything else must come from /src/.
        if (reference.empty() || reference == "/") continue;
        EXPECT_THAT(reference, ::testing::StartsWith("/src/"));
        resources.insert(reference);
      }
    }
  }
  EXPECT_THAT(resources, ::testing::Contains("/src/style.css"));
  for (const auto& resource : resources) {
    SCOPED_TRACE(resource);
    Response reply = Exchange(server_->port(), Get(resource, "visitor.example"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_FALSE(reply.body.empty());
    EXPECT_THAT(reply.body, ::testing::Not(::testing::HasSubstr("url(")));
    EXPECT_THAT(reply.body, ::testing::Not(::testing::HasSubstr("@import")));
  }
}

TEST_F(ShippedPages, ALanguageWithoutTranslationGetsTheEnglishPage) {
  ASSERT_NE(server_, nullptr);
  for (const std::string language : {"pt", "en-GB", ""}) {
    SCOPED_TRACE(language);
    Response reply = Page("maintenance", language);
    EXPECT_EQ(reply.status, 200);
    EXPECT_THAT(reply.body, ::testing::HasSubstr("<html lang=\"en\">"));
  }
}

TEST(ShippedAssets, HoldOnlyPagesTheServiceCanChoose) {
  // A name outside <page>.html and <page>.<xx>.html would never be served.
  static const std::regex kPageName(R"((index|404|500|502|maintenance)(\.[a-z]{2})?\.html)");
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(kShippedAssets / "standard", ec)) {
    std::string name = entry.path().filename().string();
    if (entry.is_directory()) {
      EXPECT_EQ(name, "src");
      continue;
    }
    EXPECT_TRUE(std::regex_match(name, kPageName)) << name;
  }
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
}  // namespace e2e
