/*
 * Checks the tree against the real file system: what is written reads back through paths and
 * links, and destruction gets past locked folders without reaching through links into a second
 * tree.
 */
#include "tests/support/assets_tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace test_support {
namespace {

namespace fs = std::filesystem;

TEST(AssetsTree, WritesWithParentsAndAnswersWithAbsolutePaths) {
  AssetsTree tree;
  EXPECT_TRUE(tree.path().is_absolute());
  EXPECT_EQ(tree.Write("shop.example/src/style.css", "body{}"),
            tree.path() / "shop.example/src/style.css");
  EXPECT_EQ(tree.Read("shop.example/src/style.css"), "body{}");
  tree.Write("shop.example/src/style.css", "p{}");
  EXPECT_EQ(tree.Read("shop.example/src/style.css"), "p{}");
  EXPECT_EQ(tree.Link("standard/src", "../shop.example/src"), tree.path() / "standard/src");
  EXPECT_EQ(tree.Read("standard/src/style.css"), "p{}");
  EXPECT_TRUE(fs::is_directory(tree.MakeFolder("a/b")));
  tree.Remove("shop.example");
  tree.Remove("never.there");
  // The link itself is still there but now leads nowhere, so the file cannot be opened and reads
  // as empty.
  EXPECT_EQ(tree.Read("standard/src/style.css"), "");
}

// Whatever a test locked inside the tree goes with it; what a link inside
// leads to outside it keeps its rights and stays.
TEST(AssetsTree, RemovesLockedFoldersButLeavesLinkTargetsAlone) {
  AssetsTree outside;
  const fs::path kept = outside.Write("kept.html", "kept");
  // With owner_read alone, a cleanup that followed the link would show, as it would add write and
  // execute.
  fs::permissions(kept, fs::perms::owner_read);
  fs::path removed;
  {
    AssetsTree tree;
    removed = tree.path();
    tree.Write("standard/locked/page.html", "page");
    tree.Link("standard/out.html", kept);
    tree.Link("standard/out", outside.path());
    // The inner folder is locked first: once standard has lost its execute right, an ordinary user
    // can no longer reach anything below it.
    fs::permissions(tree.path() / "standard/locked", fs::perms::none);
    fs::permissions(tree.path() / "standard", fs::perms::owner_read);
  }
  EXPECT_FALSE(fs::exists(removed));
  EXPECT_EQ(fs::status(kept).permissions(), fs::perms::owner_read);
  EXPECT_EQ(outside.Read("kept.html"), "kept");
}

}  // namespace
}  // namespace test_support
