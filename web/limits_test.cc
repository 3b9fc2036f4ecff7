// The limits on what unfinished requests may hold, with time limits cut
// short: how long a head, a body or a reply may wait on its client, what
// does not count against them (a connection between requests, the
// handler's own time), the stop, the memory of unfinished heads, the
// number of connections and the bytes read of a body nobody wants.
#include "web/limits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/flood_client.h"
#include "web/server_internal.h"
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

constexpr auto kHead = 300ms;
constexpr auto kBody = 300ms;
constexpr auto kReply = 400ms;
constexpr auto kDrain = 500ms;
// How late past its limit a cut may come and still count as on time.
constexpr auto kLate = 700ms;

// The plain reply to a head that did not arrive in time.
const std::string kRequestTimeout =
    "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\nContent-Length: 20\r\nDate: *\r\n"
    "Connection: close\r\n\r\n408 Request Timeout\n";

const std::string kFields = "GET|/fields|/fields|/fields||-|h|11";

// Checks that `elapsed` is `limit`, give or take the time a cut may be late.
void ExpectCutAt(Clock::duration elapsed, std::chrono::milliseconds limit) {
  EXPECT_GE(elapsed, limit - 20ms) << "cut before its time";
  if (!kSanitized) {
    EXPECT_LT(elapsed, limit + kLate) << "not cut in time";
  }
}

class LimitsTest : public ServerTest {
 protected:
  LimitsTest() {
    options_.head_timeout = kHead;
    options_.body_timeout = kBody;
    options_.reply_timeout = kReply;
    options_.drain_timeout = kDrain;
  }

