// The running program against crowds of clients that start a request and
// never end it, each in a way that would hold the server's memory,
// descriptors or time: a line of a chunked body that never ends, a chunked
// body that never ends under a low descriptor limit, and refused uploads
// whose body never comes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The request head of a GET with a chunked body, which the index page does
// not read.
constexpr std::string_view kChunkedGet =
    "GET / HTTP/1.1\r\nHost: example.test\r\nTransfer-Encoding: chunked\r\n\r\n";

// True when `received` starts with a 200 reply carrying the index page.
bool HasIndexPage(const std::string& received) {
  return received.starts_with("HTTP/1.1 200 ") &&
         received.find("\r\n\r\nstandard index\n") != std::string::npos;
}

struct EndlessLine {
  std::string name;
  std::string start;  // the body's bytes before the line that never ends
  char filler;        // what the line goes on with
  size_t length;      // bytes of it sent at once, before the trickle

  friend void PrintTo(const EndlessLine& c, std::ostream* os) { *os << c.name; }
};

class EndlessLines : public ::testing::TestWithParam<EndlessLine> {};

// 300 clients each send a long line of a chunked body, without its line
// end, then a byte every 5 s for as long as they are let. The server holds
// a small part of each line, and ends every connection.
TEST_P(EndlessLines, HoldLittleMemoryAndAreClosed) {
  constexpr int kClients = 300;
  ASSERT_GE(RaiseOpenFileLimit(), static_cast<rlim_t>(kClients + 100));
  AssetsTree assets;
  auto server = Server::Start(assets.str());
  ASSERT_NE(server, nullptr);
  const pid_t pid = server->pid();
  const long idle = WarmedIdleKiB(*server);
  ASSERT_GT(idle, 0);

  Crowd clients(server->port(), kClients);
  clients.KeepSendingAfterEnd();
  clients.QueueAll(std::string(kChunkedGet) + GetParam().start +
                   std::string(GetParam().length, GetParam().filler));
  const auto start = Clock::now();
  const auto deadline = start + 70s;
  long peak = idle;
  for (auto next_byte = start + 5s; clients.Open() > 0 && Clock::now() < deadline;) {
    clients.Pump(std::min(Clock::now() + 100ms, deadline));
    peak = std::max(peak, ResidentKiB(pid));
    if (Clock::now() < next_byte) continue;
    next_byte += 5s;
    for (size_t i = 0; i < clients.size(); ++i) {
      if (clients.Unsent(i) == 0) clients.Queue(i, std::string(1, GetParam().filler));
    }
  }
  int closed = 0;
  auto last_closed = start;
  for (size_t i = 0; i < clients.size(); ++i) {
    if (!clients.ClosedByServer(i)) continue;
    ++closed;
    last_closed = std::max(last_closed, clients.ClosedAt(i));
  }
  const int open = clients.Open();
  std::printf(
      "RSS %ld KiB idle, %ld KiB at most; %d of %d connections closed by the server, "
      "the last after %.1f s; %d open after %.1f s\n",
      idle, peak, closed, kClients, Seconds(last_closed - start), open,
      Seconds(Clock::now() - start));
  if (!kSanitized) {
    EXPECT_LT(peak - idle, 100 << 10) << "KiB more than idle at most";
  }
  EXPECT_EQ(open, 0) << "connections the server left open for 70 s";
  EXPECT_EQ(server->WaitExit(0ms), -1);
}

