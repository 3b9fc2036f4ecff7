// The limits on what unfinished requests may hold, with time limits cut
// short: how long a head, a body or a reply may wait on its client, what
// does not count against them (a connection between requests, the
// handler's own time), the stop, the memory of unfinished heads, the
// number of connections and the bytes read of a body nobody wants.
#include "web/event/limits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/flood_client.h"
#include "web/event/stats.h"
#include "web/server/server_internal.h"
#include "web/testing/server_test_fixture.h"

namespace web {
namespace {

using namespace server_test;

#ifdef MAINTENANCE_SANITIZED
// The sanitizers slow everything down: how soon something happens is not checked.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The limits, on a clock the tests move: a limit is run out exactly, in no
// time, however loaded the machine.
constexpr std::chrono::milliseconds kHead = 30s;
constexpr std::chrono::milliseconds kBody = 60s;
constexpr std::chrono::milliseconds kReply = 60s;
constexpr std::chrono::milliseconds kDrain = 30s;

// The plain reply to a head that did not arrive in time.
const std::string kRequestTimeout =
    "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\nContent-Length: 20\r\nDate: *\r\n"
    "Connection: close\r\n\r\n408 Request Timeout\n";

const std::string kFields = "GET|/fields|/fields|/fields||-|h|11";

class LimitsTest : public ServerTest {
 protected:
  LimitsTest() {
    options_.head_timeout = kHead;
    options_.body_timeout = kBody;
    options_.reply_timeout = kReply;
    options_.drain_timeout = kDrain;
    options_.clock = &clock_;
  }

  // Waits until the server has begun `count` more waits with a time limit
  // than `since`, the count before the client sent what it waits on.
  void AwaitWaits(uint64_t since, uint64_t count = 1) {
    ASSERT_TRUE(clock_.WaitForWaits(since + count)) << "the server never waited on the client";
  }
  // Waits cut short by their limits since the test began; the loops count
  // one as they cut it, before Advance returns.
  uint64_t Cuts() const { return cutsSoFar() - cuts_before_; }
  static uint64_t cutsSoFar() {
    return stats::Sum(stats::kHeadTimeouts) + stats::Sum(stats::kBodyTimeouts) +
           stats::Sum(stats::kReplyTimeouts);
  }
  const uint64_t cuts_before_ = cutsSoFar();

  // Moves the clock on to a millisecond short of `left`, what is left of
  // the limit of the wait under test, where nothing may be cut yet, and
  // then onto it, where the wait is cut: the one cut of the test.
  void ExpectCutAt(std::chrono::milliseconds left) {
    clock_.Advance(left - 1ms);
    EXPECT_EQ(Cuts(), 0u) << "cut before its time";
    clock_.Advance(1ms);
    EXPECT_EQ(Cuts(), 1u) << "not cut at its time";
  }