  // A fresh connection is answered: what was cut took the server with it.
  void ExpectServed() {
    Client fresh(port());
    fresh.Send("GET /fields HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(StripDate(fresh.ReadResponse()), Ok(kFields));
  }
};

TEST_F(LimitsTest, AHeadNotWholeInTimeGetsRequestTimeout) {
  Client c(port());
  c.SetReadTimeout(kHead + 1s);
  const auto start = Clock::now();
  c.Send("GET /fields HTTP/1.1\r\nHost: h\r\n");
  EXPECT_EQ(StripDate(c.ReadResponse()), kRequestTimeout);
  ExpectCutAt(Clock::now() - start, kHead);
  EXPECT_TRUE(c.Closed());
  ExpectServed();
}

// The head behind a request in the same write waits for that request to be
// answered, which takes longer than the head may: its time starts with the
// reply before it.
TEST_F(LimitsTest, APipelinedHeadsTimeStartsWithThePreviousReply) {
  Client c(port());
  c.SetReadTimeout(kHead + 1s);
  c.Send("GET /wait?600 HTTP/1.1\r\nHost: h\r\n\r\nGET /fields HTTP/1.1\r\nHo");
  EXPECT_EQ(StripDate(c.ReadResponse()), Ok("waited"));
  const auto answered = Clock::now();
  EXPECT_EQ(StripDate(c.ReadResponse()), kRequestTimeout);
  ExpectCutAt(Clock::now() - answered, kHead);
  EXPECT_TRUE(c.Closed());
}

// A byte a quarter of the limit apart keeps the connection busy, but the
// head must still be whole in time.
TEST_F(LimitsTest, AHeadSentByteByByteStillTimesOut) {
  const std::string head = "GET /fields HTTP/1.1\r\nHost: h\r\nX-Slow: " + std::string(100, 'a');
  Client c(port());
  c.SetReadTimeout(500ms);
  const auto start = Clock::now();
  for (size_t i = 0; i < head.size() && Clock::now() - start < 8 * kHead; ++i) {
    c.Send(head.substr(i, 1));
    if (c.Readable(kHead / 4)) break;
  }
  EXPECT_EQ(StripDate(c.ReadResponse()), kRequestTimeout);
  ExpectCutAt(Clock::now() - start, kHead);
  EXPECT_TRUE(c.Closed());
}

// Between requests a connection has no limit: neither one answered and
// silent since, nor one that has sent nothing yet.
TEST_F(LimitsTest, ConnectionsBetweenRequestsOutlastEveryLimit) {
  Client answered(port());
  answered.Send("GET /fields HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(StripDate(answered.ReadResponse()), Ok(kFields));
  Client silent(port());
  std::this_thread::sleep_for(4 * std::max({kHead, kBody, kReply}));
  for (Client* c : {&answered, &silent}) {
    EXPECT_FALSE(c->Readable(0ms)) << "closed or answered unasked";
    c->Send("GET /fields HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(StripDate(c->ReadResponse()), Ok(kFields));
  }
}

TEST_F(LimitsTest, AStalledBodyEndsItsConnection) {
  Client c(port());
  c.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nonly ten b");
  const auto stalled = Clock::now();
  EXPECT_NE(BodyError(kBody + 2s), "") << "the handler's read went on waiting";
  ExpectCutAt(Clock::now() - stalled, kBody);
  c.SetReadTimeout(1s);
  EXPECT_TRUE(c.Closed());
  ExpectServed();
}

// The limit is on the wait for the next bytes, not on the whole body.
TEST_F(LimitsTest, ABodyThatKeepsComingIsNotCut) {
  const std::string body = "hello world!";
  Client c(port());
  c.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 12\r\n\r\n");
  for (char byte : body) {
    std::this_thread::sleep_for(kBody / 3);
    c.Send(std::string(1, byte));
  }
  EXPECT_EQ(StripDate(c.ReadResponse()), Ok(body));
}

// A body nobody reads is dropped for its limit in all, however steadily its
// bytes come: the connection then closes. Its reply came at once.
TEST_F(LimitsTest, ABodyNobodyReadsIsDroppedForItsLimitInAll) {
  Client c(port());
  c.Send("GET /noread HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
  EXPECT_EQ(StripDate(c.ReadResponse()), Ok("ignored", "Connection: close\r\n"));
  const auto start = Clock::now();
  // A chunk a tenth of the limit apart, until the server is gone: the send
  // after its reset fails.
  while (Clock::now() - start < 8 * kDrain && c.TrySend("1\r\nx\r\n")) {
    std::this_thread::sleep_for(kDrain / 10);
  }
  ExpectCutAt(Clock::now() - start, kDrain);
  ExpectServed();
}

// A client that asked to wait for "100 Continue" sends nothing before it:
// the wait for its body starts with it. The handler here reads the body only
// after twice the limit.
TEST_F(LimitsTest, TheBodyOfAnExpectingClientIsTimedFromTheContinue) {
  const std::string head =
      "POST /echo?600 HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n";
  Client c(port());
  c.Send(head);
  EXPECT_EQ(c.ReadN(25), "HTTP/1.1 100 Continue\r\n\r\n");
  std::this_thread::sleep_for(kBody / 2);
  c.Send("abcde");
  EXPECT_EQ(StripDate(c.ReadResponse()), Ok("abcde"));

  Client stalled(port());
  stalled.Send(head);
  EXPECT_EQ(stalled.ReadN(25), "HTTP/1.1 100 Continue\r\n\r\n");
  const auto continued = Clock::now();
  EXPECT_NE(BodyError(kBody + 2s), "") << "the handler's read went on waiting";
  ExpectCutAt(Clock::now() - continued, kBody);
  stalled.SetReadTimeout(1s);
  EXPECT_TRUE(stalled.Closed());
}

// 16 MiB is more than the server's socket buffer and the client's small one
// can hold: the server waits on the client, which takes nothing.
TEST_F(LimitsTest, AClientThatTakesNothingOfItsReplyLosesTheConnection) {
  constexpr size_t kSize = size_t{16} << 20;
  Client c(port(), /*receive_buffer=*/64 << 10);
  c.Send("GET /big?16 HTTP/1.1\r\nHost: h\r\n\r\n");
  std::this_thread::sleep_for(3 * kReply);
  c.SetReadTimeout(1s);
  const std::string got = c.ReadToEnd();
  EXPECT_TRUE(c.eof()) << "the connection is still open";
  EXPECT_LT(got.size(), kSize) << "the whole reply was sent";
  ExpectServed();
}

// The client takes 128 KiB every quarter of the limit, while the server's
// socket buffer holds up to a few MiB: the socket has room for more of the
// reply only once the client has taken a third or so of that, which at this
// pace takes longer than the limit. The client takes bytes all the while,
// so the reply goes on.
TEST_F(LimitsTest, AClientThatReadsSlowlyButSteadilyGetsItsWholeReply) {
  constexpr size_t kSize = size_t{6} << 20;
  constexpr size_t kPiece = 128 << 10;
  Client c(port(), /*receive_buffer=*/64 << 10);
  c.SetReadTimeout(1s);
  const auto start = Clock::now();
  c.Send("GET /big?6 HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string reply;
  size_t total = 0;  // known once the head is in
  while (total == 0 || reply.size() < total) {
    std::this_thread::sleep_for(kReply / 4);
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
  EXPECT_GT(Clock::now() - start, 2 * kReply) << "the reply never waited on the client";
  ASSERT_FALSE(c.eof()) << "cut after " << reply.size() << " bytes";
  EXPECT_TRUE(StripDate(reply) == Ok(std::string(kSize, 'b'))) << reply.size() << " bytes";
  c.Send("GET /fields HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(StripDate(c.ReadResponse()), Ok(kFields));
}

// A handler may take longer than every limit, before it reads the body or
// instead of reading one: only waits on the client count.
TEST_F(LimitsTest, TheHandlersOwnTimeDoesNotCount) {
  Client c(port());
  c.Send("GET /wait?700 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(StripDate(c.ReadResponse()), Ok("waited"));
  c.Send("POST /echo?700 HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nabcde");
  EXPECT_EQ(StripDate(c.ReadResponse()), Ok("abcde"));
  c.Send("GET /fields HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(StripDate(c.ReadResponse()), Ok(kFields));
}

// With the default limits, which the stop must not wait out: an unfinished
// head is no request in flight, a whole one is, however slow its handler.
TEST_F(ServerTest, ShutdownClosesAnUnfinishedHeadAtOnceAndAnswersAWholeOne) {
  Client half(port());
  half.Send("GET /fields HTTP/1.1\r\nHo");
  Client busy(port());
  busy.Send("GET /wait?300 HTTP/1.1\r\nHost: h\r\n\r\n");
  // Lets the server take up both.
  std::this_thread::sleep_for(50ms);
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
