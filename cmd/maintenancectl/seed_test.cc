/*
 * Checks Seed against real files in a temporary folder: a first fill, a partly filled folder, two
 * seeds at once, and layouts that must be refused. The fixture writes a small set of default pages
 * before each test, and the tests compare both the returned report and what is then on disk. The
 * refusals are table-driven, each row giving a layout and the exact message expected.
 */
#include "cmd/maintenancectl/seed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/assets_tree.h"

namespace maintenance::ctl {
namespace {

namespace fs = std::filesystem;

// The default pages of these tests, relative to their folder.
const std::vector<std::pair<std::string, std::string>> kDefaults = {
    {"standard/404.html", "<p>not found</p>"},
    {"standard/index.html", "<p>index</p>"},
    {"standard/index.it.html", "<p>indice</p>"},
    {"standard/src/style.css", "body { color: black }"},
};

// A folder of default pages and a place for the assets folder, both
// temporary with absolute paths, removed after each test.
class SeedTest : public ::testing::Test {
 protected:
  // Only the defaults are written; the assets folder does not exist yet, so a plain Seed call has
  // to make it.
  void SetUp() override {
    for (const auto& [path, content] : kDefaults) Write(from_, path, content);
  }

  static void Write(const std::string& folder, const std::string& relative,
                    const std::string& content) {
    fs::path path = fs::path(folder) / relative;
    fs::create_directories(path.parent_path());
    // The unnamed stream is closed at the end of this statement, so the content is in the file
    // before anything reads it.
    std::ofstream(path, std::ios::binary) << content;
  }
  // A file that cannot be opened reads as an empty string, which the comparisons with non-empty
  // content turn into a failure.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }
  // Every entry under `folder`, folders ending in "/", hidden ones included.
  static std::set<std::string> Entries(const std::string& folder) {
    std::set<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      std::string name = fs::relative(entry.path(), folder).string();
      entries.insert(entry.is_directory() ? name + "/" : name);
    }
    return entries;
  }

  // Members are initialised in the order of declaration, and the paths below are built from this
  // one, so it must stay first.
  test_support::AssetsTree tree_;
  const fs::path& root_ = tree_.path();
  const std::string from_ = (root_ / "defaults").string();
  const std::string assets_ = (root_ / "assets").string();
};

TEST_F(SeedTest, FillsAMissingFolderWithEveryFileWhole) {
  auto report = Seed(from_, assets_);
  ASSERT_TRUE(report.has_value()) << report.error().message;
  std::vector<std::string> want;
  // kDefaults is listed in name order, the order in which Seed reports, so the two lists can be
  // compared directly.
  for (const auto& [path, content] : kDefaults) want.push_back(path);
  EXPECT_EQ(report->copied, want);
  EXPECT_EQ(report->kept, 0u);
  // Entries includes hidden names, so a temporary file left behind would make this comparison fail
  // as well.
  EXPECT_EQ(
      Entries(assets_),
      (std::set<std::string>{"standard/", "standard/404.html", "standard/index.html",
                             "standard/index.it.html", "standard/src/", "standard/src/style.css"}));
  for (const auto& [path, content] : kDefaults) EXPECT_EQ(Read(assets_ + "/" + path), content);
}

TEST_F(SeedTest, NeverReplacesAFileAndCopiesOnlyWhatIsMissing) {
  Write(assets_, "standard/index.html", "<p>our own index</p>");
  // This page has no counterpart among the defaults, so it must survive and must not be counted:
  // of the four defaults, three are copied and one is kept.
  Write(assets_, "shop.example/index.html", "<p>shop</p>");
  auto report = Seed(from_, assets_);
  ASSERT_TRUE(report.has_value()) << report.error().message;
  EXPECT_EQ(report->copied, (std::vector<std::string>{"standard/404.html", "standard/index.it.html",
                                                      "standard/src/style.css"}));
  EXPECT_EQ(report->kept, 1u);
  EXPECT_EQ(Read(assets_ + "/standard/index.html"), "<p>our own index</p>");
  EXPECT_EQ(Read(assets_ + "/shop.example/index.html"), "<p>shop</p>");

  // Once every file is there, a seed changes nothing and leaves no temporary file.
  std::set<std::string> before = Entries(assets_);
  auto again = Seed(from_, assets_);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_TRUE(again->copied.empty());
  // The three files copied by the first run and the one kept then are all present now, so all four
  // count as kept.
  EXPECT_EQ(again->kept, kDefaults.size());
  EXPECT_EQ(Entries(assets_), before);
}

TEST_F(SeedTest, SeedsRunningAtOnceCopyEachFileOnce) {
  // Many files, so that the two seeds overlap.
  for (int i = 0; i < 200; ++i) {
    // The letter changes with the number, "a" for page 0 and "b" for pages 1 and 27, so contents
    // mixed up between neighbouring pages would be noticed.
    Write(from_, "standard/page" + std::to_string(i) + ".html", std::string(4096, 'a' + i % 26));
  }
  // Both results start as failures, so a run that never stored its result cannot pass the
  // assertions below.
  web::Result<SeedReport> first = web::Fail("not run");
  web::Result<SeedReport> second = web::Fail("not run");
  std::thread other([&] { second = Seed(from_, assets_); });
  first = Seed(from_, assets_);
  // The join must come before `second` is read, as the other thread writes it; `first` is written
  // by this thread only.
  other.join();
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_TRUE(second.has_value()) << second.error().message;

  // That is 4 + 200 = 204 files.
  const size_t files = kDefaults.size() + 200;
  std::set<std::string> copied(first->copied.begin(), first->copied.end());
  copied.insert(second->copied.begin(), second->copied.end());
  // The union of both lists shows that no file was missed; the sum in the next check shows that
  // none is in both lists.
  EXPECT_EQ(copied.size(), files);
  EXPECT_EQ(first->copied.size() + second->copied.size(), files) << "a file was copied twice";
  // Each seed visits all 204 files and counts each as copied or kept, 408 outcomes together. With
  // 204 copies, 204 remain as kept, however the two runs interleave.
  EXPECT_EQ(first->kept + second->kept, files);
  for (const auto& entry : Entries(assets_)) {
    // copyFile's temporary names begin with a dot, and no default page does.
    EXPECT_FALSE(fs::path(entry).filename().string().starts_with(".")) << entry << " left behind";
    if (!entry.ends_with("/")) {
      EXPECT_EQ(Read(assets_ + "/" + entry), Read(from_ + "/" + entry));
    }
  }
}

// A layout that the seed must refuse, and its exact message; "{root}" stands
// for the tests' temporary folder.
struct FailureCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores, and must
  // differ from the other rows.
  std::string name;
  // Changes the layout after the default pages were written; null when they are enough.
  std::function<void(const std::string& root)> arrange;
  std::string from;    // relative to the temporary folder
  std::string assets;  // likewise
  std::string error;
};

