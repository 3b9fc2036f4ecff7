// The server's listening, accepting and stopping: listen addresses and
// their errors, accepting when out of descriptors or failing for good, and
// the graceful stop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "web/server/server.h"
#include "web/server/server_internal.h"
#include "web/testing/server_test_fixture.h"

namespace web {
namespace {

using namespace server_test;

// True once connecting to `port` is refused, tried for up to 5 s.
bool Refused(uint16_t port) {
  // The stop closes the listening socket on the server's first loop, so a connection may still
  // succeed just after Shutdown returns. Each try needs a fresh socket, since one that has
  // connected cannot show a later refusal.
  for (auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Kept before close, which may overwrite errno.
    int error = errno;
    ::close(fd);
    // Only a refusal counts. A connection that succeeds, or fails in another way, leads to another
    // try 5 ms later until the deadline.
    if (connected != 0 && error == ECONNREFUSED) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST_F(ServerTest, StoppingClosesWaitingAndBusyConnections) {
  Client idle(port());
  idle.Send("GET /fields HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(StripDate(idle.ReadResponse()), Ok("GET|/fields|/fields|/fields||-|h|11"));
  Client reading(port());
  // Four of the ten bytes announced, so the request stays in flight with its handler waiting for
  // the other six.
  reading.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nhalf");
  ASSERT_TRUE(BodiesBegun(1));
  // Counted before the silent client connects. Client and server share this process, so one
  // connection adds two sockets to the count.
  const int sockets = OpenSockets();
  Client silent(port());
  // Its own end and the one the server accepted.
  ASSERT_TRUE(SocketsOpen(sockets + 2)) << "the silent client was not accepted";
  // The server is destroyed without a Shutdown, so no request gets time to finish. The connection
  // between requests, the one halfway through a body and the one that never sent a byte must all
  // be closed.
  server_.reset();
  EXPECT_TRUE(idle.Closed());
  EXPECT_TRUE(reading.Closed());
  EXPECT_TRUE(silent.Closed());
}

TEST_F(ServerTest, ShutdownAnswersRequestsInFlightAndClosesTheRest) {
  Client idle(port());
  idle.Send("GET /fields HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(StripDate(idle.ReadResponse()), Ok("GET|/fields|/fields|/fields||-|h|11"));
  Client reading(port());
  reading.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nhalf");
  Client pipelining(port());
  // Two of four bytes. The later send completes this body with "cd" and carries a second request
  // in the same write.
  pipelining.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nab");
  ASSERT_TRUE(BodiesBegun(2));
  server_->Shutdown();
  // Accepting has to end while both bodies are still incomplete, not only once the requests are
  // done.
  EXPECT_TRUE(Refused(port()));
  EXPECT_TRUE(idle.Closed());
  // Two requests still lack part of their bodies, so the stop must not have ended yet.
  EXPECT_FALSE(server_->WaitStopped(100ms));

  reading.Send("-rest!");
  // "half" and "-rest!" make up the ten bytes announced, so the request is answered in full during
  // the stop, and the reply tells the client that the connection closes.
  EXPECT_EQ(StripDate(reading.ReadResponse()), Ok("half-rest!", "Connection: close\r\n"));
  EXPECT_TRUE(reading.Closed());
  // As clients do once they have read to the end: the stop waits for it.
  reading.Close();
  // The request in flight is the connection's last: the next one is not answered.
  pipelining.Send("cdGET /fields HTTP/1.1\r\nHost: never\r\n\r\n");
  EXPECT_EQ(StripDate(pipelining.ReadResponse()), Ok("abcd", "Connection: close\r\n"));
  EXPECT_TRUE(pipelining.Closed());
  pipelining.Close();
  EXPECT_TRUE(server_->WaitStopped(5s));
}

class ShortGraceTest : public ServerTest {
 protected:
  // GoogleTest constructs the fixture before it calls SetUp, so the shorter grace period is
  // already in the options by then.
  ShortGraceTest() { options_.grace_period = 300ms; }
};

TEST_F(ShortGraceTest, ClosesWhatIsStillOpenWhenTheGracePeriodEnds) {
  Client reading(port());
  reading.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nhalf");
  ASSERT_TRUE(BodiesBegun(1));
  // Taken before Shutdown, so that the time measured covers the whole grace period and cannot come
  // out shorter than it.
  auto start = Clock::now();
  server_->Shutdown();
  // 200 ms lies within the 300 ms grace period, and the six missing bytes never come, so only the
  // end of that period can finish the stop.
  EXPECT_FALSE(server_->WaitStopped(200ms));
  EXPECT_TRUE(server_->WaitStopped(5s));
  EXPECT_GE(Clock::now() - start, 300ms);
  // The handler's read failed as when the client leaves.
  EXPECT_EQ(BodyError(), "operation canceled");
  EXPECT_TRUE(reading.Closed());
}

TEST_F(ServerTest, SecondShutdownClosesAtOnce) {
  Client reading(port());
  reading.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nhalf");
  ASSERT_TRUE(BodiesBegun(1));
  server_->Shutdown();
  // Shows that the first Shutdown is still waiting for the request, so that the end seen below is
  // the work of the second.
  EXPECT_FALSE(server_->WaitStopped(200ms));
  auto second = Clock::now();
  server_->Shutdown();
  EXPECT_TRUE(server_->WaitStopped(5s));
  // Measured from the second call: the stop must follow from it promptly instead of waiting for
  // the grace period to run out.
  EXPECT_LT(Clock::now() - second, 1s);
  EXPECT_EQ(BodyError(), "operation canceled");
  EXPECT_TRUE(reading.Closed());
}

// What this process writes to stderr from its construction on, held in a
// pipe and read from there; passed on to stderr when the object goes.
class StderrCapture {
 public:
  // Non-blocking, so that drain ends at an empty pipe instead of waiting for more. This holds for
  // the write end too: with the pipe full, a write to stderr fails rather than blocks.
  StderrCapture() {
    int ends[2];
    // Without a pipe both descriptors stay -1: stderr is left as it was, and the destructor has
    // nothing to restore or close.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // A second descriptor for the real stderr, needed to put it back later. If it cannot be had,
    // stderr is not redirected at all.
    saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (saved_ >= 0) ::dup2(ends[1], STDERR_FILENO);
    ::close(ends[1]);
    read_end_ = ends[0];
  }
  // The order matters: stderr is restored first, then the rest of the pipe is read, and only then
  // is the text written out. Written any earlier, it would go back into the pipe.
  ~StderrCapture() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
    }
    drain();
    if (read_end_ >= 0) ::close(read_end_);
    std::fputs(text_.c_str(), stderr);
  }
  // A copy would restore and close the same descriptors a second time.
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Whether what was written holds `text`, or comes to within `within`.
  bool Holds(std::string_view text, std::chrono::milliseconds within = 5s) {
    // Reads and searches before looking at the clock, so text already written is found even when
    // `within` is zero. The search covers everything since construction, so a message that arrives
    // in pieces, or came before this call, is found too.
    for (auto deadline = Clock::now() + within;;) {
      drain();
      if (text_.find(text) != std::string::npos) return true;
      // Worked out anew each round, so that unrelated output, which also wakes the poll, does not
      // prolong the wait. Less than a millisecond left rounds down to zero and ends it.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (read_end_ < 0 || left <= 0ms) return false;
      pollfd pfd{read_end_, POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(left.count()));
    }
  }

 private:
  // Takes what the pipe holds, reading no descriptor but its own.
  void drain() {
    char chunk[4096];
    ssize_t n;
    // Ends on -1 when the pipe is empty and on 0 when no write end is open any more.
    while (read_end_ >= 0 && (n = ::read(read_end_, chunk, sizeof chunk)) > 0) {
      text_.append(chunk, static_cast<size_t>(n));
    }
  }

  int saved_ = -1;
  int read_end_ = -1;
  // All that was read so far, kept for later searches and for passing on at the end.
  std::string text_;
};

TEST_F(ServerTest, AcceptRetriesWhenOutOfDescriptors) {
#ifdef MAINTENANCE_SANITIZE_UNDEFINED
  GTEST_SKIP() << "the undefined-behaviour sanitizer needs free descriptors";
#endif
  // Made before the limit is lowered, since the client could not get a descriptor afterwards.
  // Connecting and sending need no further one.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Where the server tells of its pause, opened while descriptors are free.
  StderrCapture told;
  // With the limit at the lowest free descriptor number, accept(2) fails with EMFILE.
  int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  // Only the soft limit changes. The hard limit stays, so the process may raise the soft one again
  // without privileges.
  rlimit low = saved;
  // The limit is one above the highest number allowed. If 12 is the lowest free number, a limit of
  // 12 allows 0 to 11, which are all taken.
  low.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port());
  // Succeeds although the server cannot accept: the kernel completes the connection in the listen
  // queue and keeps the request until it is accepted. The results are only stored here, because a
  // failed ASSERT returns from the test and would leave the process with the low limit.
  int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  std::string request = "GET /fields HTTP/1.1\r\nHost: h\r\n\r\n";
  ssize_t sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  const bool paused = told.Holds("accept: too many open files; pausing until connections end\n");
  // Held a while longer, so that the first retries, 5, 10 and 20 ms apart,
  // fail too.
  if (paused) std::this_thread::sleep_for(40ms);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(connected, 0);
  ASSERT_EQ(sent, static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(paused) << "accepting never failed";

  pollfd pfd{fd, POLLIN, 0};
  // The connection that could not be accepted must not be lost: a retry takes it from the queue
  // and its request is answered.
  ASSERT_EQ(::poll(&pfd, 1, 5000), 1) << "no reply after the limit was restored";
  char reply[512];
  ssize_t n = ::recv(fd, reply, sizeof reply, 0);
  ::close(fd);
  ASSERT_GT(n, 0);
  EXPECT_EQ(StripDate(std::string(reply, static_cast<size_t>(n))),
            Ok("GET|/fields|/fields|/fields||-|h|11"));
  // Only the start of the line is compared, as the length of the pause varies from run to run.
  EXPECT_TRUE(told.Holds("accept: accepting again after "));
}

TEST(SplitHostPortTest, Splits) {
  struct Case {
    const char* address;
    const char* host;
    const char* port;
    const char* error;
  };
  // A null error means that the split succeeds; otherwise host and port are null and not looked
  // at. Brackets are dropped from the host, and the port stays text: "http" is not looked up, and
  // an empty port passes.
  const Case cases[] = {
      {"127.0.0.1:8000", "127.0.0.1", "8000", nullptr},
      {":80", "", "80", nullptr},
      {"localhost:http", "localhost", "http", nullptr},
      {"[::1]:8080", "::1", "8080", nullptr},
      {"[::]:", "::", "", nullptr},
      {"localhost", nullptr, nullptr, "missing port in address"},
      {"::1:80", nullptr, nullptr, "too many colons in address"},
      {"[::1]", nullptr, nullptr, "missing port in address"},
      {"[::1:80", nullptr, nullptr, "missing ']' in address"},
      {"[::1]x:80", nullptr, nullptr, "missing port in address"},
  };
  for (const Case& c : cases) {
    auto split = internal::SplitHostPort(c.address);
    if (c.error) {
      ASSERT_FALSE(split) << c.address;
      EXPECT_EQ(split.error().message, c.error) << c.address;
    } else {
      ASSERT_TRUE(split) << c.address << ": " << split.error().message;
      EXPECT_EQ(split->host, c.host) << c.address;
      EXPECT_EQ(split->port, c.port) << c.address;
    }
  }
}

TEST(ListenTest, ReportsAddressAndReason) {
  // Kept alive to the end of the test, so that the port the kernel chose for it stays taken for
  // the first case below.
  auto first =
      internal::Server::Start(ServerOptions{.address = "127.0.0.1:0", .threads = 1}, NoContent());
  ASSERT_TRUE(first) << first.error().message;
  std::string taken = "127.0.0.1:" + std::to_string((*first)->port());

  struct Case {
    std::string address;
    std::string error;
  };
  // Each case fails at a different step: binding, splitting the address, the range of the port
  // (65535 is the highest) and looking up a service name. The prefix repeats the address as it was
  // given.
  const Case cases[] = {
      {taken, "listen tcp " + taken + ": bind: address already in use"},
      {"localhost", "listen tcp localhost: address localhost: missing port in address"},
      {"127.0.0.1:65536", "listen tcp 127.0.0.1:65536: address 65536: invalid port"},
      {"127.0.0.1:no-such-service",
       "listen tcp 127.0.0.1:no-such-service: lookup "
       "tcp/no-such-service: unknown port"},
  };
  for (const Case& c : cases) {
    auto second =
        internal::Server::Start(ServerOptions{.address = c.address, .threads = 1}, NoContent());
    ASSERT_FALSE(second) << c.address;
    EXPECT_EQ(second.error().message, c.error);
  }
}

// The descriptors of this process's listening sockets.
std::set<int> listeningSockets() {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    int listening = 0;
    socklen_t size = sizeof listening;
    // Descriptors that are not sockets, such as the one the directory iterator has open, make
    // getsockopt fail and are passed over. Connected sockets report 0.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0) {
      fds.insert(fd);
    }
  }
  return fds;
}

TEST(ListenTest, AcceptFailingForGoodEndsServingAndNamesTheAddress) {
  // Sockets that listened before this server started are left alone by the callback below.
  const std::set<int> before = listeningSockets();
  ServerOptions options{.address = "127.0.0.1:0", .threads = 2};
  // Runs after the socket listens and before accepting starts, so the very first accept already
  // meets the failure.
  options.on_listening = [&]() -> Result<void> {
    // Shut down, the socket no longer listens, and accepting on it fails
    // for good (EINVAL), unlike running out of descriptors.
    for (int fd : listeningSockets()) {
      if (!before.contains(fd)) ::shutdown(fd, SHUT_RD);
    }
    return {};
  };
  // A thread cannot be joined with a time limit, so the result comes through a future, which can
  // be waited for that way.
  std::promise<Result<void>> done;
  std::future<Result<void>> result = done.get_future();
  std::thread serving([&] { done.set_value(ListenAndServe(options, NoContent())); });
  // Without this, a server that went on serving would make the join below hang instead of failing
  // the test.
  if (result.wait_for(5s) != std::future_status::ready) {
    // Still serving: stopped as its SIGQUIT stops it, which the thread reads.
    ::pthread_kill(serving.native_handle(), SIGQUIT);
  }
  serving.join();
  Result<void> served = result.get();
  ASSERT_FALSE(served) << "served on after accepting failed";
  // The address is the one from the options, with port 0, not the port actually bound.
  EXPECT_EQ(served.error().message, "accept tcp 127.0.0.1:0: invalid argument");
}

// A loopback port that was free a moment ago.
uint16_t freePort() {
  // The port in `addr` stays 0, so bind lets the kernel choose one and getsockname reads it back.
  // The socket never listens, and closing it gives the port up.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(ListenTest, OnListeningRunsOnTheCallerOnceTheSocketListens) {
  // Chosen beforehand, because the callback connects while Start is still running and there is no
  // server yet to ask for its port.
  const uint16_t port = freePort();
  int calls = 0;
  bool connected = false;
  std::thread::id caller;
  ServerOptions options{.address = "127.0.0.1:" + std::to_string(port), .threads = 2};
  options.on_listening = [&]() -> Result<void> {
    ++calls;
    caller = std::this_thread::get_id();
    // The listen queue takes the connection although nothing accepts yet.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return {};
  };
  auto server = internal::Server::Start(options, NoContent());
  ASSERT_TRUE(server) << server.error().message;
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(caller, std::this_thread::get_id());
  EXPECT_TRUE(connected);

  // Its error ends the start, and the port is free again.
  const uint16_t other = freePort();
  options.address = "127.0.0.1:" + std::to_string(other);
  options.on_listening = [] { return Fail("sandbox: refused"); };
  auto refused = internal::Server::Start(options, NoContent());
  ASSERT_FALSE(refused);
  // The callback's error arrives unchanged, without the "listen tcp" prefix that errors of
  // listening carry.
  EXPECT_EQ(refused.error().message, "sandbox: refused");
  // Uses the same port again, so it also shows that the failed start released it: otherwise bind
  // would fail first and the message would differ.
  EXPECT_EQ(ListenAndServe(options, NoContent()).error().message, "sandbox: refused");
}

TEST(ListenTest, ListensOnEveryInterfaceAndByName) {
  // An empty host, a name that has to be looked up, and the IPv6 wildcard in brackets. Port 0
  // keeps the cases clear of ports in use.
  for (const char* address : {":0", "localhost:0", "[::]:0"}) {
    auto server =
        internal::Server::Start(ServerOptions{.address = address, .threads = 1}, NoContent());
    // Only the IPv6 case may fail to start; with the other two addresses a failure fails the test.
    if (!server && std::string_view(address) == "[::]:0") continue;  // no IPv6 here
    ASSERT_TRUE(server) << address << ": " << server.error().message;
    Client c((*server)->port());
    c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(StripDate(c.ReadResponse()), "HTTP/1.1 204 No Content\r\nDate: *\r\n\r\n") << address;
  }
}

}  // namespace
}  // namespace web
