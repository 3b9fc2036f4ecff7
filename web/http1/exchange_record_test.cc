// What ServerOptions::on_exchange is told after each reply, refusals of the
// HTTP layer included, and the limit counters of web/event/stats.h.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "web/event/stats.h"
#include "web/testing/server_test_fixture.h"

namespace web {
namespace {

using namespace server_test;

// Owns copies of the strings, because the views in an ExchangeRecord last only for the callback.
// It is filled by position and the five strings share a type, so a changed member order would
// compile and mix them up.
struct Seen {
  std::string peer, method, target, host, note;
  int status;
  uint64_t bytes;
  std::chrono::nanoseconds duration;
  ReplyKind kind;
  bool complete;
  int version;
};

class ExchangeRecordTest : public ServerTest {
 protected:
  ExchangeRecordTest() {
    // Short, because the tests of stalled heads and bodies have to sit through these timeouts, and
    // far below the 5 s that Records waits.
    options_.head_timeout = 300ms;
    options_.body_timeout = 300ms;
    options_.on_exchange = [this](const ExchangeRecord& r) {
      // Guards `seen_` between the thread that runs the callback and the test's thread polling in
      // Records.
      std::lock_guard lock(seen_mutex_);
      seen_.push_back(Seen{std::string(r.peer), std::string(r.method), std::string(r.target),
                           std::string(r.host), std::string(r.note), r.status, r.bytes_sent,
                           r.duration, r.kind, r.complete, r.version});
    };
  }

  // The records told so far, once there are `count`, waited for up to 5 s.
  std::vector<Seen> Records(size_t count) {
    // A client can have its reply in hand before the record is told, hence the polling. When the
    // time runs out the records so far are returned, and the caller's check of the size reports
    // the shortfall.
    for (auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
      {
        // The inner scope releases the lock before the sleep, so that the callback can add its
        // record meanwhile.
        std::lock_guard lock(seen_mutex_);
        if (seen_.size() >= count) return seen_;
      }
      std::this_thread::sleep_for(5ms);
    }
    std::lock_guard lock(seen_mutex_);
    return seen_;
  }

  std::mutex seen_mutex_;
  std::vector<Seen> seen_;
};

TEST_F(ExchangeRecordTest, ARepliedRequestIsToldWithItsBytesAndTime) {
  Client client(port());
  // Both requests go out in one write on one connection, so the records are expected in request
  // order and with the same peer.
  client.Send(
      "GET /wait?50 HTTP/1.1\r\nHost: h.example\r\n\r\nHEAD /file HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string first = client.ReadResponse();
  const std::string second = client.ReadResponse(true);
  auto records = Records(2);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].method, "GET");
  EXPECT_EQ(records[0].target, "/wait?50");
  EXPECT_EQ(records[0].host, "h.example");
  EXPECT_EQ(records[0].status, 200);
  // Head and body together, as the client read them, must equal the count of bytes written to the
  // socket.
  EXPECT_EQ(records[0].bytes, first.size());
  EXPECT_GE(records[0].duration, 50ms);
  EXPECT_TRUE(records[0].complete);
  EXPECT_EQ(records[1].method, "HEAD");
  EXPECT_EQ(records[1].bytes, second.size()) << "a reply to HEAD counts its head only";
  // One peer text for the connection, with the client's own port.
  EXPECT_TRUE(records[0].peer.starts_with("127.0.0.1:")) << records[0].peer;
  EXPECT_NE(records[0].peer, "127.0.0.1:" + std::to_string(port()));
  EXPECT_EQ(records[0].peer, records[1].peer);
  EXPECT_EQ(records[0].version, 11);
}

TEST_F(ExchangeRecordTest, TheRequestsVersionIsTold) {
  Client client(port());
  client.Send("GET /file HTTP/1.0\r\nHost: h\r\n\r\n");
  client.ReadToEnd();
  auto records = Records(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].version, 10);
}

// Without the details (a server that only counts), the record still says
// how long the exchange took, but names no peer.
class UndetailedRecordTest : public ExchangeRecordTest {
 protected:
  // Runs after the base constructor, so on_exchange stays set and only the details are switched
  // off.
  UndetailedRecordTest() { options_.exchange_details = false; }
};

