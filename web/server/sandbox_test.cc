#include "web/server/sandbox.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/landlock.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <ostream>
#include <string>

#include "base/temp_files.h"
#include "tests/support/assets_tree.h"
#include "tests/support/child_process.h"
#include "web/message/multipart_file.h"
#include "web/server/sandbox_internal.h"

namespace web {
namespace {

namespace fs = std::filesystem;

// The Landlock ABI of the running kernel, 0 without Landlock.
int kernelAbi() {
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

TEST(PlanSandbox, NoticeNamesWhatThisKernelCannotRestrict) {
  const std::pair<int, std::string> cases[] = {
      {0,
       "sandbox: this kernel cannot restrict file access or TCP binds and connects (no Landlock: "
       "function not implemented); continuing without that"},
      {1,
       "sandbox: this kernel cannot restrict file truncation, TCP binds and connects or device "
       "ioctls (Landlock ABI 1); continuing without that"},
      {2,
       "sandbox: this kernel cannot restrict file truncation, TCP binds and connects or device "
       "ioctls (Landlock ABI 2); continuing without that"},
      {3,
       "sandbox: this kernel cannot restrict TCP binds and connects or device ioctls (Landlock "
       "ABI 3); continuing without that"},
      {4,
       "sandbox: this kernel cannot restrict device ioctls (Landlock ABI 4); continuing without "
       "that"},
      {5, ""},
      {7, ""},
  };
  for (const auto& [abi, notice] : cases) {
    EXPECT_EQ(
        internal::PlanSandbox(abi, abi == 0 ? "function not implemented" : "", true, true).notice,
        notice)
        << abi;
  }
}

TEST(PlanSandbox, GrantsOnlyWhatTheModeNeeds) {
  using internal::PlanSandbox;
  const uint64_t kRead = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
  const uint64_t kRefer = 1ULL << 13;

  internal::SandboxPlan serving = PlanSandbox(5, "", false, true);
  EXPECT_EQ(serving.assets_fs, kRead);
  EXPECT_EQ(serving.temp_fs, 0u);
  EXPECT_EQ(serving.handled_net, 3u);  // binds and connects

  // The temporary folder's rights are the temporary files' thread's alone.
  // Unnamed temporary files are opened, never made: the temporary folder
  // gains no names, and nothing is made there through a link.
  internal::SandboxPlan updating = PlanSandbox(5, "", true, true);
  EXPECT_EQ(updating.assets_fs, kRead | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                    LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_DIR |
                                    LANDLOCK_ACCESS_FS_REMOVE_FILE | kRefer);
  EXPECT_EQ(updating.temp_fs,
            LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE | kRefer);
  EXPECT_EQ(PlanSandbox(5, "", true, false).temp_fs,
            updating.temp_fs | LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_REMOVE_FILE);

  // Rights a kernel does not know are neither refused nor granted.
  internal::SandboxPlan first = PlanSandbox(1, "", true, true);
  EXPECT_EQ(first.assets_fs & kRefer, 0u);
  EXPECT_EQ(first.handled_fs & kRefer, 0u);
  EXPECT_EQ(first.handled_net, 0u);
}

TEST(EnterSandbox, RefusesAnUnknownSetting) {
  ::setenv(std::string(kSandboxVariable).c_str(), "maybe", 1);
  Result<void> entered = EnterSandbox({.assets_folder = ".", .update_mode = false});
  ::unsetenv(std::string(kSandboxVariable).c_str());
  ASSERT_FALSE(entered);
  EXPECT_EQ(entered.error().message,
            "MAINTENANCE_SANDBOX must be \"on\" or \"off\", not \"maybe\"");
  // Nothing was applied to this process.
  EXPECT_EQ(::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0), 0);
}

struct ConfinedCase {
  std::string name;
  int max_abi;          // the kernel's ABI is capped here
  int needs_abi;        // the kernel must offer at least this
  std::string setting;  // of MAINTENANCE_SANDBOX
  bool update_mode;
  std::string expected;           // what the child writes: the notice, then one line per probe
  std::string folder = "assets";  // the assets folder given, in the test's folder

