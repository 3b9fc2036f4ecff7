#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "maintenance/handle_internal.h"
#include "tests/support/assets_tree.h"
#include "web/filepath.h"

namespace maintenance::internal {
namespace {

namespace fs = std::filesystem;

// A temporary folder with absolute paths, removed after each test.
class AssetsTree : public ::testing::Test {
 protected:
  void Touch(const std::string& relative) { tree_.Write(relative, relative); }
  void Mkdir(const std::string& relative) { tree_.MakeFolder(relative); }

  test_support::AssetsTree tree_;
  const std::string root_ = tree_.str();
};

// What a full listing of the folder would answer.
bool listingHasDirectory(const std::string& folder, const std::string& host) {
  bool found = false;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_directory() && !entry.is_symlink() && entry.path().filename() == host) {
      found = true;
    }
  }
  return found;
}

TEST_F(AssetsTree, HostFolderTestAnswersAsAListingWould) {
  Mkdir("shop.example");
  Mkdir("shop.example:8000");
  Mkdir("standard");
  Mkdir("a/b");
  Touch("plain.file");
  fs::create_directory_symlink(fs::path(root_) / "shop.example", fs::path(root_) / "link.example");
  fs::create_symlink(fs::path(root_) / "missing", fs::path(root_) / "dangling.example");

  const std::vector<std::string> hosts = {"shop.example",
                                          "SHOP.example",
                                          "Shop.Example",
                                          "shop.example:8000",
                                          "shop.example:80",
                                          "standard",
                                          "link.example",
                                          "dangling.example",
                                          "plain.file",
                                          ".",
                                          "..",
                                          "a/b",
                                          "a",
                                          "shop.example/",
                                          "",
                                          std::string("shop.example\0x", 14)};
  for (const std::string& host : hosts) {
    bool expected = !host.empty() && host.find('/') == std::string::npos &&
                    host.find('\0') == std::string::npos && listingHasDirectory(root_, host);
    EXPECT_EQ(hostfolderExists(root_, host), expected) << "host \"" << host << "\"";
  }
}

TEST_F(AssetsTree, HostFolderTestEndsTheProcessWhenTheFolderIsGone) {
  std::string gone = root_ + "/gone";
  EXPECT_EXIT(hostfolderExists(gone, "shop.example"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} open .*/gone: no such file "
              "or directory\n$");
  Touch("file");
  EXPECT_EXIT(hostfolderExists(root_ + "/file", "x"), ::testing::ExitedWithCode(1),
              "open .*/file: not a directory\n$");
}

TEST_F(AssetsTree, PageLookupPrefersTheTranslationThenThePlainPage) {
  struct Case {
    std::vector<std::string> files;
    std::string lang;
    std::string expected;  // relative to the root, "" when nothing is found
  };
  const std::vector<Case> cases = {
      {{"index.it.html", "index.html"}, "it", "index.it.html"},
      {{"index.it.html", "index.html"}, "fr", "index.html"},
      {{"index.it.html", "index.html"}, "", "index.html"},
      {{"index.it.html", "index.html"}, "IT", "index.html"},
      {{"index.it.html", "index.html"}, "it,en;q=0.8", "index.html"},
      {{"index.it.html"}, "it", "index.it.html"},
      {{"index.it.html"}, "fr", ""},
      {{}, "it", ""},
  };
  for (const Case& c : cases) {
    fs::remove_all(root_);
    fs::create_directories(root_);
    for (const std::string& file : c.files) Touch(file);
    std::string expected = c.expected.empty() ? "" : root_ + "/" + c.expected;
    EXPECT_EQ(getTranslatedOrDefaultPage(root_, "index", c.lang), expected)
        << "lang \"" << c.lang << "\" with " << c.files.size() << " files";
    // The handler's lookups in a folder path it cleaned find the same page.
    const std::string folder = web::JoinFilePath({root_ + "/./"});
    EXPECT_EQ(getTranslatedOrDefaultPageIn(folder, "index", c.lang), expected)
        << "lang \"" << c.lang << "\" with " << c.files.size() << " files";
    PageFile opened = openTranslatedOrDefaultPageIn(folder, "index", c.lang);
    EXPECT_EQ(opened.path, expected) << "lang \"" << c.lang << "\"";
    EXPECT_EQ(opened.file != nullptr, !expected.empty()) << "lang \"" << c.lang << "\"";
  }
}

TEST(HostFolderPath, IsTheJoinedPath) {
  const std::vector<std::string> folders = {"/srv/assets",
                                            "/srv/assets/",
                                            "/srv//assets/./x/..",
                                            "assets",
                                            "../assets",
                                            "..",
                                            ".",
                                            "",
                                            "/"};
  const std::vector<std::string> hosts = {
      "shop.example", "shop.example:8000", ".", "..", "a/b", "...", "", std::string("a\0b", 3)};
  for (const std::string& folder : folders) {
    const std::string clean = web::JoinFilePath({folder});
    for (const std::string& host : hosts) {
      EXPECT_EQ(hostFolderPathIn(folder, clean, host), web::JoinFilePath({folder, host}))
          << "folder \"" << folder << "\", host \"" << host << "\"";
    }
  }
}

TEST_F(AssetsTree, AnyEntryCountsAsAPageButABrokenLinkDoesNot) {
  Mkdir("404.html");
  fs::create_symlink(fs::path(root_) / "missing.html", fs::path(root_) / "500.html");
  EXPECT_EQ(getPagefilePath(root_, "404.html"), root_ + "/404.html");
  EXPECT_EQ(getPagefilePath(root_, "500.html"), "");
  EXPECT_EQ(getPagefilePath(root_, "502.html"), "");
}

TEST(RequestLanguage, TakesTheFirstValueUpToItsFirstDash) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"it-IT,it;q=0.9", "it"}, {"it", "it"}, {"it,en;q=0.8", "it,en;q=0.8"},
      {"EN-us", "EN"},          {"", ""},     {"-it", ""},
      {"de-DE-1996", "de"},
  };
  for (const auto& [header, lang] : cases) EXPECT_EQ(requestLanguage(header), lang) << header;
}

TEST(IsInArray, MatchesWholeValuesExactly) {
  const std::vector<std::string> names = {"404", "500", "502", "maintenance"};
  EXPECT_TRUE(isInArray("maintenance", names));
  EXPECT_TRUE(isInArray("404", names));
  EXPECT_FALSE(isInArray("Maintenance", names));
  EXPECT_FALSE(isInArray("404/", names));
  EXPECT_FALSE(isInArray("", names));
  EXPECT_FALSE(isInArray("index", names));
}

}  // namespace
}  // namespace maintenance::internal
