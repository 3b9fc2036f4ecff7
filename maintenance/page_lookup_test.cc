/*
 * Runs the page lookup against real folders, files and links, and checks its answers by a second
 * route: a full directory listing for host folders, a plain join for host paths, and tables of
 * expected pages and error texts. The disk tests share a fixture that gives each a tree of its
 * own; they fill it first and then query it, since the lookup reads the disk on each call. Page
 * lookups run both by opening and by status, because the two must agree on the page and differ
 * only in the file they hand back. The last tests need no disk and pin down how strings are cut
 * and matched.
 */
#include "maintenance/page_lookup.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "maintenance/page_lookup_internal.h"
#include "maintenance/pages.h"
#include "tests/support/assets_tree.h"

namespace maintenance {
namespace {

namespace fs = std::filesystem;

// A temporary folder with absolute paths, removed after each test.
class AssetsTree : public ::testing::Test {
 protected:
  // The file's content is its own relative path. Parent folders need no Mkdir first: tests write
  // "standard/index.html" straight into an empty tree.
  void Touch(const std::string& relative) { tree_.Write(relative, relative); }
  void Mkdir(const std::string& relative) { tree_.MakeFolder(relative); }

  // Declared before root_, whose initializer reads it; members are initialized in declaration
  // order, so swapping the two would read an unconstructed tree.
  test_support::AssetsTree tree_;
  const std::string root_ = tree_.str();
};

// What a full listing of the folder would answer.
bool listingHasDirectory(const std::string& folder, const std::string& host) {
  bool found = false;
  for (const auto& entry : fs::directory_iterator(folder)) {
    // is_directory() follows links, so a link to a directory passes it; the is_symlink() test
    // keeps such links out, matching the lstat in the lookup.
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

  // The last name has an explicit length of 14: twelve characters, a NUL and "x". Without the
  // length it would end at the NUL and equal "shop.example". A lookup that passed it to lstat as a
  // C string would find that folder, so the name has to be turned down before the disk is asked.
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
    // "a/b" exists on disk but is not one entry of the root, so a name with a slash is expected to
    // fail. "." and ".." need no condition here because directory_iterator skips them.
    bool expected = !host.empty() && host.find('/') == std::string::npos &&
                    host.find('\0') == std::string::npos && listingHasDirectory(root_, host);
    auto exists = PageLookup(root_, "standard").HostFolderExists(host);
    ASSERT_TRUE(exists) << "host \"" << host << "\": " << exists.error().message;
    EXPECT_EQ(*exists, expected) << "host \"" << host << "\"";
  }
}

TEST_F(AssetsTree, AnAssetsFolderThatCannotBeReadFailsTheLookup) {
  Touch("file");
  struct Case {
    std::string assets;
    std::string host;
    std::string message;
  };
  // Each row fails at a different place. "shop.example" is listable, so lstat finds nothing and
  // faccessat then reports the missing folder; ".." is not listable and goes through
  // readableFolder; "x" below a plain file makes lstat itself fail with ENOTDIR.
  const std::vector<Case> cases = {
      {root_ + "/gone", "shop.example", "open " + root_ + "/gone: no such file or directory"},
      {root_ + "/gone", "..", "open " + root_ + "/gone: no such file or directory"},
      {root_ + "/file", "x", "open " + root_ + "/file: not a directory"},
  };
  for (const Case& c : cases) {
    PageLookup lookup(c.assets, "standard");
    auto exists = lookup.HostFolderExists(c.host);
    ASSERT_FALSE(exists) << c.assets;
    EXPECT_EQ(exists.error().message, c.message);
    // Find asks for the host's folder before it tries the standard one, so the same error comes
    // back instead of an empty page. That holds for a host that is not empty; an empty one skips
    // the check.
    auto found = lookup.Find(c.host, "index", "", PageLookup::Take::kOpen);
    ASSERT_FALSE(found) << c.assets;
    EXPECT_EQ(found.error().message, c.message);
  }
}

TEST_F(AssetsTree, PageLookupPrefersTheTranslationThenThePlainPage) {
  struct Case {
    std::vector<std::string> files;
    std::string lang;
    std::string expected;  // relative to the root, "" when nothing is found
  };
  // The host is empty in these lookups, so only the standard folder counts. "it,en;q=0.8" is
  // passed as it stands, without RequestLanguage, and has to fall back to the plain page.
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
    // Files of the previous case would otherwise still be found: index.html from the first rows
    // would answer the "fr" row that expects nothing. The last row leaves even the standard folder
    // missing, and the lookup still succeeds with an empty page.
    fs::remove_all(root_);
    fs::create_directories(root_);
    for (const std::string& file : c.files) Touch("standard/" + file);
    std::string expected = c.expected.empty() ? "" : root_ + "/standard/" + c.expected;
    // A folder path that needs cleaning finds the same page.
    for (const std::string& assets : {root_, root_ + "/./"}) {
      PageLookup lookup(assets, "standard");
      auto found = lookup.Find("", "index", c.lang, PageLookup::Take::kStatusOnly);
      ASSERT_TRUE(found);
      EXPECT_EQ(found->page, expected) << "lang \"" << c.lang << "\" with " << c.files.size();
      // Null even when the page was found, since a status query opens nothing.
      EXPECT_EQ(found->file, nullptr);
      auto opened = lookup.Find("", "index", c.lang, PageLookup::Take::kOpen);
      ASSERT_TRUE(opened);
      EXPECT_EQ(opened->page, expected) << "lang \"" << c.lang << "\"";
      EXPECT_EQ(opened->file != nullptr, !expected.empty()) << "lang \"" << c.lang << "\"";
    }
  }
}

TEST_F(AssetsTree, AHostGetsItsOwnPageElseTheStandardOneAndThatFolder) {
  Touch("standard/index.html");
  Touch("standard/404.html");
  Touch("standard/maintenance.it.html");
  Touch("shop.example/index.html");
  Touch("shop.example/404.de.html");
  Mkdir("bare.example");
  fs::create_directory_symlink(fs::path(root_) / "shop.example", fs::path(root_) / "link.example");
  struct Case {
    std::string host, page, lang;
    std::string expected;  // the page, relative to the root
    std::string folder;    // the folder it was found in, relative to the root
  };
  // Both names are tried in the host's folder before the standard one: "404" in "fr" finds neither
  // 404.fr.html nor 404.html in shop.example, so standard/404.html answers. "500" is nowhere, yet
  // its folder is the standard one. Following link.example would give shop.example's page, but a
  // link is no host folder.
  const std::vector<Case> cases = {
      {"shop.example", "index", "", "shop.example/index.html", "shop.example"},
      {"shop.example", "404", "de", "shop.example/404.de.html", "shop.example"},
      {"shop.example", "404", "fr", "standard/404.html", "standard"},
      {"shop.example", "maintenance", "it", "standard/maintenance.it.html", "standard"},
      {"shop.example", "500", "", "", "standard"},
      {"bare.example", "index", "", "standard/index.html", "standard"},
      {"link.example", "index", "", "standard/index.html", "standard"},
      {"other.example", "index", "", "standard/index.html", "standard"},
      {"", "index", "", "standard/index.html", "standard"},
      {"..", "index", "", "standard/index.html", "standard"},
  };
  PageLookup lookup(root_, "standard");
  // As the service looks up: one Found for every request, in this order, so
  // that each case follows one whose answer differs.
  PageLookup::Found reused;
  for (const Case& c : cases) {
    // Opening comes first, so the status lookup that follows gets a reused Found still holding an
    // open file, which it must drop.
    for (auto take : {PageLookup::Take::kOpen, PageLookup::Take::kStatusOnly}) {
      auto fresh = lookup.Find(c.host, c.page, c.lang, take);
      ASSERT_TRUE(fresh);
      ASSERT_TRUE(lookup.Find(c.host, c.page, c.lang, take, reused));
      for (const PageLookup::Found* found : {&*fresh, &reused}) {
        EXPECT_EQ(found->page, c.expected.empty() ? "" : root_ + "/" + c.expected)
            << c.host << " " << c.page << "." << c.lang;
        EXPECT_EQ(lookup.FolderOf(*found), root_ + "/" + c.folder) << c.host << " " << c.page;
        EXPECT_EQ(found->standard, c.folder == "standard") << c.host << " " << c.page;
        // Only a page that was opened comes with its file.
        EXPECT_EQ(found->file != nullptr, take == PageLookup::Take::kOpen && !c.expected.empty())
            << c.host << " " << c.page;
      }
    }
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
  // "..." is an ordinary name and takes the short path of folder, separator and host; ".", "..",
  // "a/b", "" and the name with a NUL take the full join. So does the folder "/", where adding a
  // separator would double the slash.
  const std::vector<std::string> hosts = {
      "shop.example", "shop.example:8000", ".", "..", "a/b", "...", "", std::string("a\0b", 3)};
  // One string for all: what a path leaves behind must not show in the next.
  std::string path = "left over from before";
  for (const std::string& folder : folders) {
    const std::string clean = web::JoinFilePath({folder});
    for (const std::string& host : hosts) {
      internal::hostFolderPathIn(path, folder, clean, host, internal::listableHostName(host));
      EXPECT_EQ(path, web::JoinFilePath({folder, host}))
          << "folder \"" << folder << "\", host \"" << host << "\"";
    }
  }
}

// A directory named 404.html passes because stat asks only whether something is there. The broken
// link fails because stat and open follow it to a missing target, which gives the same answer as
// 502, where there is no entry at all.
TEST_F(AssetsTree, AnyEntryCountsAsAPageButABrokenLinkDoesNot) {
  Mkdir("standard/404.html");
  fs::create_symlink(fs::path(root_) / "missing.html", fs::path(root_) / "standard/500.html");
  PageLookup lookup(root_, "standard");
  for (auto take : {PageLookup::Take::kOpen, PageLookup::Take::kStatusOnly}) {
    EXPECT_EQ(lookup.Find("", "404", "", take)->page, root_ + "/standard/404.html");
    EXPECT_EQ(lookup.Find("", "500", "", take)->page, "");
    EXPECT_EQ(lookup.Find("", "502", "", take)->page, "");
  }
}

TEST(RequestLanguage, TakesTheFirstValueUpToItsFirstDash) {
  // The cut is at the first dash, not at a comma: "it-IT,it;q=0.9" is cut at position 2 and gives
  // "it", while "it,en;q=0.8" has no dash, so find returns npos and the whole value stays. "-it"
  // is cut at 0 and gives "", which asks for the plain page.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"it-IT,it;q=0.9", "it"}, {"it", "it"}, {"it,en;q=0.8", "it,en;q=0.8"},
      {"EN-us", "EN"},          {"", ""},     {"-it", ""},
      {"de-DE-1996", "de"},
  };
  for (const auto& [header, lang] : cases) EXPECT_EQ(RequestLanguage(header), lang) << header;
}

TEST(IsInArray, MatchesWholeValuesExactly) {
  // The refused names are near misses: another case, a trailing slash, the empty string and a page
  // name that is not in the list.
  const std::vector<std::string> names = {"404", "500", "502", "maintenance"};
  EXPECT_TRUE(isInArray("maintenance", names));
  EXPECT_TRUE(isInArray("404", names));
  EXPECT_FALSE(isInArray("Maintenance", names));
  EXPECT_FALSE(isInArray("404/", names));
  EXPECT_FALSE(isInArray("", names));
  EXPECT_FALSE(isInArray("index", names));
}

}  // namespace
}  // namespace maintenance