  friend void PrintTo(const ConfinedCase& c, std::ostream* os) { *os << c.name; }
};

// A child process enters the sandbox over a temporary assets folder and
// then tries reads, writes, a file of the temporary folder by its name, a
// temporary file opened and moved into the assets folder as uploads do,
// and TCP binds and connects, writing one line for each on the pipe that
// also takes the sandbox's own notice. The sandbox binds the child alone.
class Confined : public testing::TestWithParam<ConfinedCase> {
 protected:
  void SetUp() override {
    tree_.Write("temp/held.txt", "held");
    tree_.Write("assets/page.html", "page");
    tree_.Write("outside.txt", "outside");
    tree_.Link("assets/out.txt", root_ / "outside.txt");
  }

  // Runs the probes in a child; what it wrote, and its exit status.
  std::pair<std::string, int> run(const ConfinedCase& c) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), size), 0);
    EXPECT_EQ(::listen(listener, 4), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size), 0);
    test_support::ChildResult child =
        test_support::RunInChild([&](int out) { probe(c, out, addr); });
    ::close(listener);
    return {child.output, child.status};
  }

  // In the child: enters the sandbox and reports each attempt.
  void probe(const ConfinedCase& c, int out, sockaddr_in listening) {
    ::setenv("TMPDIR", (root_ / "temp").c_str(), 1);
    ::setenv(std::string(kSandboxVariable).c_str(), c.setting.c_str(), 1);
    Result<void> entered = internal::EnterSandbox(
        {.assets_folder = (root_ / c.folder).string(), .update_mode = c.update_mode}, c.max_abi,
        out);
    if (!entered) ::_exit(2);
    auto report = [&](const std::string& what, bool ok) {
      std::string line = what + ": " + (ok ? "ok" : std::strerror(errno)) + "\n";
      ssize_t ignored = ::write(out, line.data(), line.size());
      (void)ignored;
    };
    auto opens = [](const fs::path& path, int flags) {
      int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
      return fd >= 0;
    };
    report("no_new_privs", ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1);
    report("read inside", opens(root_ / "assets/page.html", O_RDONLY));
    report("read through a link", opens(root_ / "assets/out.txt", O_RDONLY));
    report("read outside", opens(root_ / "outside.txt", O_RDONLY));
    report("write inside", opens(root_ / "assets/new.html", O_WRONLY | O_CREAT | O_EXCL));
    report("write outside", opens(root_ / "new.html", O_WRONLY | O_CREAT | O_EXCL));
    // Only the temporary files' thread reaches the temporary folder: this
    // thread neither reads nor writes a file there by its name, yet uses a
    // temporary file through the descriptor it is given.
    report("read in temp", opens(root_ / "temp/held.txt", O_RDONLY));
    report("write in temp", opens(root_ / "temp/held.txt", O_WRONLY));
    Result<int> temp = OpenTempFile();
    if (!temp) errno = temp.error().code.value();
    char back[5] = {};
    report("temp file", temp && ::write(*temp, "moved", 5) == 5 &&
                            ::pread(*temp, back, sizeof back, 0) == 5 &&
                            std::string_view(back, 5) == "moved");
    report("move from temp",
           temp && LinkUnnamedFile(*temp, (root_ / "assets/moved.html").string()) == 0);
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    report("connect",
           ::connect(client, reinterpret_cast<sockaddr*>(&listening), sizeof listening) == 0);
    int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    report("bind", ::bind(other, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0);
  }

  test_support::AssetsTree tree_;
  const fs::path& root_ = tree_.path();
};

TEST_P(Confined, AppliesWhatTheKernelOffersAndSaysOnceWhatNot) {
  const ConfinedCase& c = GetParam();
  if (kernelAbi() < c.needs_abi) {
    GTEST_SKIP() << "this kernel offers Landlock ABI " << kernelAbi() << ", the case needs "
                 << c.needs_abi;
  }
  auto [output, status] = run(c);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(output, c.expected);
  // Nothing was made outside the assets folder.
  EXPECT_FALSE(fs::exists(root_ / "new.html") && c.setting != "off");
}

constexpr char kDenied[] = "Permission denied";

