#include "base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tests/support/assets_tree.h"
#include "tests/support/child_process.h"
#include "tests/support/kept_file.h"
#include "web/server/sandbox_internal.h"

namespace web {
namespace {

namespace fs = std::filesystem;

void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// What reading the whole of `file` gives now.
std::string Contents(const File& file) {
  auto info = file.Stat();
  EXPECT_TRUE(info.has_value());
  if (!info) return "";
  std::string out(info->size, '\0');
  ssize_t n = ::pread(file.fd(), out.data(), out.size(), 0);
  EXPECT_EQ(n, static_cast<ssize_t>(out.size()));
  return out;
}

class FileReuse : public testing::Test {
 protected:
  void SetUp() override { DropReusableFiles(); }
  void TearDown() override { DropReusableFiles(); }
  test_support::AssetsTree tree_;
  const fs::path& root_ = tree_.path();
};

// A second open of a path reads what the path names at that moment,
// whatever happened to the file since the first.
TEST_F(FileReuse, ASecondOpenSeesEveryChangeOnDisk) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    const char* expected;  // contents, or nullptr for a failed open
    // Whether the first descriptor serves the second open: a write changes
    // the file's change time, unless it falls in the same clock tick.
    enum { kReused, kReopened, kEither } reuse;
  };
  const Case cases[] = {
      {"unchanged", [](const fs::path&) {}, "first page", Case::kReused},
      {"rewritten in place", [](const fs::path& p) { WriteFile(p, "second, longer page"); },
       "second, longer page", Case::kEither},
      {"truncated", [](const fs::path& p) { fs::resize_file(p, 5); }, "first", Case::kEither},
      {"replaced by rename",
       [](const fs::path& p) {
         WriteFile(p.string() + ".new", "renamed page");
         fs::rename(p.string() + ".new", p);
       },
       "renamed page", Case::kReopened},
      {"deleted", [](const fs::path& p) { fs::remove(p); }, nullptr, Case::kReopened},
      {"permissions changed", [](const fs::path& p) { fs::permissions(p, fs::perms::owner_read); },
       "first page", Case::kReopened},
      {"replaced by a link to another file",
       [](const fs::path& p) {
         WriteFile(p.string() + ".other", "linked page");
         fs::remove(p);
         fs::create_symlink(p.filename().string() + ".other", p);
       },
       "linked page", Case::kReopened},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = root_ / (std::string(c.name) + ".html");
    WriteFile(path, "first page");
    auto first = File::Open(path.string());
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(Contents(**first), "first page");

    c.change(path);
    auto second = File::Open(path.string());
    if (c.expected == nullptr) {
      ASSERT_FALSE(second.has_value());
      EXPECT_EQ(second.error().message, "open " + path.string() + ": no such file or directory");
      continue;
    }
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(Contents(**second), c.expected);
    if (c.reuse != Case::kEither) {
      EXPECT_EQ((*second)->fd() == (*first)->fd(), c.reuse == Case::kReused);
    }
  }
}

// What ReadAt gives of the whole of `file`: a small file that has not
// changed for a while is read from memory.
std::string ReadWhole(const File& file) {
  std::string out(64, '\0');
  auto n = file.ReadAt(0, out);
  EXPECT_TRUE(n.has_value());
  out.resize(n ? *n : 0);
  return out;
}

