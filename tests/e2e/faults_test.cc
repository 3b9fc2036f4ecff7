// Faults around the running program: clients that go away or crawl, many
// idle connections, running out of descriptors, the assets folder vanishing.
// Each test checks what a client sees and what the process holds afterwards.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kNoPage =
    "Error: no page to serve for this request. Please check that the page exists in the host "
    "folder or in the standard folder.";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The server keeps the descriptors of files it served lately for reuse, so
// leaks of connections are looked for among its sockets.
constexpr std::string_view kSockets = "socket:";

// Waits until `pid` holds `expected` descriptors (of `target`, as
// OpenDescriptors counts them); the last count seen.
int WaitForDescriptors(pid_t pid, int expected, std::string_view target = "") {
  auto deadline = Clock::now() + 10s;
  int count = OpenDescriptors(pid, target);
  while (count != expected && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    count = OpenDescriptors(pid, target);
  }
  return count;
}

// The descriptor count of `pid` (of `target`) once it has stayed the same for
// 300 ms, so that connections the test has just closed are gone on the server too.
int SettledDescriptors(pid_t pid, std::string_view target = "") {
  auto deadline = Clock::now() + 10s;
  int count = OpenDescriptors(pid, target);
  auto stable_since = Clock::now();
  while (Clock::now() - stable_since < 300ms && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    int now = OpenDescriptors(pid, target);
    if (now != count) stable_since = Clock::now();
    count = now;
  }
  return count;
}

// A file of `size` bytes that reads as zeros, made without writing them.
void MakeSparseFile(const fs::path& path, off_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

TEST(ClientGoesAway, InTheMiddleOfALargeReply) {
  AssetsTree assets;
  assets.Write("standard/src/.keep", "");
  MakeSparseFile(assets.path() / "standard/src/big.bin", 256 << 20);
  auto server = Server::Start(assets.str());
  ASSERT_NE(server, nullptr);
  const std::string big = (assets.path() / "standard/src/big.bin").string();
  const int baseline = SettledDescriptors(server->pid(), kSockets);

  for (int i = 0; i < 20; ++i) {
    Connection c(server->port());
    c.Send(Get("/src/big.bin"));
    ASSERT_TRUE(c.HasData(5s)) << i;
    // Closing with the reply mostly unread resets the connection mid-send.
  }
  EXPECT_EQ(WaitForDescriptors(server->pid(), baseline, kSockets), baseline);
  // The file is open at most once per server thread, kept for the next request.
  EXPECT_LE(OpenDescriptors(server->pid(), big),
            static_cast<int>(std::thread::hardware_concurrency()));
  // A client that stops reading and leaves later ends the reply the same way.
  {
    Connection stalled(server->port());
    stalled.Send(Get("/src/big.bin"));
    ASSERT_TRUE(stalled.HasData(5s));
    ASSERT_TRUE(ReplyStalled(stalled, server->port())) << "the reply never waited for the client";
    EXPECT_EQ(OpenDescriptors(server->pid(), kSockets), baseline + 1);
    EXPECT_GE(OpenDescriptors(server->pid(), big), 1);
  }
  EXPECT_EQ(WaitForDescriptors(server->pid(), baseline, kSockets), baseline);
  Response page = Exchange(server->port(), Get("/"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "standard index\n");
  EXPECT_EQ(server->WaitExit(0ms), -1);
}

constexpr std::string_view kToken = "fault-token";

// An assets folder on a file system of its own, 4 MiB in size, mounted in a
// mount namespace private to this test process (and the server it starts),
// so that nothing outside sees it and it goes when the process ends.
class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "no private mount namespace: " << std::strerror(errno);
    }
    folder_ = root_.path() / "assets";
    fs::create_directory(folder_);
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=4m") != 0) {
      GTEST_SKIP() << "cannot mount a small file system: " << std::strerror(errno);
    }
    mounted_ = true;
    fs::create_directory(folder_ / "standard");
    for (const char* page : {"index", "404", "500", "502", "maintenance"}) {
      std::ofstream(folder_ / "standard" / (std::string(page) + ".html")) << page;
    }
  }
  void TearDown() override {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }

  TempDir root_;
  fs::path folder_;
  bool mounted_ = false;
};

