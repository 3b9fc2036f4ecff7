#include "maintenance/static_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/assets_tree.h"

namespace maintenance {
namespace {

// StaticFiles opens what web::Dir over the same static folder opens, under
// the same path, and fails as it does: for the names the static file server
// asks for and for names it never would.
TEST(StaticFiles, OpensAsTheFolderItselfWould) {
  test_support::AssetsTree tree;
  tree.Write("shop.example/src/style.css", "a{}");
  tree.Write("shop.example/src/img/index.html", "img");
  tree.Write("shop.example/style.css", "outside src");
  const std::vector<std::string> folders = {tree.str() + "/shop.example", tree.str() + "/none",
                                            tree.str() + "/shop.example/src/style.css"};
  const std::vector<std::string> names = {"/",
                                          "/style.css",
                                          "/img",
                                          "/img/",
                                          "/img/index.html",
                                          "/missing.css",
                                          "//style.css",
                                          "/./style.css",
                                          "/img/../style.css",
                                          "/../style.css",
                                          "/img/..",
                                          "/.",
                                          "style.css",
                                          "",
                                          std::string("/style.css\0x", 12)};
  for (const std::string& folder : folders) {
    web::Dir dir(StaticFolder(folder));
    StaticFiles files(folder);
    for (const std::string& name : names) {
      auto want = dir.Open(name);
      auto got = files.Open(name);
      ASSERT_EQ(got.has_value(), want.has_value()) << folder << " " << name;
      if (want) {
        EXPECT_EQ((*got)->path(), (*want)->path()) << folder << " " << name;
      } else {
        EXPECT_EQ(got.error().message, want.error().message) << folder << " " << name;
        EXPECT_EQ(got.error().code, want.error().code) << folder << " " << name;
      }
    }
  }
}

}  // namespace
}  // namespace maintenance
