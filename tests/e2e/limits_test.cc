// The running program against clients that start requests and do not
// finish them, with its default limits: the memory and descriptors they may
// take, a stop while one waits, a file replaced under a kept descriptor,
// and a chunked body of little data in long lines.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/support/flood_client.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 400 clients each send 900 KiB of a request head and then nothing: 350 MiB
// if it were all kept. The server holds a bounded share of it, serves
// others meanwhile, and gives the memory back when they leave.
TEST(UnfinishedHeads, HoldBoundedMemoryAndLeaveRoomForOthers) {
  if (kSanitized) GTEST_SKIP() << "memory is not measured under the sanitizers";
  constexpr int kClients = 400;
  ASSERT_GE(RaiseOpenFileLimit(), static_cast<rlim_t>(kClients + 100));
  AssetsTree assets;
  auto server = Server::Start(assets.str());
  ASSERT_NE(server, nullptr);
  const pid_t pid = server->pid();
  const long idle = WarmedIdleKiB(*server);
  ASSERT_GT(idle, 0);

  // Fields of 50 KiB, each within what one field may hold.
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 18; ++i) {
    head += "X-Pad-" + std::to_string(i) + ": " + std::string(50 << 10, 'p') + "\r\n";
  }
  Crowd clients(server->port(), kClients);
  const int taken = clients.SendAll(head, 20s);
  // What was sent may still sit in the sockets: the most the server holds
  // while it reads them, and while it serves others.
  long holding = ResidentKiB(pid);
  for (auto until = Clock::now() + 2s; Clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    holding = std::max(holding, ResidentKiB(pid));
  }
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    EXPECT_TRUE(AnsweredWithin(server->port(), 5s)) << i;
    EXPECT_LT(Clock::now() - start, 1s) << i;
    holding = std::max(holding, ResidentKiB(pid));
  }
  EXPECT_LT(holding - idle, 160 << 10) << "KiB more than idle while the heads wait";

  clients.Close();
  // The server first reads what the clients left in its sockets, then lets
  // it all go: the figure is taken once it has settled, or after 5 s.
  long after = ResidentKiB(pid);
  for (auto deadline = Clock::now() + 5s; after - idle > (8 << 10) && Clock::now() < deadline;) {
    std::this_thread::sleep_for(100ms);
    after = ResidentKiB(pid);
  }
  EXPECT_LE(after - idle, 64 << 10) << "KiB more than idle 5 s after the clients left";
  std::printf("%d of %d heads sent whole; RSS %ld KiB idle, %ld KiB holding, %ld KiB after\n",
              taken, kClients, idle, holding, after);
  EXPECT_EQ(server->WaitExit(0ms), -1);
}

// With 256 descriptors, 150 clients between requests and 150 with an
// unfinished head are more than the process can hold: some make room, and
// every fresh client is served.
TEST(UnfinishedHeads, AndIdleClientsLeaveRoomForFreshOnes) {
#ifdef MAINTENANCE_SANITIZE_UNDEFINED
  GTEST_SKIP() << "the undefined-behaviour sanitizer needs free descriptors";
#endif
  ASSERT_GE(RaiseOpenFileLimit(), static_cast<rlim_t>(400));
  AssetsTree assets;
  auto server =
      Server::Start(assets.str(), {}, StartOptions{.max_open_files = 256, .environment = {}});
  ASSERT_NE(server, nullptr);

  std::vector<std::unique_ptr<Connection>> clients;
  for (int i = 0; i < 150; ++i) {
    clients.push_back(std::make_unique<Connection>(server->port()));
    ASSERT_TRUE(clients.back()->ok()) << i;
    clients.back()->Send(Get("/"));
    ASSERT_EQ(clients.back()->Read(false, 5s).body, "standard index\n") << i;
  }
  for (int i = 0; i < 150; ++i) {
    clients.push_back(std::make_unique<Connection>(server->port()));
    ASSERT_TRUE(clients.back()->ok()) << i;
    clients.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n");
  }
  const auto within = kSanitized ? 10s : 3s;
  int answered = 0;
  for (int i = 0; i < 10; ++i) {
    if (!AnsweredWithin(server->port(), within)) break;
    ++answered;
  }
  EXPECT_EQ(answered, 10) << "fresh clients answered in turn, each within "
                          << std::chrono::duration<double>(within).count() << " s";
  EXPECT_EQ(server->WaitExit(0ms), -1);
}