INSTANTIATE_TEST_SUITE_P(ChunkedBody, EndlessLines,
                         ::testing::Values(EndlessLine{"TrailerFieldOf1MB", "0\r\nX-A: ", 'a',
                                                       1'000'000},
                                           EndlessLine{"ChunkLineOf1MB", "1;a=", 'x', 1'000'000},
                                           // Far less than a megabyte, and still no chunk line.
                                           EndlessLine{"ChunkLineOf60KB", "1;a=", 'x', 60'000}),
                         [](const auto& param_info) { return param_info.param.name; });

// With 256 descriptors, 245 clients each send a chunked GET whose body goes
// on a byte a chunk every 2 s and never ends: more than the process can
// hold. Each is answered at once, the server keeps below its limit and
// serves fresh clients meanwhile, and it ends every connection.
TEST(UnendedBodies, UnderADescriptorLimitAreAnsweredAndLetGo) {
#ifdef MAINTENANCE_SANITIZE_UNDEFINED
  GTEST_SKIP() << "the undefined-behaviour sanitizer needs free descriptors";
#endif
  constexpr int kClients = 245;
  ASSERT_GE(RaiseOpenFileLimit(), static_cast<rlim_t>(kClients + 200));
  AssetsTree assets;
  auto server =
      Server::Start(assets.str(), {}, StartOptions{.max_open_files = 256, .environment = {}});
  ASSERT_NE(server, nullptr);
  const pid_t pid = server->pid();

  Crowd clients(server->port(), kClients);
  clients.KeepSendingAfterEnd();
  clients.QueueAll(kChunkedGet);
  const auto start = Clock::now();
  const auto deadline = start + 70s;
  const auto answer_within = kSanitized ? 10s : 3s;
  std::vector<bool> answered(kClients, false);
  int answered_in_time = 0;
  int most_descriptors = 0;
  // Fresh clients, one a second, each closed once answered or 5 s on.
  struct Fresh {
    size_t index;
    Clock::time_point sent;
  };
  std::vector<Fresh> fresh_waiting;
  int fresh_asked = 0;
  int fresh_answered = 0;
  auto attackers_open = [&] {
    int open = 0;
    for (size_t i = 0; i < kClients; ++i) open += clients.ClosedByServer(i) ? 0 : 1;
    return open;
  };
  auto next_chunk = start + 2s;
  auto next_fresh = start + 1s;
  while ((attackers_open() > 0 || !fresh_waiting.empty()) && Clock::now() < deadline) {
    clients.Pump(std::min(Clock::now() + 50ms, deadline));
    const auto now = Clock::now();
    most_descriptors = std::max(most_descriptors, OpenDescriptors(pid));
    for (size_t i = 0; i < kClients; ++i) {
      if (answered[i] || !HasIndexPage(clients.Received(i))) continue;
      answered[i] = true;
      if (now - start <= answer_within) ++answered_in_time;
    }
    std::erase_if(fresh_waiting, [&](const Fresh& f) {
      if (HasIndexPage(clients.Received(f.index))) {
        ++fresh_answered;
      } else if (now - f.sent < 5s) {
        return false;
      }
      clients.Close(f.index);
      return true;
    });
    if (now >= next_fresh && attackers_open() > 0) {
      next_fresh += 1s;
      const size_t index = clients.Add();
      clients.Queue(index, Get("/"));
      fresh_waiting.push_back(Fresh{index, now});
      ++fresh_asked;
    }
    if (now >= next_chunk) {
      next_chunk += 2s;
      for (size_t i = 0; i < kClients; ++i) {
        if (!clients.ClosedByServer(i)) clients.Queue(i, "1\r\nx\r\n");
      }
    }
  }
  // A fresh client cut short by the deadline has not had its 5 s.
  for (const Fresh& f : fresh_waiting) fresh_asked -= Clock::now() - f.sent < 5s ? 1 : 0;
  const int open = attackers_open();
  std::printf(
      "%d of %d answered within %.0f s (%d in all); at most %d descriptors; "
      "%d of %d fresh clients answered; %d connections open after %.1f s\n",
      answered_in_time, kClients, Seconds(answer_within),
      static_cast<int>(std::count(answered.begin(), answered.end(), true)), most_descriptors,
      fresh_answered, fresh_asked, open, Seconds(Clock::now() - start));
  EXPECT_EQ(answered_in_time, kClients) << "clients answered in time";
  EXPECT_LE(most_descriptors, 240) << "descriptors the server held at most";
  EXPECT_GT(fresh_asked, 0);
  EXPECT_EQ(fresh_answered, fresh_asked) << "fresh clients answered within 5 s";
  EXPECT_EQ(open, 0) << "connections the server left open for 70 s";
  EXPECT_EQ(server->WaitExit(0ms), -1);
}

// Uploads with a wrong token whose body stops after 4 of 100000 bytes: the
// token is refused at once, without waiting for a body that never comes,
// for one client as for 200 at once.
class RefusedUploads : public ::testing::TestWithParam<int> {};

TEST_P(RefusedUploads, AreAnsweredWithoutTheirBody) {
  const int count = GetParam();
  ASSERT_GE(RaiseOpenFileLimit(), static_cast<rlim_t>(count + 100));
  AssetsTree assets;
  auto server = Server::Start(assets.str(), {"-u", "-t", "sometoken"});
  ASSERT_NE(server, nullptr);

  Crowd clients(server->port(), count);
  clients.QueueAll(
      "POST /example.test/index HTTP/1.1\r\nHost: example.test\r\n"
      "Authorization: Bearer wrongtoken\r\nContent-Type: multipart/form-data; boundary=x\r\n"
      "Content-Length: 100000\r\n\r\n--x\r");
  const auto start = Clock::now();
  auto refused = [&] {
    int n = 0;
    for (size_t i = 0; i < clients.size(); ++i) {
      const std::string& received = clients.Received(i);
      n += received.starts_with("HTTP/1.1 401 ") && received.find("\r\n\r\n") != std::string::npos;
    }
    return n;
  };
  clients.Pump(start + (kSanitized ? 10s : 2s), [&] { return refused() == count; });
  const int answered = refused();
  std::printf("%d of %d refused within %.1f s\n", answered, count, Seconds(Clock::now() - start));
  EXPECT_EQ(answered, count) << "clients refused in time";
  EXPECT_EQ(server->WaitExit(0ms), -1);
}

INSTANTIATE_TEST_SUITE_P(Clients, RefusedUploads, ::testing::Values(1, 200),
                         [](const auto& param_info) { return std::to_string(param_info.param); });

}  // namespace
}  // namespace e2e