TEST_F(UndetailedRecordTest, TheDurationIsMeasuredWithoutTheDetails) {
  Client client(port());
  client.Send("GET /wait?50 HTTP/1.1\r\nHost: h.example\r\n\r\n");
  const std::string reply = client.ReadResponse();
  auto records = Records(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].status, 200);
  EXPECT_EQ(records[0].bytes, reply.size());
  EXPECT_GE(records[0].duration, 50ms);
  // The upper bound catches a start time that was never taken: measured from the clock's zero, the
  // duration would normally be far longer.
  EXPECT_LT(records[0].duration, 5s);
  EXPECT_EQ(records[0].peer, "-");
}

struct RefusalCase {
  std::string name;
  std::string request;
  int status;
  std::string reason;  // as the reply's body says it after the status
};

// ExchangeRecordTest already brings in testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would add a second Test base.
class RefusalRecordTest : public ExchangeRecordTest,
                          public testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalRecordTest, ARefusedHeadIsToldAsRefusedWithoutItsFields) {
  // The counters keep growing across the tests of the process, so only the difference from this
  // value means anything.
  const uint64_t timeouts = stats::Sum(stats::kHeadTimeouts);
  Client client(port());
  client.Send(GetParam().request);
  const std::string reply = client.ReadToEnd();
  auto records = Records(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].status, GetParam().status);
  EXPECT_EQ(records[0].kind, ReplyKind::kRefused);
  EXPECT_EQ(records[0].method, "");
  EXPECT_EQ(records[0].target, "");
  EXPECT_EQ(records[0].version, 0);
  EXPECT_EQ(records[0].note, GetParam().reason);
  // With an empty reason the search would be for ": " alone, which any header line satisfies, so
  // it is skipped.
  if (!GetParam().reason.empty()) {
    EXPECT_NE(reply.find(": " + GetParam().reason), std::string::npos) << reply;
  }
  EXPECT_EQ(records[0].bytes, reply.size());
  // Only the 408 case may raise the counter, and by exactly one; the other refusals must leave it
  // alone.
  EXPECT_EQ(stats::Sum(stats::kHeadTimeouts) - timeouts, GetParam().status == 408 ? 1u : 0u);
}

// TimedOut leaves out the empty line that ends a head, so the server waits until head_timeout.
// TooLarge sends a field value of 1 << 20 = 1048576 bytes.
INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusalRecordTest,
    testing::Values(RefusalCase{"Malformed", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400,
                                "malformed Host header"},
                    RefusalCase{"TimedOut", "GET / HTTP/1.1\r\nHost: h\r\n", 408, ""},
                    RefusalCase{"Version", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", 505, ""},
                    RefusalCase{"TooLarge",
                                "GET / HTTP/1.1\r\nX: " + std::string(1 << 20, 'x') + "\r\n\r\n",
                                431, ""}),
    [](const auto& each) { return each.param.name; });

TEST_F(ExchangeRecordTest, ABodyThatStopsCountsABodyTimeout) {
  const uint64_t timeouts = stats::Sum(stats::kBodyTimeouts);
  Client client(port());
  // Promises 10 bytes and sends 4, so the server is left waiting for 6 until body_timeout.
  client.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nhalf");
  client.ReadToEnd();
  // Read as soon as the client sees the end, before waiting for the record, so the timeout has to
  // be counted before the connection closes.
  EXPECT_EQ(stats::Sum(stats::kBodyTimeouts) - timeouts, 1u);
  auto records = Records(1);
  ASSERT_EQ(records.size(), 1u);
  // The head was accepted before the body stalled, so this record names its target, unlike that of
  // a refused head.
  EXPECT_EQ(records[0].target, "/echo");
}

TEST(Stats, EachThreadCountsInItsOwnSlotsAndTheSumSeesThemAll) {
  const uint64_t before = stats::Sum(stats::kFirstFree);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) stats::Add(stats::kFirstFree, 2);
    });
  }
  // Joining first makes all additions visible to Sum, and means the counts must outlive the
  // threads that made them: 4 threads x 1000 rounds x 2 = 8000.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(stats::Sum(stats::kFirstFree) - before, 8000u);
}

}  // namespace
}  // namespace web
