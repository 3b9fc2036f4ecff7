// Stopping the running program with signals: what clients in flight, idle
// clients and new clients see, what is left on disk, and the exit status.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kToken = "stop-token";
constexpr std::string_view kDone = "Upload successfully completed.";

// `size` bytes that differ from position to position, so that a byte lost,
// doubled or moved shows.
std::string Pattern(size_t size) {
  std::string out(size, '\0');
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x);
  }
  return out;
}

// True once connecting to `port` is refused, tried until `timeout` passes.
bool RefusedWithin(int port, std::chrono::milliseconds timeout) {
  for (auto deadline = Clock::now() + timeout; Clock::now() < deadline;) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int error = errno;
    ::close(fd);
    if (connected != 0 && error == ECONNREFUSED) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A page upload whose body is held in memory no more: over the form's
// 32 MiB budget, so the server spills it to a temporary file.
std::string LargeUpload(const std::string& page) {
  return UploadRequest("/shop.example/index", kToken, page);
}

// Everything in flight when SIGTERM arrives is finished: a large download
// the client has barely begun to read, an upload whose last MiB is still
// to come. Idle connections, and one whose request head is half sent, are
// closed at once and new ones refused; the process then exits with status 0.
TEST(Stop, RequestsInFlightFinishAndTheProcessExitsCleanly) {
  AssetsTree assets;
  assets.Write("shop.example/index.html", "old page");
  const std::string download_bytes = Pattern(size_t{64} << 20);
  assets.Write("standard/src/big.bin", download_bytes);
  TempDir temp;
  auto server = Server::Start(assets.str(), {"-u", "-t", std::string(kToken)},
                              StartOptions{.environment = {{"TMPDIR", temp.path().string()}}});
  ASSERT_NE(server, nullptr);

  Connection idle(server->port());
  idle.Send(Get("/"));
  ASSERT_EQ(idle.Read().body, "standard index\n");

  Connection download(server->port());
  download.Send(Get("/src/big.bin"));
  ASSERT_TRUE(download.HasData(5s));

  const std::string page = "<html>" + Pattern(size_t{40} << 20);
  const std::string upload_request = LargeUpload(page);
  const size_t held_back = 1 << 20;
  Connection upload(server->port());
  upload.Send(std::string_view(upload_request).substr(0, upload_request.size() - held_back));

  Connection half_head(server->port());
  half_head.Send("GET /maintenance HTTP/1.1\r\nHo");
  // The server waits for the rest of the upload's body and of the head.
  ASSERT_TRUE(TakenUp(upload, server->port())) << "the upload's body was not read";
  ASSERT_TRUE(TakenUp(half_head, server->port())) << "the half head was not read";

  const auto signalled = Clock::now();
  ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
  EXPECT_TRUE(RefusedWithin(server->port(), 5s)) << "still accepting after SIGTERM";
  EXPECT_TRUE(idle.Closed(5s)) << "the idle keep-alive connection stayed open";
  EXPECT_TRUE(half_head.Closed(5s)) << "the half-sent request head held its connection";
  EXPECT_EQ(server->WaitExit(300ms), -1) << "exited with requests in flight";

  upload.Send(std::string_view(upload_request).substr(upload_request.size() - held_back));
  Response stored = upload.Read(false, 30s);
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.body, kDone);
  EXPECT_EQ(stored.Header("Connection"), "close");
  EXPECT_TRUE(upload.Closed());
  // As clients do once they have read to the end: the stop waits for it.
  upload.Close();

  Response downloaded = download.Read(false, 60s);
  EXPECT_EQ(downloaded.status, 200);
  EXPECT_EQ(downloaded.body.size(), download_bytes.size());
  EXPECT_TRUE(downloaded.body == download_bytes) << "the download differs from the file";
  EXPECT_TRUE(download.Closed());
  download.Close();
  const auto last_reply = Clock::now();

  EXPECT_EQ(server->WaitExit(10s), 0) << server->Stderr();
  const auto exited = Clock::now();
  std::printf(
      "download of %zu bytes complete, upload of %zu bytes stored; exit %.3f s after "
      "SIGTERM, %.3f s after the last reply\n",
      downloaded.body.size(), page.size(), Seconds(exited - signalled),
      Seconds(exited - last_reply));

  EXPECT_TRUE(assets.Read("shop.example/index.html") == page);
  EXPECT_EQ(ListTree(assets.path() / "shop.example"), std::vector<std::string>{"index.html"});
  EXPECT_EQ(ListTree(temp.path()), std::vector<std::string>{});
}

// Ways to end a stop at once: a second SIGTERM or SIGINT, or SIGQUIT alone.
struct AtOnceCase {
  std::string name;
  std::vector<int> signals;
};

class StopAtOnce : public ::testing::TestWithParam<AtOnceCase> {};