  // A fresh connection is answered: what was cut took the server with it.
  void ExpectServed() {
    Client fresh(port());
    fresh.Send("GET /fields HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(StripDate(fresh.ReadResponse()), Ok(kFields));
  }

  ManualClock clock_;
};

TEST_F(LimitsTest, AHeadNotWholeInTimeGetsRequestTimeout) {
  Client c(port());
  const uint64_t waits = clock_.WaitsBegun();
  c.Send("GET /fields HTTP/1.1\r\nHost: h\r\n");
  AwaitWaits(waits);
  ExpectCutAt(kHead);
  EXPECT_EQ(StripDate(c.ReadResponse()), kRequestTimeout);
  EXPECT_TRUE(c.Closed());
  ExpectServed();
}

// The head behind a request in the same write waits for that request to be
// answered, however long that takes: its time starts with the reply before it.
TEST_F(LimitsTest, APipelinedHeadsTimeStartsWithThePreviousReply) {
  Client c(port());
  const uint64_t waits = clock_.WaitsBegun();
  c.Send("GET /wait?200 HTTP/1.1\r\nHost: h\r\n\r\nGET /fields HTTP/1.1\r\nHo");
  ASSERT_TRUE(HandlersWaiting(1));
  clock_.Advance(2 * kHead);
  EXPECT_EQ(StripDate(c.ReadResponse()), Ok("waited"));
  AwaitWaits(waits);
  ExpectCutAt(kHead);
  EXPECT_EQ(StripDate(c.ReadResponse()), kRequestTimeout);
  EXPECT_TRUE(c.Closed());
}

// A byte a quarter of the limit apart keeps the connection busy, but the
// head must still be whole in time.
TEST_F(LimitsTest, AHeadSentByteByByteStillTimesOut) {
  const std::string head = "GET /fields HTTP/1.1\r\nHost: h\r\nX-Slow: abc";
  Client c(port());
  const uint64_t waits = clock_.WaitsBegun();
  c.Send(head.substr(0, head.size() - 3));
  AwaitWaits(waits);
  for (char byte : head.substr(head.size() - 3)) {
    clock_.Advance(kHead / 4);
    c.Send(std::string(1, byte));
  }
  ExpectCutAt(kHead / 4);
  EXPECT_EQ(StripDate(c.ReadResponse()), kRequestTimeout);
  EXPECT_TRUE(c.Closed());
}

// Between requests a connection has no limit: neither one answered and
// silent since, nor one that has sent nothing yet.
TEST_F(LimitsTest, ConnectionsBetweenRequestsOutlastEveryLimit) {
  Client answered(port());
  answered.Send("GET /fields HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(StripDate(answered.ReadResponse()), Ok(kFields));
  Client silent(port());
  clock_.Advance(4 * std::max({kHead, kBody, kReply, kDrain}));
  EXPECT_EQ(Cuts(), 0u);
  for (Client* c : {&answered, &silent}) {
    EXPECT_FALSE(c->Readable(0ms)) << "closed or answered unasked";
    c->Send("GET /fields HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(StripDate(c->ReadResponse()), Ok(kFields));
  }
}

TEST_F(LimitsTest, AStalledBodyEndsItsConnection) {
  Client c(port());
  const uint64_t waits = clock_.WaitsBegun();
  c.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nonly ten b");
  AwaitWaits(waits);
  ExpectCutAt(kBody);
  EXPECT_EQ(BodyError(), "request body timed out");
  EXPECT_TRUE(c.Closed());
  ExpectServed();
}

// The limit is on the wait for the next bytes, not on the whole body.
TEST_F(LimitsTest, ABodyThatKeepsComingIsNotCut) {
  const std::string body = "hello world!";
  Client c(port());
  uint64_t waits = clock_.WaitsBegun();
  c.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 12\r\n\r\n");
  for (char byte : body) {
    AwaitWaits(waits);
    waits = clock_.WaitsBegun();
    clock_.Advance(kBody - 1ms);
    c.Send(std::string(1, byte));
  }
  EXPECT_EQ(StripDate(c.ReadResponse()), Ok(body));
  EXPECT_EQ(Cuts(), 0u);
}

// A body nobody reads is dropped for its limit in all, however steadily its
// bytes come: the connection then closes. Its reply came at once.
TEST_F(LimitsTest, ABodyNobodyReadsIsDroppedForItsLimitInAll) {
  Client c(port());
  const uint64_t waits = clock_.WaitsBegun();
  c.Send("GET /noread HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
  EXPECT_EQ(StripDate(c.ReadResponse()), Ok("ignored", "Connection: close\r\n"));
  AwaitWaits(waits);
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(c.TrySend("1\r\nx\r\n"));
    clock_.Advance(kDrain / 10);
  }
  ExpectCutAt(kDrain / 10);
  // Closed: a send soon finds the connection reset.
  bool reset = false;
  for (auto until = Clock::now() + 5s; !reset && Clock::now() < until;) {
    reset = !c.TrySend("1\r\nx\r\n");
    if (!reset) c.Readable(10ms);
  }
  EXPECT_TRUE(reset) << "the connection is still open";
  ExpectServed();
}

// A client that asked to wait for "100 Continue" sends nothing before it:
// the wait for its body starts with it, however long the handler takes
// before it reads.
TEST_F(LimitsTest, TheBodyOfAnExpectingClientIsTimedFromTheContinue) {
  const std::string head =
      "POST /echo?100 HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n";
  Client c(port());
  uint64_t waits = clock_.WaitsBegun();
  c.Send(head);
  clock_.Advance(2 * kBody);
  EXPECT_EQ(c.ReadN(25), "HTTP/1.1 100 Continue\r\n\r\n");
  AwaitWaits(waits);
  clock_.Advance(kBody - 1ms);
  c.Send("abcde");
  EXPECT_EQ(StripDate(c.ReadResponse()), Ok("abcde"));
  EXPECT_EQ(Cuts(), 0u);

  Client stalled(port());
  waits = clock_.WaitsBegun();
  stalled.Send(head);
  EXPECT_EQ(stalled.ReadN(25), "HTTP/1.1 100 Continue\r\n\r\n");
  AwaitWaits(waits);
  clock_.Advance(kBody);
  EXPECT_EQ(BodyError(), "request body timed out");
  EXPECT_TRUE(stalled.Closed());
}

// 16 MiB is more than the server's socket buffer and the client's small one
// can hold: the server waits on the client, which takes nothing.
TEST_F(LimitsTest, AClientThatTakesNothingOfItsReplyLosesTheConnection) {
  constexpr size_t kSize = size_t{16} << 20;
  Client c(port(), /*receive_buffer=*/64 << 10);
  const uint64_t waits = clock_.WaitsBegun();
  c.Send("GET /big?16 HTTP/1.1\r\nHost: h\r\n\r\n");
  AwaitWaits(waits);
  ExpectCutAt(kReply);
  c.SetReadTimeout(1s);
  const std::string got = c.ReadToEnd();
  EXPECT_TRUE(c.eof()) << "the connection is still open";
  EXPECT_LT(got.size(), kSize) << "the whole reply was sent";
  ExpectServed();
}

// The client takes 128 KiB between two moves of half the limit, while the
// server's socket buffer holds up to a few MiB: the socket has room for
// more of the reply only once the client has taken a third or so of that,
// which at this pace takes several limits. The client takes bytes all the
// while, so the reply goes on.
TEST_F(LimitsTest, AClientThatReadsSlowlyButSteadilyGetsItsWholeReply) {
  constexpr size_t kSize = size_t{6} << 20;
  constexpr size_t kPiece = 128 << 10;
  Client c(port(), /*receive_buffer=*/64 << 10);
  c.SetReadTimeout(1s);
  const uint64_t waits = clock_.WaitsBegun();
  c.Send("GET /big?6 HTTP/1.1\r\nHost: h\r\n\r\n");
  AwaitWaits(waits);
  std::string reply;
  size_t total = 0;  // known once the head is in
  auto advanced = 0ms;
  while (total == 0 || reply.size() < total) {
    clock_.Advance(kReply / 2);
    advanced += kReply / 2;
    const size_t want = total == 0 ? kPiece : std::min(kPiece, total - reply.size());
    const std::string piece = c.ReadN(want);
    reply += piece;
    if (piece.size() < want) break;
    std::smatch length;
    const size_t end = reply.find("\r\n\r\n");
    if (total == 0 && end != std::string::npos &&
        std::regex_search(reply.cbegin(), reply.cbegin() + static_cast<long>(end) + 2, length,
                          std::regex("\r\nContent-Length: (\\d+)\r\n"))) {
      total = end + 4 + std::stoul(length[1]);
    }
  }
  EXPECT_GT(advanced, 2 * kReply) << "the reply never waited on the client that long";
  ASSERT_FALSE(c.eof()) << "cut after " << reply.size() << " bytes";
  EXPECT_TRUE(StripDate(reply) == Ok(std::string(kSize, 'b'))) << reply.size() << " bytes";
  c.Send("GET /fields HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(StripDate(c.ReadResponse()), Ok(kFields));
}

// A handler may take longer than every limit, before it reads the body or
// instead of reading one: only waits on the client count.
TEST_F(LimitsTest, TheHandlersOwnTimeDoesNotCount) {
  Client c(port());
  c.Send("GET /wait?200 HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(HandlersWaiting(1));
  clock_.Advance(4 * std::max({kHead, kBody, kReply, kDrain}));
  EXPECT_EQ(StripDate(c.ReadResponse()), Ok("waited"));
  c.Send("POST /echo?200 HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nabcde");
  clock_.Advance(4 * std::max({kHead, kBody, kReply, kDrain}));
  EXPECT_EQ(StripDate(c.ReadResponse()), Ok("abcde"));
  EXPECT_EQ(Cuts(), 0u);
}

// With the default limits, which the stop must not wait out: an unfinished
// head is no request in flight, a whole one is, however slow its handler.
TEST_F(ServerTest, ShutdownClosesAnUnfinishedHeadAtOnceAndAnswersAWholeOne) {
  Client half(port());
  half.Send("GET /fields HTTP/1.1\r\nHo");
  Client busy(port());
  busy.Send("GET /wait?300 HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(HandlersWaiting(1));
  server_->Shutdown();
  half.SetReadTimeout(1s);
  EXPECT_TRUE(half.Closed()) << "the unfinished head held its connection";
  EXPECT_EQ(StripDate(busy.ReadResponse()), Ok("waited", "Connection: close\r\n"));
  EXPECT_TRUE(busy.Closed());
  // As a client does once it has read the end: the stop waits for that.
  busy.Close();
  EXPECT_TRUE(server_->WaitStopped(kSanitized ? 5s : 1s))
      << "the stop waited for the unfinished head";
}

class HeadMemoryTest : public ServerTest {
 protected:
  // One loop, so that which head is the oldest is plain; heads of at most
  // 128 KiB, so that the budget is not raised to hold the largest one.
  HeadMemoryTest() {
    options_.head_memory_budget = 1 << 20;
    options_.max_header_bytes = 128 << 10;
    options_.threads = 1;
  }
};

// Twenty unfinished heads of 100 KiB each, one after another, against 1 MiB:
// those that came first are let go, as few as the budget needs, and the
// newest is kept and answered once whole.
TEST_F(HeadMemoryTest, LetsTheOldestUnfinishedHeadsGo) {
  constexpr int kHeads = 20;
  const std::string pad = "X-Pad-1: " + std::string(50 << 10, 'p') +
                          "\r\nX-Pad-2: " + std::string(50 << 10, 'p') + "\r\n";
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kHeads; ++i) {
    clients.push_back(std::make_unique<Client>(port()));
    clients.back()->Send("GET /fields HTTP/1.1\r\nHost: h\r\n" + pad);
    // One after another, so that which is older is plain.
    std::this_thread::sleep_for(20ms);
  }
  std::vector<bool> gone;
  for (auto& c : clients) {
    c->SetReadTimeout(1s);
    gone.push_back(c->Readable(100ms) && c->Closed());
  }
  const auto kept = static_cast<int>(std::count(gone.begin(), gone.end(), false));
  std::string pattern;
  for (bool g : gone) pattern += g ? 'x' : '.';
  EXPECT_TRUE(gone.front()) << "let go (x) and kept (.): " << pattern;
  EXPECT_FALSE(gone.back()) << pattern;
  EXPECT_TRUE(std::is_partitioned(gone.begin(), gone.end(), [](bool g) { return g; }))
      << "not the oldest were let go: " << pattern;
  // What is kept fits the budget, and the budget holds more than a few.
  EXPECT_LE(kept, 10) << pattern;
  EXPECT_GE(kept, 3) << pattern;

  clients.back()->Send("\r\n");
  EXPECT_EQ(StripDate(clients.back()->ReadResponse()), Ok("GET|/fields|/fields|/fields||-|h|11"));
  Client fresh(port());
  fresh.Send("GET /fields HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(StripDate(fresh.ReadResponse()), Ok(kFields));
}

class LineMemoryTest : public ServerTest {
 protected:
  // One loop and small heads, so that the budget is what is set here: about
  // five unfinished heads or chunk lines.
  LineMemoryTest() {
    options_.head_memory_budget = 64 << 10;
    options_.max_header_bytes = 1024;
    options_.threads = 1;
  }
};

// The rest of a chunk line that a handler waits for is held like an
// unfinished head, and charged with them: the oldest holders of either kind
// are let go, and the newest is kept and read once whole.
TEST_F(LineMemoryTest, UnfinishedChunkLinesAndHeadsShareOneBudget) {
  Client head(port());
  head.Send("GET /fields HTTP/1.1\r\nHost: h\r\n");
  std::vector<std::unique_ptr<Client>> lines;
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(20ms);  // one after another, so that which is older is plain
    lines.push_back(std::make_unique<Client>(port()));
    lines.back()->Send("POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1;a=" +
                       std::string(3000, 'x'));
  }
  head.SetReadTimeout(1s);
  EXPECT_TRUE(head.Closed()) << "the oldest, an unfinished head, was kept";
  lines.front()->SetReadTimeout(1s);
  EXPECT_TRUE(lines.front()->Closed()) << "the oldest chunk line was kept";
  lines.back()->Send("\r\nx\r\n0\r\n\r\n");
  EXPECT_EQ(StripDate(lines.back()->ReadResponse()), Ok("x"));
}

class ConnectionLimitTest : public ServerTest {
 protected:
  // One loop, so that which connection waited longest is plain.
  ConnectionLimitTest() {
    options_.max_connections = 20;
    options_.threads = 1;
  }
};

// An unfinished head (the oldest connection of all) and 19 answered
// connections fill the 20: a fresh one is served, and the one that has
// waited longest between requests makes room, not the unfinished head.
TEST_F(ConnectionLimitTest, AFreshClientIsServedAndTheLongestIdleIsLetGo) {
  Client head(port());
  head.Send("GET /fields HTTP/1.1\r\nHost: early\r\n");
  std::this_thread::sleep_for(20ms);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 19; ++i) {
    idle.push_back(std::make_unique<Client>(port()));
    idle.back()->Send("GET /fields HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(StripDate(idle.back()->ReadResponse()), Ok(kFields)) << i;
  }

  Client fresh(port());
  fresh.Send("GET /fields HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(StripDate(fresh.ReadResponse()), Ok(kFields));
  idle.front()->SetReadTimeout(1s);
  EXPECT_TRUE(idle.front()->Closed()) << "the longest idle connection stayed open";

  for (Client* kept : {idle[1].get(), idle.back().get()}) {
    EXPECT_FALSE(kept->Readable(0ms)) << "let go more than one";
  }
  idle.back()->Send("GET /fields HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(StripDate(idle.back()->ReadResponse()), Ok(kFields));
  head.Send("\r\n");
  EXPECT_EQ(StripDate(head.ReadResponse()), Ok("GET|/fields|/fields|/fields||-|early|11"));
}

// A chunked body the handler leaves unread, of one data byte per chunk line
// of 60 KiB: its reply comes at once, closing the connection, and what is
// read of the body after it counts every byte on the wire, so the server
// stops after about kMaxDrain of them, however much the client would send.
// With every connection allowed busy with a request, a fresh client is not
// taken: it waits in the backlog until one of them can be let go, and is
// then served.
TEST_F(ConnectionLimitTest, AtTheCapWithNothingToLetGoAcceptingWaits) {
  std::vector<std::unique_ptr<Client>> busy;
  for (int i = 0; i < 20; ++i) {
    busy.push_back(std::make_unique<Client>(port()));
    busy.back()->Send("GET /wait?1000 HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  ASSERT_TRUE(HandlersWaiting(20));
  Client fresh(port());
  fresh.Send("GET /fields HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_FALSE(fresh.Readable(200ms)) << "taken past the cap";
  for (auto& c : busy) EXPECT_EQ(StripDate(c->ReadResponse()), Ok("waited"));
  const auto answered = Clock::now();
  EXPECT_EQ(StripDate(fresh.ReadResponse()), Ok(kFields));
  if (!kSanitized) {
    EXPECT_LT(Clock::now() - answered, 500ms) << "taken only when accepting looked again";
  }
}

class SidePortTest : public ConnectionLimitTest {
 protected:
  SidePortTest() {
    options_.side_port = SidePort{
        .name = "side",
        .address = "127.0.0.1:0",
        .handler = [](ResponseWriter& w, Request&) -> Task<void> {
          w.Write("side");
          co_return;
        },
    };
  }
};

// The side port has a reserve of its own: with the main port at its cap and
// accepting there paused, it still answers.
TEST_F(SidePortTest, AnswersWhileTheMainPortIsFull) {
  std::vector<std::unique_ptr<Client>> busy;
  for (int i = 0; i < 20; ++i) {
    busy.push_back(std::make_unique<Client>(port()));
    busy.back()->Send("GET /wait?1000 HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  ASSERT_TRUE(HandlersWaiting(20));
  Client fresh(port());
  fresh.Send("GET /fields HTTP/1.1\r\nHost: h\r\n\r\n");
  Client side(server_->side_port());
  side.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(StripDate(side.ReadResponse()),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 4\r\n"
            "Date: *\r\n\r\nside");
  EXPECT_FALSE(fresh.Readable(0ms)) << "the main port took a connection past its cap";
  for (auto& c : busy) EXPECT_EQ(StripDate(c->ReadResponse()), Ok("waited"));
  EXPECT_EQ(StripDate(fresh.ReadResponse()), Ok(kFields));
}

TEST_F(ServerTest, AnUnreadChunkedBodyIsDroppedByItsBytesOnTheWire) {
  constexpr uint64_t kWouldSend = uint64_t{64} << 20;
  const std::string piece = "1;a=" + std::string(60 << 10, 'x') + "\r\nx\r\n";
  const auto flood = test_support::Flood(
      port(), "POST /noread HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", piece,
      kWouldSend, 5s, /*past_answer=*/true);
  ASSERT_TRUE(flood.connected);
  EXPECT_EQ(StripDate(flood.received), Ok("ignored", "Connection: close\r\n"));
  EXPECT_TRUE(flood.closed);
  EXPECT_GT(flood.sent, kMaxDrain);
  EXPECT_LT(flood.sent, uint64_t{16} << 20) << "the server read on";
}

}  // namespace
}  // namespace web
