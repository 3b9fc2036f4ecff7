/*
 * Exercises the file operations against a real folder tree, comparing results, exact error texts
 * and the names left on disk. The fixture supplies the tree and a sorted listing of its root, made
 * with ListFolder itself, so the FileBeside tests also lean on that function. Tables of cases run
 * in order on shared state, and some rows depend on what earlier ones did.
 */
#include "base/file_ops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/assets_tree.h"

namespace web {
namespace {

namespace fs = std::filesystem;

class FileOps : public ::testing::Test {
 protected:
  // The names in the tree's root, hidden ones included, in name order.
  std::vector<std::string> names() const {
    auto listed = ListFolder(root_);
    EXPECT_TRUE(listed) << listed.error().message;
    return listed ? *listed : std::vector<std::string>{};
  }

  test_support::AssetsTree tree_;
  // Initialized from tree_, so it must stay declared after it.
  const std::string root_ = tree_.str();
};

TEST_F(FileOps, ListsAFolderInNameOrderWithoutItsDots) {
  tree_.Write("b.html", "");
  tree_.Write(".hidden", "");
  tree_.MakeFolder("a");
  // Written out of order on purpose; "." sorts before letters, so the hidden name comes first.
  EXPECT_EQ(names(), (std::vector<std::string>{".hidden", "a", "b.html"}));
  auto missing = ListFolder(root_ + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "open " + root_ + "/none: no such file or directory");
}

TEST_F(FileOps, ReadsUntilFullOrTheEnd) {
  const std::string path = tree_.Write("page.html", "0123456789").string();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct Case {
    size_t size;
    uint64_t offset;
    std::string read;
  };
  // In order: reads from the position move it, reads at an offset do not.
  const std::vector<Case> cases = {
      {4, kAtPosition, "0123"}, {3, 8, "89"}, {4, kAtPosition, "4567"}, {0, 2, ""},
      {8, kAtPosition, "89"},   {4, 20, ""},
  };
  // The third case reads "4567" because the first left the position at 4 and the read at offset 8
  // did not move it. The fifth then starts at 8 and gets 2 of the 8 bytes asked for.
  for (const Case& c : cases) {
    std::string out(c.size, '\0');
    auto got = ReadFull(fd, out, path, c.offset);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(out.substr(0, *got), c.read) << c.size << " at " << c.offset;
  }
  ::close(fd);
  char byte;
  // The descriptor's number is used again after the close to force a read error; nothing may open
  // a file in between, or the number could be valid again.
  auto closed = ReadFull(fd, std::span(&byte, 1), path);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "read " + path + ": bad file descriptor");
}

TEST_F(FileOps, MakesFoldersOrSaysWhatIsInTheWay) {
  tree_.MakeFolder("folder");
  tree_.Write("file", "");
  tree_.Link("folder-link", root_ + "/folder");
  tree_.Link("dangling", root_ + "/none");
  struct Case {
    std::string folder;
    Parents parents;
    std::string error;  // "" for success
  };
  // Order matters for "a/b/c": it must fail with kNo while its parents are absent, before kMake
  // creates them. The two "dangling" rows differ because kNo turns EEXIST into "not a directory",
  // while kMake reports it unchanged.
  const std::vector<Case> cases = {
      {"new", Parents::kNo, ""},
      {"folder", Parents::kNo, ""},
      {"folder-link", Parents::kNo, ""},
      {"a/b/c", Parents::kNo, "mkdir <root>/a/b/c: no such file or directory"},
      {"a/b/c", Parents::kMake, ""},
      {"folder", Parents::kMake, ""},
      {"folder-link", Parents::kMake, ""},
      {"file", Parents::kNo, "mkdir <root>/file: not a directory"},
      {"file", Parents::kMake, "mkdir <root>/file: not a directory"},
      {"file/x", Parents::kMake, "mkdir <root>/file: not a directory"},
      {"dangling", Parents::kNo, "mkdir <root>/dangling: not a directory"},
      {"dangling", Parents::kMake, "mkdir <root>/dangling: file exists"},
  };
  for (const Case& c : cases) {
    const std::string folder = root_ + "/" + c.folder;
    Result<void> made = MakeFolder(folder, c.parents);
    // Swaps the tree's own path for "<root>", so that the table can spell out whole messages.
    const std::string error =
        made ? "" : std::regex_replace(made.error().message, std::regex(root_), "<root>");
    EXPECT_EQ(error, c.error) << c.folder;
    if (made) {
      // is_directory follows links, so the "folder-link" rows pass as well.
      EXPECT_TRUE(fs::is_directory(folder)) << c.folder;
    }
  }
}

TEST_F(FileOps, AFileBesideItsTargetReplacesItWhole) {
  tree_.Write("page.html", "old");
  auto file = FileBeside::Create(root_ + "/page.html", "upload");
  ASSERT_TRUE(file) << file.error().message;
  // Hidden beside the target, until it is put in place.
  const std::vector<std::string> before = names();
  // One name is the target and the other the temporary file, which sorts first for its leading
  // dot.
  ASSERT_EQ(before.size(), 2u);
  EXPECT_TRUE(std::regex_match(before[0], std::regex(R"(\.page\.html\.upload-[0-9a-f]{16})")))
      << before[0];
  ASSERT_TRUE(WriteAll((*file)->fd(), "new", (*file)->target()));
  // The new bytes are so far only under the temporary name, so readers of the target still see the
  // old page.
  EXPECT_EQ(tree_.Read("page.html"), "old");
  ASSERT_TRUE((*file)->Sync());
  ASSERT_TRUE((*file)->Replace());
  // Destroys the FileBeside, not just the Result around it, so the checks below also show that the
  // destructor spares a file already put in place.
  file->reset();
  EXPECT_EQ(tree_.Read("page.html"), "new");
  EXPECT_EQ(names(), std::vector<std::string>{"page.html"});
}

TEST_F(FileOps, AFileBesideItsTargetNeverOverwritesAndLeavesNothingBehind) {
  tree_.Write("kept.html", "kept");
  // The first name is taken and the second free, which covers both answers of LinkUnlessThere.
  for (const std::string name : {"kept.html", "fresh.html"}) {
    auto file = FileBeside::Create(root_ + "/" + name, "seed");
    ASSERT_TRUE(file) << file.error().message;
    // The last argument only labels errors; the bytes go to the descriptor, hence to the temporary
    // file.
    ASSERT_TRUE(WriteAll((*file)->fd(), "copy", name));
    auto linked = (*file)->LinkUnlessThere();
    ASSERT_TRUE(linked) << linked.error().message;
    // A taken name is an ordinary false, not an error, so `linked` holds a value in both rounds.
    EXPECT_EQ(*linked, name == "fresh.html");
  }
  EXPECT_EQ(tree_.Read("kept.html"), "kept");
  EXPECT_EQ(tree_.Read("fresh.html"), "copy");
  // Each round's FileBeside was destroyed at the end of the loop body, taking its temporary name
  // with it, even where the link had succeeded.
  EXPECT_EQ(names(), (std::vector<std::string>{"fresh.html", "kept.html"}));

  // Never put in place: nothing stays.
  { ASSERT_TRUE(FileBeside::Create(root_ + "/dropped.html", "upload")); }
  EXPECT_EQ(names(), (std::vector<std::string>{"fresh.html", "kept.html"}));
  // The missing folder gives ENOENT, which CreateWith does not retry. The message names the target
  // rather than the random temporary name, so it can be compared exactly.
  auto nowhere = FileBeside::Create(root_ + "/none/page.html", "upload");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message,
            "open " + root_ + "/none/page.html: no such file or directory");
}

}  // namespace
}  // namespace web