// Requests in flight are cut as if their clients had left: the upload
// stores nothing and leaves no temporary file, and the process exits with
// status 0 without waiting for the grace period.
TEST_P(StopAtOnce, CutsRequestsInFlightAndLeavesNothing) {
  AssetsTree assets;
  assets.Write("shop.example/index.html", "old page");
  assets.Write("standard/src/big.bin", Pattern(size_t{32} << 20));
  TempDir temp;
  auto server = Server::Start(assets.str(), {"-u", "-t", std::string(kToken)},
                              StartOptions{.environment = {{"TMPDIR", temp.path().string()}}});
  ASSERT_NE(server, nullptr);
  const std::vector<std::string> before = ListTree(assets.path());

  Connection download(server->port());
  download.Send(Get("/src/big.bin"));
  ASSERT_TRUE(download.HasData(5s));
  const std::string upload_request = LargeUpload("<html>" + std::string(size_t{40} << 20, 'x'));
  Connection upload(server->port());
  upload.Send(std::string_view(upload_request).substr(0, upload_request.size() - (1 << 20)));
  // The server waits for the rest of the body, what it has read so far spilled to a file.
  ASSERT_TRUE(TakenUp(upload, server->port())) << "the upload's body was not read";

  const std::vector<int>& signals = GetParam().signals;
  for (size_t i = 0; i + 1 < signals.size(); ++i) {
    ASSERT_EQ(::kill(server->pid(), signals[i]), 0);
    EXPECT_EQ(server->WaitExit(300ms), -1) << "the first signal did not wait for requests";
  }
  const auto last_signal = Clock::now();
  ASSERT_EQ(::kill(server->pid(), signals.back()), 0);
  EXPECT_EQ(server->WaitExit(10s), 0) << server->Stderr();
  const auto elapsed = Clock::now() - last_signal;
  // The grace period is 30 s; closing at once takes a moment.
  EXPECT_LT(elapsed, 5s);
  std::printf("%s: exit %.3f s after the last signal\n", GetParam().name.c_str(), Seconds(elapsed));

  EXPECT_TRUE(upload.Closed());
  EXPECT_TRUE(download.Closed());
  EXPECT_EQ(assets.Read("shop.example/index.html"), "old page");
  EXPECT_EQ(ListTree(assets.path()), before);
  EXPECT_EQ(ListTree(temp.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Signals, StopAtOnce,
                         ::testing::Values(AtOnceCase{"TermTwice", {SIGTERM, SIGTERM}},
                                           AtOnceCase{"InterruptThenTerm", {SIGINT, SIGTERM}},
                                           AtOnceCase{"Quit", {SIGQUIT}}),
                         [](const auto& p) { return p.param.name; });

// A folder of its own under /dev/shm, removed with what it holds when the
// object goes; empty path() when there is no /dev/shm.
class ShmFolder {
 public:
  ShmFolder() {
    std::string pattern = "/dev/shm/maintenance-test-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ShmFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The file system `path` is on.
long FileSystemOf(const std::filesystem::path& path) {
  struct statfs fs {};
  return ::statfs(path.c_str(), &fs) == 0 ? static_cast<long>(fs.f_type) : -1;
}

// A stop at once that lands while a large upload is copied from the
// temporary folder into the assets folder, or synced there: the page is
// not put in place, and neither a temporary page nor the upload's file is
// left behind.
TEST(StopAtOnce, DuringAnUploadsFinalCopyStoresNothing) {
  AssetsTree assets;
  assets.Write("shop.example/index.html", "old page");
  ShmFolder temp;
  if (temp.path().empty() || FileSystemOf(temp.path()) == FileSystemOf(assets.path())) {
    GTEST_SKIP() << "no temporary folder on another file system than the assets'";
  }
  auto server = Server::Start(assets.str(), {"-u", "-t", std::string(kToken)},
                              StartOptions{.environment = {{"TMPDIR", temp.path().string()}}});
  ASSERT_NE(server, nullptr);

  // Large enough that copying it takes a while on any disk.
  const std::string upload_request = LargeUpload("<html>" + Pattern(size_t{256} << 20));
  Connection upload(server->port());
  upload.Send(upload_request);
  // The copy begins with the temporary page beside the old one.
  const std::filesystem::path host = assets.path() / "shop.example";
  bool copying = false;
  for (auto deadline = Clock::now() + 30s; !copying && Clock::now() < deadline;) {
    for (const auto& entry : std::filesystem::directory_iterator(host)) {
      if (entry.path().filename().string().starts_with(".index.html.upload-")) copying = true;
    }
    if (!copying) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(copying) << "the upload's copy never began";
  ASSERT_EQ(::kill(server->pid(), SIGQUIT), 0);
  EXPECT_EQ(server->WaitExit(30s), 0) << server->Stderr();

  // Compared without printing: a page stored would be 256 MiB.
  EXPECT_TRUE(assets.Read("shop.example/index.html") == "old page") << "the cut upload was stored";
  EXPECT_EQ(ListTree(host), std::vector<std::string>{"index.html"});
  EXPECT_EQ(ListTree(temp.path()), std::vector<std::string>{});
}

class StopWhenIdle : public ::testing::TestWithParam<int> {};

// With nothing in flight every stop signal ends the process at once, with
// status 0. SIGHUP, sent first, changes nothing.
TEST_P(StopWhenIdle, ClosesKeepAliveConnectionsAndExitsZero) {
  AssetsTree assets;
  auto server = Server::Start(assets.str());
  ASSERT_NE(server, nullptr);
  Connection idle(server->port());
  idle.Send(Get("/"));
  ASSERT_EQ(idle.Read().body, "standard index\n");

  ASSERT_EQ(::kill(server->pid(), SIGHUP), 0);
  EXPECT_EQ(server->WaitExit(200ms), -1) << "SIGHUP ended the process";
  idle.Send(Get("/404"));
  EXPECT_EQ(idle.Read().body, "standard 404\n");

  const auto signalled = Clock::now();
  ASSERT_EQ(::kill(server->pid(), GetParam()), 0);
  EXPECT_TRUE(idle.Closed(5s));
  EXPECT_EQ(server->WaitExit(5s), 0) << server->Stderr();
  EXPECT_LT(Clock::now() - signalled, 2s);
  EXPECT_TRUE(RefusedWithin(server->port(), 1s));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopWhenIdle, ::testing::Values(SIGTERM, SIGINT, SIGQUIT),
                         [](const auto& p) {
                           switch (p.param) {
                             case SIGTERM:
                               return std::string("Term");
                             case SIGINT:
                               return std::string("Interrupt");
                             default:
                               return std::string("Quit");
                           }
                         });

}  // namespace
}  // namespace e2e