// Once a file has not changed for a few seconds its contents are kept in
// memory; every change after that is still seen by the next open.
TEST_F(FileReuse, ContentsKeptInMemoryGiveWayToEveryChange) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    const char* expected;  // contents, or nullptr for a failed open
  };
  const Case cases[] = {
      {"unchanged", [](const fs::path&) {}, "first page"},
      {"rewritten in place, same size", [](const fs::path& p) { WriteFile(p, "other page"); },
       "other page"},
      {"truncated", [](const fs::path& p) { fs::resize_file(p, 5); }, "first"},
      {"replaced by rename",
       [](const fs::path& p) {
         WriteFile(p.string() + ".new", "renamed page");
         fs::rename(p.string() + ".new", p);
       },
       "renamed page"},
      {"deleted", [](const fs::path& p) { fs::remove(p); }, nullptr},
  };
  for (const Case& c : cases) WriteFile(root_ / (std::string(c.name) + ".html"), "first page");
  // Once each has settled, it is read from memory.
  for (const Case& c : cases) {
    const fs::path path = root_ / (std::string(c.name) + ".html");
    ASSERT_NE(test_support::KeptHandle(path.string()), nullptr) << c.name;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = root_ / (std::string(c.name) + ".html");
    for (int i = 0; i < 2; ++i) {
      auto before = File::Open(path.string());
      ASSERT_TRUE(before.has_value());
      ASSERT_EQ(ReadWhole(**before), "first page");
    }
    c.change(path);
    auto after = File::Open(path.string());
    if (c.expected == nullptr) {
      EXPECT_FALSE(after.has_value());
      continue;
    }
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(ReadWhole(**after), c.expected);
  }
}

TEST_F(FileReuse, OnlyRegularFilesAreKeptAndDroppingClosesThem) {
  fs::create_directory(root_ / "folder");
  auto dir = File::Open((root_ / "folder").string());
  ASSERT_TRUE(dir.has_value());
  EXPECT_TRUE((*dir)->Stat()->is_dir);
  int dir_fd = (*dir)->fd();
  dir->reset();
  // The directory's descriptor was closed with its last handle.
  EXPECT_EQ(::fcntl(dir_fd, F_GETFD), -1);

  WriteFile(root_ / "page.html", "page");
  int kept_fd = -1;
  {
    auto page = File::Open((root_ / "page.html").string());
    ASSERT_TRUE(page.has_value());
    kept_fd = (*page)->fd();
  }
  EXPECT_NE(::fcntl(kept_fd, F_GETFD), -1);
  DropReusableFiles();
  EXPECT_EQ(::fcntl(kept_fd, F_GETFD), -1);
}

// A refusal by the sandbox reads as a missing file; one by the permissions
// stays a refusal. Checked in a child process, which the sandbox binds
// alone, run as an ordinary user so that permissions bind it.
TEST_F(FileReuse, SandboxRefusalIsMissingAndPermissionRefusalIsNot) {
  if (::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) < 1) {
    GTEST_SKIP() << "this kernel has no Landlock";
  }
  fs::create_directory(root_ / "assets");
  WriteFile(root_ / "outside.html", "outside");
  WriteFile(root_ / "assets/locked.html", "locked");
  fs::permissions(root_ / "assets/locked.html", fs::perms::none);
  fs::create_symlink(root_ / "outside.html", root_ / "assets/out.html");
  for (const fs::path& p : {root_, root_ / "assets", root_ / "outside.html"}) {
    fs::permissions(p, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  }
  test_support::ChildResult child = test_support::RunInChild([&](int out) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    ::setenv("MAINTENANCE_SANDBOX", "on", 1);
    if (!internal::EnterSandbox({.assets_folder = (root_ / "assets").string()}, 100, out)) {
      ::_exit(3);
    }
    std::string report;
    for (const char* name : {"out.html", "locked.html"}) {
      auto file = File::Open((root_ / "assets" / name).string());
      report += file ? "opened" : file.error().message + " (" + file.error().code.message() + ")";
      report += "\n";
    }
    ssize_t ignored = ::write(out, report.data(), report.size());
    (void)ignored;
  });
  EXPECT_EQ(child.status, 0);
  const std::string assets = (root_ / "assets").string();
  EXPECT_EQ(child.output, "open " + assets + "/out.html: no such file or directory (" +
                              std::strerror(ENOENT) + ")\nopen " + assets +
                              "/locked.html: permission denied (" + std::strerror(EACCES) + ")\n");
}

}  // namespace
}  // namespace web