TEST_F(FullDisk, UploadFailsAndLeavesTheOldPageAndNoTemporaryFile) {
  fs::create_directories(folder_ / "shop.example");
  std::ofstream(folder_ / "shop.example/index.html") << "old page";
  auto server = Server::Start(folder_.string(), {"-u", "-t", std::string(kToken)});
  ASSERT_NE(server, nullptr);
  const std::vector<std::string> before = ListTree(folder_);

  const std::string big = "<!DOCTYPE html>" + std::string(6 << 20, 'x');
  Response full = Exchange(server->port(), UploadRequest("/shop.example/index", kToken, big));
  EXPECT_EQ(full.status, 500);
  EXPECT_EQ(full.body, "write " + (folder_ / "shop.example/index.html").string() +
                           ": no space left on device\n");
  EXPECT_EQ(ListTree(folder_), before);
  EXPECT_EQ(Exchange(server->port(), Get("/", "shop.example")).body, "old page");

  // The space the failed upload took is free again.
  Response small =
      Exchange(server->port(), UploadRequest("/shop.example/index", kToken, "<html>new"));
  EXPECT_EQ(small.body, "Upload successfully completed.");
  EXPECT_EQ(Exchange(server->port(), Get("/", "shop.example")).body, "<html>new");
}

// The form's spill file for a page over 32 MiB cannot be written because the
// temporary folder is full: the server's failure, a 500 with the write error.
TEST_F(FullDisk, FullTemporaryFolderGivesAServerError) {
  fs::create_directories(folder_ / "shop.example");
  std::ofstream(folder_ / "shop.example/index.html") << "old page";
  fs::create_directory(folder_ / "tmp");
  auto server =
      Server::Start(folder_.string(), {"-u", "-t", std::string(kToken)},
                    StartOptions{.environment = {{"TMPDIR", (folder_ / "tmp").string()}}});
  ASSERT_NE(server, nullptr);
  const std::vector<std::string> before = ListTree(folder_);

  const std::string big = "<!DOCTYPE html>" + std::string(size_t{33} << 20, 'x');
  Response full = Exchange(server->port(), UploadRequest("/shop.example/index", kToken, big));
  EXPECT_EQ(full.status, 500);
  EXPECT_EQ(full.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(full.body, "write page.html: no space left on device\n");
  EXPECT_EQ(ListTree(folder_), before);
  EXPECT_EQ(Exchange(server->port(), Get("/", "shop.example")).body, "old page");
}

// TMPDIR names no folder that can hold a file, for root too (a path below a
// regular file): a page over the form's 32 MiB budget gets a 500 naming the
// folder, while form errors of the client's making stay 400.
TEST(TemporaryFolderUnusable, LargeUploadGivesAServerError) {
  AssetsTree assets;
  assets.Write("shop.example/index.html", "old page");
  TempDir temp;
  std::ofstream(temp.path() / "file") << "a regular file";
  const std::string tmpdir = (temp.path() / "file/tmp").string();
  auto server = Server::Start(assets.str(), {"-u", "-t", std::string(kToken)},
                              StartOptions{.environment = {{"TMPDIR", tmpdir}}});
  ASSERT_NE(server, nullptr);
  const std::vector<std::string> before = ListTree(assets.path());

  const std::string big = "<html>" + std::string((size_t{32} << 20) + 1, 'x');
  Response large = Exchange(server->port(), UploadRequest("/shop.example/index", kToken, big));
  EXPECT_EQ(large.status, 500);
  EXPECT_EQ(large.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(large.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(large.body, "open " + tmpdir + ": not a directory\n");
  EXPECT_EQ(ListTree(assets.path()), before);
  EXPECT_EQ(assets.Read("shop.example/index.html"), "old page");

  // A page within the budget never needs the folder.
  Response small =
      Exchange(server->port(), UploadRequest("/shop.example/index", kToken, "<html>new"));
  EXPECT_EQ(small.body, "Upload successfully completed.");
  // A body that is no form is still the client's fault.
  Response not_form = Exchange(server->port(),
                               "POST /shop.example/index HTTP/1.1\r\nHost: upload.test\r\n"
                               "Authorization: Bearer " +
                                   std::string(kToken) +
                                   "\r\nContent-Type: text/plain\r\nContent-Length: 1\r\n\r\nx");
  EXPECT_EQ(not_form.status, 400);
  EXPECT_EQ(not_form.body, "request Content-Type isn't multipart/form-data\n");
}

// A client that leaves while sending an upload: the form is never complete,
// so nothing is stored, and the buffer or temporary file it filled goes.
TEST(ClientGoesAway, InTheMiddleOfAnUploadBody) {
  AssetsTree assets;
  assets.Write("shop.example/index.html", "old page");
  TempDir temp;  // where the server keeps form files too large for memory
  auto server = Server::Start(assets.str(), {"-u", "-t", std::string(kToken)},
                              StartOptions{.environment = {{"TMPDIR", temp.path().string()}}});
  ASSERT_NE(server, nullptr);
  const int baseline = SettledDescriptors(server->pid());
  const std::vector<std::string> before = ListTree(assets.path());

  // Within the form's memory budget, and beyond it.
  for (size_t size : {size_t{2} << 20, size_t{40} << 20}) {
    std::string request =
        UploadRequest("/shop.example/index", kToken, "<html>" + std::string(size, 'x'));
    Connection c(server->port());
    c.Send(std::string_view(request).substr(0, request.size() - (1 << 20)));
    // The server has taken what was sent and waits for the rest.
    ASSERT_TRUE(TakenUp(c, server->port())) << size;
    c.Close();
    EXPECT_EQ(WaitForDescriptors(server->pid(), baseline), baseline) << size;
  }
  EXPECT_EQ(ListTree(assets.path()), before);
  EXPECT_EQ(ListTree(temp.path()), std::vector<std::string>{});
  EXPECT_EQ(assets.Read("shop.example/index.html"), "old page");
  Response ok = Exchange(server->port(), UploadRequest("/shop.example/index", kToken, "<html>"));
  EXPECT_EQ(ok.body, "Upload successfully completed.");
}

// Removing the assets folder, or putting a file in its place, while the
// service runs: a request with a Host ends the process with the plain log
// line; a request without one only looks in the (gone) standard folder.
struct GoneCase {
  std::string name;
  bool replace_with_file;
  std::string reason;
};

class AssetsFolderGone : public ::testing::TestWithParam<GoneCase> {};

TEST_P(AssetsFolderGone, HostlessRequestGetsNotFoundAndHostEndsTheProcess) {
  TempDir root;
  const fs::path folder = root.path() / "assets";
  fs::create_directories(folder / "standard");
  for (const char* page : {"index", "404", "500", "502", "maintenance"}) {
    std::ofstream(folder / "standard" / (std::string(page) + ".html")) << page;
  }
  auto server = Server::Start(folder.string());
  ASSERT_NE(server, nullptr);
  Connection kept(server->port());
  kept.Send(Get("/", "example.test"));
  ASSERT_EQ(kept.Read().body, "index");

  fs::remove_all(folder);
  if (GetParam().replace_with_file) std::ofstream(folder) << "not a folder";

  Response hostless = Exchange(server->port(), "GET /maintenance HTTP/1.0\r\n\r\n");
  EXPECT_EQ(hostless.status, 404);
  EXPECT_EQ(hostless.body, kNoPage);
  EXPECT_EQ(server->WaitExit(0ms), -1);

  kept.Send(Get("/", "example.test"));
  EXPECT_EQ(kept.ReadAll(5s), "");
  EXPECT_EQ(server->WaitExit(), 1);
  EXPECT_THAT(server->Stderr(), ::testing::MatchesRegex(
                                    "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} open " +
                                    folder.string() + ": " + GetParam().reason + "\n"));
}

INSTANTIATE_TEST_SUITE_P(Cases, AssetsFolderGone,
                         ::testing::Values(GoneCase{"Removed", false, "no such file or directory"},
                                           GoneCase{"ReplacedByAFile", true, "not a directory"}),
                         [](const auto& p) { return p.param.name; });

TEST(OutOfDescriptors, LetsTheLongestWaitingGoAndAnswersTheNewest) {
#ifdef MAINTENANCE_SANITIZE_UNDEFINED
  GTEST_SKIP() << "the undefined-behaviour sanitizer needs free descriptors";
#endif
  // Enough for the event loops' own descriptors on a machine of many cores.
  constexpr rlim_t kLimit = 128;
  AssetsTree assets;
  auto server =
      Server::Start(assets.str(), {}, StartOptions{.max_open_files = kLimit, .environment = {}});
  ASSERT_NE(server, nullptr);

  // More connections than the process can hold, none with a request: the
  // first ones are let go as the later ones come.
  std::vector<std::unique_ptr<Connection>> connections;
  for (rlim_t i = 0; i < kLimit + 16; ++i) {
    connections.push_back(std::make_unique<Connection>(server->port()));
    ASSERT_TRUE(connections.back()->ok()) << i;
  }
  EXPECT_TRUE(connections.front()->Closed(5s)) << "the longest waiting connection stayed open";
  EXPECT_LT(OpenDescriptors(server->pid()), static_cast<int>(kLimit));

  // The newest is answered, also for a Host without a folder, whose check
  // must not end the process.
  Connection& last = *connections.back();
  for (const char* host : {"example.test", "no-folder.example"}) {
    last.Send(Get("/", host));
    Response answered = last.Read(false, 5s);
    EXPECT_EQ(answered.status, 200) << host;
    EXPECT_EQ(answered.body, "standard index\n") << host;
  }
  // So is one that comes after them all.
  Connection fresh(server->port());
  fresh.Send(Get("/"));
  EXPECT_EQ(fresh.Read(false, 5s).body, "standard index\n");
  EXPECT_EQ(server->WaitExit(0ms), -1);
}

TEST(ManyClients, IdleKeepAliveConnectionsCostLittleAndAreReleased) {
  constexpr int kIdle = 10000;
  ASSERT_GE(RaiseOpenFileLimit(), static_cast<rlim_t>(kIdle + 100))
      << "the descriptor limit is too low for this test";
  AssetsTree assets;
  auto server = Server::Start(assets.str());
  ASSERT_NE(server, nullptr);
  const pid_t pid = server->pid();
  // Warm up the threads and the allocator with a few requests.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Exchange(server->port(), Get("/")).status, 200);
  const int fds_before = SettledDescriptors(pid, kSockets);
  const long rss_before = ResidentKiB(pid);

  // Two waves: the second must reuse what the first left, not add to it. The
  // allocator keeps what it freed in pieces, so from wave to wave resident
  // memory moves by a few MiB either way; a leak of a few hundred bytes per
  // connection would add more.
  std::vector<long> rss_after;
  for (int round = 0; round < 2; ++round) {
    std::vector<std::unique_ptr<Connection>> idle;
    idle.reserve(kIdle);
    for (int i = 0; i < kIdle; ++i) {
      idle.push_back(std::make_unique<Connection>(server->port()));
      ASSERT_TRUE(idle.back()->ok()) << i;
      idle.back()->Send(Get("/404"));
    }
    for (int i = 0; i < kIdle; ++i) ASSERT_EQ(idle[i]->Read().body, "standard 404\n") << i;
    EXPECT_EQ(OpenDescriptors(pid, kSockets), fds_before + kIdle);
    const long rss_idle = ResidentKiB(pid);
    // Other clients are still served while all of them wait.
    auto start = Clock::now();
    EXPECT_EQ(Exchange(server->port(), Get("/maintenance")).body, "standard maintenance\n");
    EXPECT_LT(Clock::now() - start, 1s);
    idle.clear();
    EXPECT_EQ(WaitForDescriptors(pid, fds_before, kSockets), fds_before) << "round " << round;
    rss_after.push_back(ResidentKiB(pid));
    std::printf("round %d: RSS %ld KiB before, %ld KiB with %d idle, %ld KiB after\n", round,
                rss_before, rss_idle, kIdle, rss_after.back());
    if (kSanitized) continue;  // the sanitizers' allocators hold freed memory back on purpose
    // An idle connection holds no buffer and no coroutine, only its socket
    // and a wait for its next request: a few hundred bytes.
    EXPECT_LT((rss_idle - rss_before) * 1024 / kIdle, 1024) << "bytes per idle connection";
    EXPECT_LE(rss_after.back(), rss_idle + 512);
  }
  if (!kSanitized) {
    EXPECT_LE(rss_after[1], rss_after[0] + 8192);
  }
}

TEST(ManyClients, SlowClientsDoNotHoldUpOthers) {
  AssetsTree assets;
  auto server = Server::Start(assets.str());
  ASSERT_NE(server, nullptr);
  const int fds_before = SettledDescriptors(server->pid(), kSockets);
  constexpr int kSlow = 50;
  const std::string request = Get("/502");
  std::vector<std::unique_ptr<Connection>> slow;
  for (int i = 0; i < kSlow; ++i) slow.push_back(std::make_unique<Connection>(server->port()));
  for (size_t byte = 0; byte < request.size(); ++byte) {
    for (auto& c : slow) c->Send(request.substr(byte, 1));
    // Meanwhile a client with a whole request is answered at once.
    if (byte % 8 == 0) {
      auto start = Clock::now();
      EXPECT_EQ(Exchange(server->port(), Get("/500")).body, "standard 500\n");
      EXPECT_LT(Clock::now() - start, 1s);
    }
    std::this_thread::sleep_for(5ms);
  }
  for (auto& c : slow) EXPECT_EQ(c->Read().body, "standard 502\n");
  slow.clear();
  EXPECT_EQ(WaitForDescriptors(server->pid(), fds_before, kSockets), fds_before);
}

}  // namespace
}  // namespace e2e