std::string lines(std::initializer_list<std::pair<const char*, const char*>> probes) {
  std::string text;
  for (const auto& [what, result] : probes) text.append(what).append(": ").append(result) += '\n';
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Abi, Confined,
    testing::Values(
        ConfinedCase{"ServingWithAbi3", 3, 3, "", false,
                     "sandbox: this kernel cannot restrict TCP binds and connects or device "
                     "ioctls (Landlock ABI 3); continuing without that\n" +
                         lines({{"no_new_privs", "ok"},
                                {"read inside", "ok"},
                                {"read through a link", kDenied},
                                {"read outside", kDenied},
                                {"write inside", kDenied},
                                {"write outside", kDenied},
                                {"read in temp", kDenied},
                                {"write in temp", kDenied},
                                {"temp file", kDenied},
                                {"move from temp", kDenied},
                                {"connect", "ok"},
                                {"bind", "ok"}})},
        ConfinedCase{"ServingWithAbi4", 4, 4, "on", false,
                     "sandbox: this kernel cannot restrict device ioctls (Landlock ABI 4); "
                     "continuing without that\n" +
                         lines({{"no_new_privs", "ok"},
                                {"read inside", "ok"},
                                {"read through a link", kDenied},
                                {"read outside", kDenied},
                                {"write inside", kDenied},
                                {"write outside", kDenied},
                                {"read in temp", kDenied},
                                {"write in temp", kDenied},
                                {"temp file", kDenied},
                                {"move from temp", kDenied},
                                {"connect", kDenied},
                                {"bind", kDenied}})},
        // Without the right to move files between folders (ABI 2), the
        // kernel refuses every move as if across file systems, so that
        // uploads fall back to a copy.
        ConfinedCase{"UpdatingWithAbi1", 1, 1, "", true,
                     "sandbox: this kernel cannot restrict file truncation, TCP binds and "
                     "connects or device ioctls (Landlock ABI 1); continuing without that\n" +
                         lines({{"no_new_privs", "ok"},
                                {"read inside", "ok"},
                                {"read through a link", kDenied},
                                {"read outside", kDenied},
                                {"write inside", "ok"},
                                {"write outside", kDenied},
                                {"read in temp", kDenied},
                                {"write in temp", kDenied},
                                {"temp file", "ok"},
                                {"move from temp", "Invalid cross-device link"},
                                {"connect", "ok"},
                                {"bind", "ok"}})},
        ConfinedCase{"UpdatingWithEverything", std::numeric_limits<int>::max(), 5, "", true,
                     lines({{"no_new_privs", "ok"},
                            {"read inside", "ok"},
                            {"read through a link", kDenied},
                            {"read outside", kDenied},
                            {"write inside", "ok"},
                            {"write outside", kDenied},
                            {"read in temp", kDenied},
                            {"write in temp", kDenied},
                            {"temp file", "ok"},
                            {"move from temp", "ok"},
                            {"connect", kDenied},
                            {"bind", kDenied}})},
        // An assets folder gone before the sandbox holds it: nothing is readable.
        ConfinedCase{"AssetsFolderGoneAtStart", std::numeric_limits<int>::max(), 5, "", false,
                     lines({{"no_new_privs", "ok"},
                            {"read inside", kDenied},
                            {"read through a link", kDenied},
                            {"read outside", kDenied},
                            {"write inside", kDenied},
                            {"write outside", kDenied},
                            {"read in temp", kDenied},
                            {"write in temp", kDenied},
                            {"temp file", kDenied},
                            {"move from temp", kDenied},
                            {"connect", kDenied},
                            {"bind", kDenied}}),
                     "gone"},
        // Turned off, only no_new_privs remains.
        ConfinedCase{"Off", std::numeric_limits<int>::max(), 0, "off", false,
                     "sandbox: turned off by MAINTENANCE_SANDBOX=off; links leading out of the "
                     "assets folder are followed\n" +
                         lines({{"no_new_privs", "ok"},
                                {"read inside", "ok"},
                                {"read through a link", "ok"},
                                {"read outside", "ok"},
                                {"write inside", "ok"},
                                {"write outside", "ok"},
                                {"read in temp", "ok"},
                                {"write in temp", "ok"},
                                {"temp file", "ok"},
                                {"move from temp", "ok"},
                                {"connect", "ok"},
                                {"bind", "ok"}})}),
    [](const testing::TestParamInfo<ConfinedCase>& p) { return p.param.name; });

}  // namespace
}  // namespace web