// An unfinished head is no request in flight: SIGTERM does not wait for it
// (the grace period is 30 s).
TEST(UnfinishedHeads, DoNotHoldUpAStop) {
  AssetsTree assets;
  auto server = Server::Start(assets.str());
  ASSERT_NE(server, nullptr);
  Connection half(server->port());
  half.Send("GET / HTTP/1.1\r\nHo");
  // Lets the server take it up.
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
  EXPECT_TRUE(half.Closed(3s));
  EXPECT_EQ(server->WaitExit(kSanitized ? 10s : 3s), 0) << server->Stderr();
}

// The server keeps the descriptors of files it served for the next
// requests; one whose file was replaced goes within seconds, whether or not
// another request comes, so that the old file's space is given back.
TEST(ServedFiles, AReplacedPageIsLetGoWithoutFurtherRequests) {
  AssetsTree assets;
  const std::string page = "<html>" + std::string(2 << 20, 'x');
  assets.Write("standard/index.html", page);
  auto server = Server::Start(assets.str());
  ASSERT_NE(server, nullptr);
  for (int i = 0; i < 8; ++i) {
    Response r = Exchange(server->port(), Get("/"));
    ASSERT_EQ(r.status, 200);
    ASSERT_TRUE(r.body == page) << i;
  }
  const std::string path = fs::canonical(assets.path() / "standard/index.html").string();
  ASSERT_GE(OpenDescriptors(server->pid(), path), 1) << "the page's descriptor is not kept";

  assets.Write("standard/index.html.new", "<html>new");
  fs::rename(assets.path() / "standard/index.html.new", assets.path() / "standard/index.html");
  const std::string deleted = path + " (deleted)";
  int held = OpenDescriptors(server->pid(), deleted);
  for (auto deadline = Clock::now() + 10s; held != 0 && Clock::now() < deadline;) {
    std::this_thread::sleep_for(100ms);
    held = OpenDescriptors(server->pid(), deleted);
  }
  EXPECT_EQ(held, 0) << "descriptors of the replaced page 10 s after";
  EXPECT_EQ(Exchange(server->port(), Get("/")).body, "<html>new");
}

// A body nobody reads is read and dropped only up to a few hundred KiB on
// the wire, chunk lines included: one data byte per 60 KiB line does not
// make the server read on and on.
TEST(ChunkedBody, OfLongChunkLinesIsReadOnlyInPart) {
  AssetsTree assets;
  auto server = Server::Start(assets.str());
  ASSERT_NE(server, nullptr);
  const std::string piece = "1;a=" + std::string(60 << 10, 'x') + "\r\nx\r\n";
  const auto flood = test_support::Flood(
      static_cast<uint16_t>(server->port()),
      "GET / HTTP/1.1\r\nHost: example.test\r\nTransfer-Encoding: chunked\r\n\r\n", piece,
      uint64_t{100} << 20, 10s);
  ASSERT_TRUE(flood.connected);
  EXPECT_TRUE(flood.received.starts_with("HTTP/1.1 200 OK\r\n")) << flood.received;
  EXPECT_NE(flood.received.find("\r\nConnection: close\r\n"), std::string::npos) << flood.received;
  EXPECT_TRUE(flood.received.ends_with("\r\n\r\nstandard index\n")) << flood.received;
  EXPECT_TRUE(flood.closed);
  EXPECT_LT(flood.sent, uint64_t{16} << 20) << "sent before the reply came";
  EXPECT_EQ(server->WaitExit(0ms), -1);
}

}  // namespace
}  // namespace e2e