// GoogleTest finds this by argument type and prints the row's name instead of its raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Deriving from SeedTest means that SetUp has already written the default pages when a row's
// arrange runs.
class SeedFailureTest : public SeedTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(SeedFailureTest, StopsWithThePathAndTheReason) {
  const FailureCase& c = GetParam();
  // A std::function made from nullptr is empty and tests false; calling it would throw.
  if (c.arrange) c.arrange(root_.string());
  auto report = Seed((root_ / c.from).string(), (root_ / c.assets).string());
  ASSERT_FALSE(report.has_value()) << "seeded without error";
  std::string want = c.error;
  // Replaces every "{root}", 6 characters long, with the real path: with a root of /tmp/t, "stat
  // {root}/nowhere" becomes "stat /tmp/t/nowhere". The loop ends because the path put in does not
  // itself contain the placeholder.
  for (size_t at; (at = want.find("{root}")) != std::string::npos;) {
    want.replace(at, 6, root_.string());
  }
  EXPECT_EQ(report.error().message, want);
}

// The rows follow Seed's own order of checks: the source is missing, the source is not a folder,
// the assets folder cannot be made, a folder inside it cannot be made, and an entry is of a
// refused kind. The last argument names each test after its row instead of its index.
INSTANTIATE_TEST_SUITE_P(
    Cases, SeedFailureTest,
    testing::Values(
        FailureCase{"NoDefaultPages", nullptr, "nowhere", "assets",
                    "stat {root}/nowhere: no such file or directory"},
        FailureCase{"DefaultPagesAreAFile",
                    [](const std::string& root) { std::ofstream(root + "/file") << "x"; }, "file",
                    "assets", "{root}/file: not a folder"},
        FailureCase{"AssetsParentMissing", nullptr, "defaults", "no/assets",
                    "mkdir {root}/no/assets: no such file or directory"},
        FailureCase{"AFileWhereAFolderGoes",
                    [](const std::string& root) {
                      // With the assets folder in place, the seed gets past the top level and
                      // stops at "standard", where mkdir() reports EEXIST and makeFolder turns it
                      // into "not a directory".
                      fs::create_directories(root + "/assets");
                      std::ofstream(root + "/assets/standard") << "x";
                    },
                    "defaults", "assets", "mkdir {root}/assets/standard: not a directory"},
        FailureCase{"APipeAmongTheDefaults",
                    [](const std::string& root) {
                      ::mkfifo((root + "/defaults/standard/pipe").c_str(), 0600);
                    },
                    "defaults", "assets",
                    "{root}/defaults/standard/pipe: neither a file nor a folder"}),
    [](const testing::TestParamInfo<FailureCase>& param) { return param.param.name; });

}  // namespace
}  // namespace maintenance::ctl
