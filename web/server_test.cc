/*
 * Runs the server against real loopback clients, and single connections in process through
 * ServeBytes, and compares replies byte for byte once the Date value is blanked. Most tests use a
 * fixture that starts a two-thread background server on a free port, whose handler picks its
 * behaviour by path, while the test thread plays the clients. What a handler learns from a failed
 * body read comes back through a string under a mutex, since handlers run on the server's threads.
 * Parameterized suites cover request fields, broken chunk lines and refusals, and the last tests
 * cover address splitting and start-up. Where a test can't observe the server's progress it polls
 * with a deadline or sleeps briefly.
 */
#include "web/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "web/chunked.h"
#include "web/server_internal.h"

namespace web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A blocking loopback client whose every read has a deadline.
class Client {
 public:
  // A failed connect is recorded without ending the test. The descriptor is then -1, so reads fail
  // at once instead of waiting and the destructor closes nothing.
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "cannot connect to port " << port;
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() { Close(); }

  // Resetting the descriptor makes a second call harmless: the destructor would otherwise close a
  // number that may since belong to another socket in this process.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Ends the sending side: the server reads end of file.
  void CloseSend() { ::shutdown(fd_, SHUT_WR); }

  // One send may take only part of the bytes, so the rest is sent in further rounds. MSG_NOSIGNAL
  // turns a connection closed by the server into a failed send instead of a SIGPIPE. Only reads
  // have a deadline; a send can block while the server isn't reading.
  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        ADD_FAILURE() << "send failed";
        return;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads until `n` bytes are buffered; returns them (fewer on EOF or timeout).
  std::string ReadN(size_t n) {
    // Bytes past `n` stay in the buffer for the next call. That is how several pipelined replies
    // arriving in one read are handed out one by one.
    while (buffer_.size() < n && Fill()) {
    }
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, out.size());
    return out;
  }

  // One whole response as received: its head, and a body of Content-Length
  // bytes unless `head_only`.
  std::string ReadResponse(bool head_only = false) {
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) {
        ADD_FAILURE() << "no complete response head; got: " << buffer_;
        // Emptying the buffer keeps the broken remains out of the next response read from this
        // client.
        return std::exchange(buffer_, "");
      }
    }
    size_t length = 0;
    std::smatch match;
    std::string head = buffer_.substr(0, end + 4);
    // The pattern needs the line break after the number, which the head includes even when this is
    // its last field. Without the field the length stays 0, which fits a 204 reply. For a reply to
    // HEAD the field is present but no body follows, so using it would wait for missing bytes or
    // swallow the start of the next reply.
    if (!head_only &&
        std::regex_search(head, match, std::regex("\r\nContent-Length: (\\d+)\r\n"))) {
      length = std::stoul(match[1]);
    }
    return ReadN(head.size() + length);
  }

  // True when the server closes the connection within the deadline.
  bool Closed() {
    // Reads on until the connection ends, so bytes that still arrive don't count against it. A
    // timeout leaves the flag unset and gives false.
    while (Fill()) {
    }
    return eof_;
  }

 private:
  bool Fill() {
    pollfd pfd{fd_, POLLIN, 0};
    // The five seconds apply to each wait, not to a whole response: every arriving piece starts
    // them anew. A negative descriptor is turned away first because poll ignores such entries and
    // would just sit out the time.
    if (fd_ < 0 || ::poll(&pfd, 1, 5000) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // Both an orderly end (0) and an error such as a reset (-1) count as closed.
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

// The Date value changes every second; tests compare everything else.
std::string StripDate(std::string raw) {
  // The pattern spells out the whole date form, as in "Sun, 06 Nov 1994 08:49:37 GMT". A date in
  // any other shape is left in place and makes the comparison fail, so the format is tested too.
  // Every match is replaced, which suits output holding several replies.
  return std::regex_replace(raw,
                            std::regex("\r\nDate: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} "
                                       "\\d\\d:\\d\\d:\\d\\d GMT\r\n"),
                            "\r\nDate: *\r\n");
}

// "HTTP/1.1 200 OK" reply to the test handler, with `extra` fields after Content-Length.
std::string Ok(std::string_view body, std::string_view extra = "") {
  // The order of fields is part of what is compared: Content-Type, Content-Length, Date, then
  // `extra`. Each field in `extra` must bring its own line break, as in "Connection: close\r\n",
  // because only the empty line is added after it.
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nDate: *\r\n" + std::string(extra) + "\r\n" +
         std::string(body);
}

// Gives each test a server and a temporary file of its own, so no connection or recorded error
// carries over between tests.
class ServerTest : public testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/server-test-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "0123456789", 10), 10);
    ::close(fd);
    file_path_ = path;
    auto file = File::Open(file_path_);
    ASSERT_TRUE(file);
    // The local result goes away when SetUp returns, which leaves this member as the fixture's
    // only reference. The test that checks the use count for 1 depends on that.
    file_ = *file;

    // Port 0 lets the kernel choose a free port, which tests read back through port(). The handler
    // captures the fixture, so the server has to be stopped before the fixture's members go. The
    // grace period is taken here, once; changing the member later has no effect.
    auto server = internal::Server::Start(
        ServerOptions{.address = "127.0.0.1:0", .threads = 2, .grace_period = grace_period_},
        [this](ResponseWriter& w, Request& r) { return Handle(w, r); });
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::move(*server);
  }

  // The server goes first: destroying it joins its threads, so no handler can touch the file, the
  // mutex or the error string afterwards. Leaving this to the destructor would be too late, as the
  // mutex and the string are declared after the server and so are destroyed before it.
  void TearDown() override {
    server_.reset();
    std::filesystem::remove(file_path_);
  }

  // Paths: /echo reads the whole body and returns it; /noread ignores it;
  // /fields describes the request; /file sends bytes 2..4 of a file between
  // "<" and ">"; /close asks for the connection to close; /lie declares a
  // wrong Content-Length; /headers lists the request's fields, and adds a
  // reply field for the query "extra", one holding line breaks for "break".
  Task<void> Handle(ResponseWriter& w, Request& r) {
    w.header().Set("Content-Type", "text/plain");
    if (r.path == "/echo") {
      std::string body;
      char piece[1000];
      for (;;) {
        auto got = co_await r.body->ReadSome(piece);
        // The message is stored under the lock because this runs on a server thread while the test
        // thread polls for it. The handler then returns without writing anything.
        if (!got) {
          std::lock_guard lock(mutex_);
          body_error_ = got.error().message;
          co_return;
        }
        // A read of zero bytes marks the end of the body. The piece of 1000 bytes is small on
        // purpose for large bodies: one of 300000 bytes takes at least 300 reads.
        if (*got == 0) break;
        body.append(piece, *got);
      }
      w.Write(body);
    } else if (r.path == "/noread") {
      w.Write("ignored");
    } else if (r.path == "/fields") {
      // The "?" or "-" tells an empty query from none, as the query text is empty in both cases:
      // "/fields?" gives "/fields||?|h|11" at the end and "/fields" gives "/fields||-|h|11". The
      // last number is 11 for HTTP/1.1 and 10 for HTTP/1.0.
      w.Write(r.method + "|" + r.target + "|" + r.path + "|" + r.raw_path + "|" + r.query + "|" +
              (r.has_query ? "?" : "-") + "|" + r.host + "|" + std::to_string(r.version));
    } else if (r.path == "/file") {
      w.Write("<");
      // Offset 2 and length 3 of "0123456789" give "234", so the whole reply is "<234>", five
      // bytes from two memory pieces and a file piece.
      w.WriteFile(file_, 2, 3);
      w.Write(">");
    } else if (r.path == "/close") {
      w.header().Set("Connection", "close");
      w.Write("bye");
    } else if (r.path == "/headers") {
      for (const auto& [name, value] : r.headers.fields()) w.Write(name + "=" + value + ";");
      if (r.query == "extra") w.header().Set("X-Extra", "1");
      if (r.query == "break") {
        w.header().Set("X-Note", "a\r\nSet-Cookie: x=1\nb");
        // Breaks at the end of an eight-byte stretch and in a short tail.
        w.header().Set("X-Word", "abcdefg\rabcdefgh");
        w.header().Set("X-Tail", "abcdefgh\n");
      }
    } else if (r.path == "/lie") {
      // The two bytes written contradict the 100 declared. The reply is expected to carry the true
      // length, 2, or a client would wait for 98 bytes that never come or take them from the next
      // reply.
      w.header().Set("Content-Length", "100");
      w.Write("ab");
    } else {
      w.WriteHeader(404);
    }
  }

  // Waits for the handler's failed read, which happens on a server thread some time after the
  // client or the server ends the connection. On timeout it returns an empty string, so the
  // caller's comparison fails rather than hangs.
  std::string BodyError() {
    for (auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
      {
        std::lock_guard lock(mutex_);
        if (!body_error_.empty()) return body_error_;
      }
      std::this_thread::sleep_for(5ms);
    }
    return "";
  }

  uint16_t port() const { return server_->port(); }

  // Longer than the 5 s waits in the tests, so a stop that ends within those was not ended by the
  // grace period. Fixtures that need another value must set it before SetUp runs.
  std::chrono::milliseconds grace_period_ = 30s;
  std::string file_path_;
  std::shared_ptr<File> file_;
  std::unique_ptr<internal::Server> server_;
  std::mutex mutex_;
  // Holds the message of the latest failed body read. The handler writes it and the test thread
  // reads it, both under `mutex_`.
  std::string body_error_;
};

// True once connecting to `port` is refused, tried for up to 5 s.
bool Refused(uint16_t port) {
  // Shutdown only begins a stop, so the first attempts may still connect. Other connect errors are
  // retried as well; only a refusal shows that nothing listens on the port.
  for (auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Kept before the close below, which may overwrite errno.
    int error = errno;
    ::close(fd);
    if (connected != 0 && error == ECONNREFUSED) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST_F(ServerTest, ReadsSizedAndChunkedBodies) {
  Client c(port());
  c.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nhello world");
  EXPECT_EQ(StripDate(c.ReadResponse()), Ok("hello world"));

  // Chunk extensions and trailers are read past; the request after the body
  // in the same write is answered next, not read out of the body.
  c.Send(
      "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nTrailer: x\r\n\r\n"
      "GET /fields HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(StripDate(c.ReadResponse()), Ok("hello world"));
  EXPECT_EQ(StripDate(c.ReadResponse()), Ok("GET|/fields|/fields|/fields||-|h|11"));

  // Larger than any buffer on the way, in many reads.
  std::string big(300000, 'x');
  // Puts a changing letter at every seventh byte: 'a' at 0, 'h' at 7, 'o' at 14. The pattern
  // repeats only after 182 bytes, so pieces that were lost, doubled or swapped between reads are
  // likely to show, which a run of equal bytes would hide.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  c.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 300000\r\n\r\n" + big);
  EXPECT_EQ(StripDate(c.ReadResponse()), Ok(big));
}

TEST_F(ServerTest, SendsContinueOnlyWhenTheHandlerReads) {
  {
    Client c(port());
    c.Send("POST /echo HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    // The interim reply is exactly 25 bytes and has to be taken off first: it ends in an empty
    // line too, so ReadResponse would take it for the final reply. The body is held back until it
    // arrives, as a client that sends Expect does.
    EXPECT_EQ(c.ReadN(25), "HTTP/1.1 100 Continue\r\n\r\n");
    c.Send("abcde");
    EXPECT_EQ(StripDate(c.ReadResponse()), Ok("abcde"));
  }
  {
    // The handler refuses without reading: no 100, and the connection closes
    // because the client may still send the body.
    Client c(port());
    c.Send("POST /noread HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    EXPECT_EQ(StripDate(c.ReadResponse()), Ok("ignored", "Connection: close\r\n"));
    EXPECT_TRUE(c.Closed());
  }
}

TEST_F(ServerTest, AnswersPipelinedRequestsInOrder) {
  Client c(port());
  // All requests go out in one send, before any reply is read. The Host values differ so that a
  // /fields reply made from another request's data would show.
  c.Send(
      "GET /fields?a HTTP/1.1\r\nHost: one\r\n\r\n"
      "GET /lie HTTP/1.1\r\nHost: two\r\n\r\n"
      "DELETE /fields HTTP/1.1\r\nHost: three\r\n\r\n"
      "GET /close HTTP/1.1\r\nHost: four\r\n\r\n"
      "GET /fields HTTP/1.1\r\nHost: never\r\n\r\n");
  EXPECT_EQ(StripDate(c.ReadResponse()), Ok("GET|/fields?a|/fields|/fields|a|?|one|11"));
  // A wrong Content-Length from a handler must not break the framing.
  EXPECT_EQ(StripDate(c.ReadResponse()), Ok("ab"));
  EXPECT_EQ(StripDate(c.ReadResponse()), Ok("DELETE|/fields|/fields|/fields||-|three|11"));
  EXPECT_EQ(StripDate(c.ReadResponse()), Ok("bye", "Connection: close\r\n"));
  EXPECT_TRUE(c.Closed());
}

TEST_F(ServerTest, DrainsASmallUnreadBodyAndClosesOnALargeOne) {
  Client small(port());
  // The ten digits are never read by the handler, so the server has to read past them itself.
  // Otherwise they would become the start of the next request line and the GET would be refused.
  small.Send(
      "POST /noread HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789"
      "GET /fields HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(StripDate(small.ReadResponse()), Ok("ignored"));
  EXPECT_EQ(StripDate(small.ReadResponse()), Ok("GET|/fields|/fields|/fields||-|h|11"));

  Client large(port());
  // Only 1000 of the 300000 declared bytes are sent. The reply must come without waiting for the
  // rest, and the connection can't be kept, since the next request would begin only after bytes
  // that never arrive.
  large.Send("POST /noread HTTP/1.1\r\nHost: h\r\nContent-Length: 300000\r\n\r\n" +
             std::string(1000, 'x'));
  EXPECT_EQ(StripDate(large.ReadResponse()), Ok("ignored", "Connection: close\r\n"));
  EXPECT_TRUE(large.Closed());
}

TEST_F(ServerTest, ClientLeavingMidBodyFailsTheReadAndSparesTheServer) {
  {
    Client c(port());
    // Ten of the 100 declared bytes are sent, then the end of the scope closes the socket while
    // the handler waits for the other 90.
    c.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nonly ten b");
  }
  // Waiting for the error first makes sure the failure has happened before the next client checks
  // that the server still works.
  EXPECT_EQ(BodyError(), "unexpected EOF");
  Client next(port());
  next.Send("GET /fields HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(StripDate(next.ReadResponse()), Ok("GET|/fields|/fields|/fields||-|h|11"));
}

TEST_F(ServerTest, HeadSendsTheHeadOfGetWithoutBody) {
  Client c(port());
  // Both requests go out together so that a body wrongly sent for HEAD would be caught: its five
  // bytes would stand in front of the GET reply and break the second comparison.
  c.Send("HEAD /file HTTP/1.1\r\nHost: h\r\n\r\nGET /file HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(StripDate(c.ReadResponse(/*head_only=*/true)),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nDate: *\r\n\r\n");
  EXPECT_EQ(StripDate(c.ReadResponse()), Ok("<234>"));
}

TEST_F(ServerTest, LineBreaksInAReplyFieldCannotStartAnotherField) {
  Client c(port());
  c.Send("GET /headers?break HTTP/1.1\r\nHost: h\r\n\r\n");
  // Each CR and each LF becomes one space, so the CRLF after "a" turns into two and the lone LF
  // before "b" into one. The text "Set-Cookie: x=1" stays part of the X-Note value.
  EXPECT_EQ(StripDate(c.ReadResponse()),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Note: a  Set-Cookie: x=1 b\r\n"
            "X-Word: abcdefg abcdefgh\r\nX-Tail: abcdefgh \r\nContent-Length: 7\r\nDate: "
            "*\r\n\r\nHost=h;");
}

TEST_F(ServerTest, IdleConnectionHoldsNoFileOfItsLastReply) {
  Client c(port());
  c.Send("GET /file HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(StripDate(c.ReadResponse()), Ok("<234>"));
  // The connection stays open and idle; only the fixture still holds the file.
  auto deadline = Clock::now() + 5s;
  while (file_.use_count() > 1 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // The count is polled above because the client may have the last byte before the serving thread
  // lets go of its reference. The 1 left is the fixture's own.
  EXPECT_EQ(file_.use_count(), 1);
}

TEST_F(ServerTest, NothingOfOneRequestReachesTheNext) {
  // Requests on several connections of the same threads, one after another:
  // each handler sees only its own fields, and each reply only its own.
  for (int round = 0; round < 3; ++round) {
    Client a(port());
    a.Send("GET /headers?extra HTTP/1.1\r\nHost: h\r\nX-One: 1\r\nX-Two: 2\r\n\r\n");
    // The body is 7 bytes for "Host=h;" and 8 for each of the two X fields, 23 in all. A field
    // left over from an earlier request would change both the list and the length.
    EXPECT_EQ(StripDate(a.ReadResponse()),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Extra: 1\r\n"
              "Content-Length: 23\r\nDate: *\r\n\r\nHost=h;X-One=1;X-Two=2;");
    Client b(port());
    b.Send("GET /headers HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(StripDate(b.ReadResponse()), Ok("Host=h;"));
    // The first connection is used again after the second one's request, now with fewer fields, so
    // remains of either would show.
    a.Send("GET /fields HTTP/1.1\r\nHost: g\r\n\r\n");
    EXPECT_EQ(StripDate(a.ReadResponse()), Ok("GET|/fields|/fields|/fields||-|g|11"));
    // A refused head reaches no handler and leaves nothing behind either.
    b.Send("GET /fields HTTP/1.1\r\nHost: h\r\n folded\r\n\r\n");
    // Only the status line is compared: its 24 characters end with "Bad Request". The refusal
    // comes from the line that starts with a space.
    EXPECT_EQ(b.ReadResponse().substr(0, 24), "HTTP/1.1 400 Bad Request");
  }
}

TEST_F(ServerTest, ConnectionsTakeTurnsWhileHandlersWaitForBodies) {
  // Handlers left waiting for their bodies on several connections while
  // other connections send requests in rounds: every request is answered on
  // its own connection with its own fields, however the turns interleave.
  constexpr int kWaiting = 6;
  // There are far more connections than the two threads. With six handlers waiting, at least one
  // thread has three or more suspended while it answers the others.
  constexpr int kOthers = 20;
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::make_unique<Client>(port()));
    // Four of the six declared bytes are sent, which leaves the handler suspended in its second
    // read at the latest.
    waiting.back()->Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\n\r\nbody");
  }
  std::vector<std::unique_ptr<Client>> others;
  for (int i = 0; i < kOthers; ++i) others.push_back(std::make_unique<Client>(port()));
  for (int round = 0; round < 3; ++round) {
    const std::string host = "r" + std::to_string(round);
    // Every connection sends before any reply is read, so up to 20 requests are outstanding at
    // once in each round.
    for (int i = 0; i < kOthers; ++i) {
      others[i]->Send("GET /fields?" + std::to_string(i) + " HTTP/1.1\r\nHost: " + host +
                      "\r\n\r\n");
    }
    for (int i = 0; i < kOthers; ++i) {
      const std::string q = std::to_string(i);
      EXPECT_EQ(StripDate(others[i]->ReadResponse()),
                Ok("GET|/fields?" + q + "|/fields|/fields|" + q + "|?|" + host + "|11"))
          << "round " << round << ", connection " << i;
    }
  }
  // Completes each body with exactly two bytes, such as "0!" for the first, giving "body0!". This
  // holds only while the index has one digit; with more than ten waiting connections the declared
  // length of 6 would no longer fit.
  for (int i = 0; i < kWaiting; ++i) waiting[i]->Send(std::to_string(i) + "!");
  for (int i = 0; i < kWaiting; ++i) {
    EXPECT_EQ(StripDate(waiting[i]->ReadResponse()), Ok("body" + std::to_string(i) + "!")) << i;
  }
}

TEST_F(ServerTest, NothingOfAClosedConnectionReachesTheNext) {
  // A connection on each thread ends inside a request head; the next
  // connection on each thread sees nothing of that head.
  Client first(port());
  Client second(port());
  for (Client* c : {&first, &second}) {
    c->Send("GET /fields?left HTTP/1.1\r\nHost: le");
    // Ends only the sending side, so the server sees the head cut short while this client can
    // still watch the server close.
    c->CloseSend();
    EXPECT_TRUE(c->Closed());
  }
  for (int i = 0; i < 2; ++i) {
    Client c(port());
    c.Send("GET /fields HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(StripDate(c.ReadResponse()), Ok("GET|/fields|/fields|/fields||-|h|11")) << i;
  }
}

TEST_F(ServerTest, StoppingClosesWaitingAndBusyConnections) {
  Client idle(port());
  idle.Send("GET /fields HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(StripDate(idle.ReadResponse()), Ok("GET|/fields|/fields|/fields||-|h|11"));
  Client reading(port());
  reading.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nhalf");
  Client silent(port());
  // Lets the server take up the body's first bytes.
  std::this_thread::sleep_for(20ms);
  // Destroying the server stops it without any grace and joins its threads. TearDown then finds
  // nothing left to stop.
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
  pipelining.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nab");
  // Lets the server take up the bodies' first bytes.
  std::this_thread::sleep_for(20ms);
  server_->Shutdown();
  EXPECT_TRUE(Refused(port()));
  EXPECT_TRUE(idle.Closed());
  // Two handlers are still waiting for their bodies, so the stop can't have ended. A false result
  // leaves the server in place, and it can be waited for again below.
  EXPECT_FALSE(server_->WaitStopped(100ms));

  // "half" and "-rest!" make up the ten declared bytes. The reply begins only after the stop did,
  // which is why it announces that the connection closes.
  reading.Send("-rest!");
  EXPECT_EQ(StripDate(reading.ReadResponse()), Ok("half-rest!", "Connection: close\r\n"));
  EXPECT_TRUE(reading.Closed());
  // The request in flight is the connection's last: the next one is not answered.
  pipelining.Send("cdGET /fields HTTP/1.1\r\nHost: never\r\n\r\n");
  EXPECT_EQ(StripDate(pipelining.ReadResponse()), Ok("abcd", "Connection: close\r\n"));
  EXPECT_TRUE(pipelining.Closed());
  EXPECT_TRUE(server_->WaitStopped(5s));
}

class ShortGraceTest : public ServerTest {
 protected:
  // The constructor runs before SetUp, which hands the value to the server. Setting it in a test's
  // body would come too late.
  ShortGraceTest() { grace_period_ = 300ms; }
};

TEST_F(ShortGraceTest, ClosesWhatIsStillOpenWhenTheGracePeriodEnds) {
  Client reading(port());
  reading.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nhalf");
  std::this_thread::sleep_for(20ms);
  // Taken before the stop begins, so the measured time includes the whole grace period and the
  // lower bound of 300 ms below is fair.
  auto start = Clock::now();
  server_->Shutdown();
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
  std::this_thread::sleep_for(20ms);
  server_->Shutdown();
  // Shows that the first call is still waiting for the half-sent body; the default grace period of
  // 30 s has hardly begun.
  EXPECT_FALSE(server_->WaitStopped(200ms));
  auto second = Clock::now();
  server_->Shutdown();
  EXPECT_TRUE(server_->WaitStopped(5s));
  // One second is far below the 30 s grace period, so the stop must have ended because of the
  // second call.
  EXPECT_LT(Clock::now() - second, 1s);
  EXPECT_EQ(BodyError(), "operation canceled");
  EXPECT_TRUE(reading.Closed());
}

TEST_F(ServerTest, AcceptRetriesWhenOutOfDescriptors) {
#ifdef MAINTENANCE_SANITIZE_UNDEFINED
  GTEST_SKIP() << "the undefined-behaviour sanitizer needs free descriptors";
#endif
  // The client's socket has to exist before the limit is lowered: server and client share this
  // process, and afterwards neither can open a descriptor.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // With the limit at the lowest free descriptor number, accept(2) fails with EMFILE.
  int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit low = saved;
  // The limit is one above the highest number allowed. If the lowest free number is 12, a limit of
  // 12 allows 0 to 11, and all of those are taken.
  low.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port());
  // Connecting works although the server can't accept: the kernel completes the connection in the
  // listen queue, and the request waits in the socket's buffer.
  int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  std::string request = "GET /fields HTTP/1.1\r\nHost: h\r\n\r\n";
  ssize_t sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::this_thread::sleep_for(100ms);  // several failed attempts
  // The limit is restored before the results are checked. An assertion that failed earlier would
  // leave the test with the low limit still in force for everything that follows in this process.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(connected, 0);
  ASSERT_EQ(sent, static_cast<ssize_t>(request.size()));

  pollfd pfd{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 5000), 1) << "no reply after the limit was restored";
  char reply[512];
  ssize_t n = ::recv(fd, reply, sizeof reply, 0);
  ::close(fd);
  ASSERT_GT(n, 0);
  EXPECT_EQ(StripDate(std::string(reply, static_cast<size_t>(n))),
            Ok("GET|/fields|/fields|/fields||-|h|11"));
}

struct FieldsCase {
  const char* name;
  const char* request;
  const char* fields;  // the /fields body
  const char* extra;   // fields of the reply after Date
};

class RequestFieldsTest : public ServerTest, public testing::WithParamInterface<FieldsCase> {};

TEST_P(RequestFieldsTest, Describes) {
  Client c(port());
  c.Send(GetParam().request);
  EXPECT_EQ(StripDate(c.ReadResponse()), Ok(GetParam().fields, GetParam().extra))
      << GetParam().request;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RequestFieldsTest,
    testing::Values(
        FieldsCase{"decoded_path_and_query", "GET /fie%6Cds?x=%41&y HTTP/1.1\r\nHost: h:80\r\n\r\n",
                   "GET|/fie%6Cds?x=%41&y|/fields|/fie%6Cds|x=%41&y|?|h:80|11", ""},
        FieldsCase{"empty_query", "GET /fields? HTTP/1.1\r\nHost: h\r\n\r\n",
                   "GET|/fields?|/fields|/fields||?|h|11", ""},
        FieldsCase{"absolute_form_host_wins",
                   "GET http://other.test:8080/fields HTTP/1.1\r\nHost: h\r\n\r\n",
                   "GET|http://other.test:8080/fields|/fields|/fields||-|other.test:8080|11", ""},
        FieldsCase{"http10_without_host", "GET /fields HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                   "GET|/fields|/fields|/fields||-||10", "Connection: keep-alive\r\n"},
        FieldsCase{"method_as_sent", "get /fields HTTP/1.1\r\nHost: h\r\n\r\n",
                   "get|/fields|/fields|/fields||-|h|11", ""},
        FieldsCase{"empty_lines_before_request", "\r\n\r\nGET /fields HTTP/1.1\r\nHost: \r\n\r\n",
                   "GET|/fields|/fields|/fields||-||11", ""}),
    [](const auto& p) { return std::string(p.param.name); });

struct ChunkLineCase {
  const char* name;
  // A std::string rather than a pointer because one case is built at run time from the length
  // limit.
  std::string body_start;  // sent after the head; the client then waits
  const char* reason;
};

// GoogleTest finds this by argument lookup, so it has to stay in the type's namespace. Without it
// a failing case would be shown as a dump of the struct's raw bytes.
void PrintTo(const ChunkLineCase& c, std::ostream* os) { *os << c.name; }

class ChunkLineTest : public ServerTest, public testing::WithParamInterface<ChunkLineCase> {};

// The client sends no more and keeps its side open: the refusal must come
// from the line as it stands, not from bytes or an end that never arrive.
TEST_P(ChunkLineTest, IsRefusedAtItsFirstLineBreak) {
  Client c(port());
  // The /noread handler never looks at the body and would answer "ignored". The 400 expected
  // instead shows that the broken line is noticed even when no handler reads it.
  c.Send("POST /noread HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
         GetParam().body_start);
  // The length in the expected head counts the final newline too: for "bad line ending" the
  // message is 57 bytes.
  const std::string message =
      std::string("400 Bad Request: malformed request body: ") + GetParam().reason + "\n";
  EXPECT_EQ(StripDate(c.ReadResponse()),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nContent-Length: " +
                std::to_string(message.size()) + "\r\nDate: *\r\nConnection: close\r\n\r\n" +
                message);
  EXPECT_TRUE(c.Closed());
}

// The cases differ in where the break shows: a CRLF with a quote still open, a backslash before
// it, a bare CR or LF inside quotes or after the size, and the same in a later chunk, the last
// chunk and a trailer. A bare CR needs the byte after it to be told from a CRLF, hence the "h".
// The overlong line has no break at all and is refused for its length.
INSTANTIATE_TEST_SUITE_P(
    Lines, ChunkLineTest,
    testing::Values(
        ChunkLineCase{"quote_open_at_line_end", "5;name=\"abc; def\r\n", "bad chunk extension"},
        ChunkLineCase{"quote_open_before_a_request",
                      "5;name=\"abc; def\r\nGET /fields HTTP/1.1\r\nHost: h\r\n\r\n",
                      "bad chunk extension"},
        ChunkLineCase{"escaped_line_break", "5;name=\"abc\\\r\n", "bad chunk extension"},
        ChunkLineCase{"cr_inside_quotes", "5;name=\"a\rb\"\r\n", "bad line ending"},
        ChunkLineCase{"lf_inside_quotes", "5;name=\"a\nb\"\r\n", "bad line ending"},
        ChunkLineCase{"bare_lf_after_size", "5\n", "bad line ending"},
        ChunkLineCase{"bare_cr_after_size", "5\rh", "bad line ending"},
        ChunkLineCase{"second_chunk_line", "1\r\na\r\n1;x=\"\r\n", "bad chunk extension"},
        ChunkLineCase{"last_chunk_quote_open", "0;name=\"abc\r\n", "bad chunk extension"},
        ChunkLineCase{"trailer_bare_lf", "0\r\nX: 1\n", "bad line ending"},
        ChunkLineCase{"line_too_long", "5;" + std::string(kMaxChunkLine, 'a'),
                      "chunk line too long"}),
    [](const auto& p) { return std::string(p.param.name); });

// A handler that answers every request with an empty reply.
Handler NoContent() {
  return [](ResponseWriter& w, Request&) -> Task<void> {
    w.WriteHeader(204);
    // This statement makes the lambda a coroutine; without it the body would have to return a Task
    // itself.
    co_return;
  };
}

struct RefusalCase {
  const char* name;
  // Several inputs carry a complete valid request after the refused one. If the server went on
  // reading, its 204 reply would appear in the output.
  std::string input;
  std::string output;  // Date stripped
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusalBytesTest : public testing::TestWithParam<RefusalCase> {};

// Every byte the server writes for one connection, its requests in one send.
TEST_P(RefusalBytesTest, Exactly) {
  // The small head limit lets a field of 2000 bytes exceed it, while the other cases' heads stay
  // well below.
  const ServerOptions options{.address = "", .max_header_bytes = 1024, .threads = 1};
  // The whole output is compared, so a missing byte, a body after a HEAD refusal or an extra reply
  // fails the test.
  EXPECT_EQ(StripDate(internal::ServeBytes(GetParam().input, NoContent(), options)),
            GetParam().output);
}

const std::string kNext = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";

// The body repeats the status line's text: "400 Bad Request" with ": bad field" and a newline is
// 27 bytes. For HEAD the body is left out but Content-Length still gives that 27.
std::string Refusal(std::string_view status, std::string_view message, bool head_only) {
  std::string body = std::string(status) + std::string(message) + "\n";
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\nDate: *\r\nConnection: close\r\n\r\n" +
         (head_only ? "" : body);
}

// A reply to HEAD has the status and fields of the reply to GET and no body,
// also when the request is refused before any handler sees it.
INSTANTIATE_TEST_SUITE_P(
    Requests, RefusalBytesTest,
    testing::Values(
        RefusalCase{"head_without_host", "HEAD / HTTP/1.1\r\n\r\n" + kNext,
                    Refusal("400 Bad Request", ": missing required Host header", true)},
        RefusalCase{"get_without_host", "GET / HTTP/1.1\r\n\r\n" + kNext,
                    Refusal("400 Bad Request", ": missing required Host header", false)},
        RefusalCase{"head_after_empty_lines", "\r\n\r\nHEAD / HTTP/1.1\r\nHost: a/b\r\n\r\n",
                    Refusal("400 Bad Request", ": malformed Host header", true)},
        RefusalCase{"lower_case_head_is_another_method", "head / HTTP/1.1\r\n\r\n",
                    Refusal("400 Bad Request", ": missing required Host header", false)},
        RefusalCase{"head_bad_field", "HEAD / HTTP/1.1\r\nHost: h\r\nBad Name: x\r\n\r\n",
                    Refusal("400 Bad Request", ": bad field", true)},
        RefusalCase{"head_http_2", "HEAD / HTTP/2.0\r\nHost: h\r\n\r\n" + kNext,
                    Refusal("505 HTTP Version Not Supported", "", true)},
        RefusalCase{"head_too_large",
                    "HEAD / HTTP/1.1\r\nHost: h\r\nX: " + std::string(2000, 'a') + "\r\n\r\n",
                    Refusal("431 Request Header Fields Too Large", "", true)},
        RefusalCase{"head_too_large_unfinished", "HEAD / HTTP/1.1\r\nX: " + std::string(2000, 'a'),
                    Refusal("431 Request Header Fields Too Large", "", true)},
        RefusalCase{
            "head_with_broken_chunked_body",
            "HEAD / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
            "5;a=\"x\r\n" +
                kNext,
            Refusal("400 Bad Request", ": malformed request body: bad chunk extension", true)},
        RefusalCase{"head_after_a_served_request",
                    kNext + "HEAD / HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n",
                    "HTTP/1.1 204 No Content\r\nDate: *\r\n\r\n" +
                        Refusal("400 Bad Request", ": bad Content-Length", true)}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(SplitHostPortTest, Splits) {
  struct Case {
    const char* address;
    const char* host;
    const char* port;
    const char* error;
  };
  // A null error marks an address that must split. An empty port after the colon is accepted, as
  // in "[::]:". "::1:80" fails because without brackets the end of the host can't be told.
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
      // The assertions guard the accesses after them: an error is read only from a failed split,
      // and a host and port only from a good one.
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
  // This server has to stay alive through the loop below, since it is what keeps the port taken
  // for the first case.
  auto first =
      internal::Server::Start(ServerOptions{.address = "127.0.0.1:0", .threads = 1}, NoContent());
  ASSERT_TRUE(first) << first.error().message;
  std::string taken = "127.0.0.1:" + std::to_string((*first)->port());

  struct Case {
    std::string address;
    std::string error;
  };
  // Each message starts with "listen tcp" and the address as given, then the reason. 65536 is one
  // above the largest port number.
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

// A loopback port that was free a moment ago.
uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so bind picks a free one and getsockname reads back which. The socket never
  // listens or connects before it is closed.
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
  // The port has to be known beforehand: the callback runs inside Start, before there is a server
  // to ask for its port.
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
  // The callback ran on this thread, so a restriction it puts on its own thread is in place before
  // the serving threads start and inherit it.
  EXPECT_EQ(caller, std::this_thread::get_id());
  EXPECT_TRUE(connected);

  // Its error ends the start, and the port is free again.
  const uint16_t other = freePort();
  options.address = "127.0.0.1:" + std::to_string(other);
  options.on_listening = [] { return Fail("sandbox: refused"); };
  auto refused = internal::Server::Start(options, NoContent());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "sandbox: refused");
  // Uses the same port again, so a socket left open by the failed Start would show up as a bind
  // error instead. The call also returns only because the callback fails; otherwise it would serve
  // until a signal. It leaves SIGTERM, SIGINT, SIGQUIT and SIGHUP blocked in this thread for the
  // tests that follow.
  EXPECT_EQ(ListenAndServe(options, NoContent()).error().message, "sandbox: refused");
}

TEST(ListenTest, ListensOnEveryInterfaceAndByName) {
  for (const char* address : {":0", "localhost:0", "[::]:0"}) {
    auto server =
        internal::Server::Start(ServerOptions{.address = address, .threads = 1}, NoContent());
    // Only the IPv6 address may fail to listen, as a machine can lack IPv6. A failure of the other
    // two is a test failure.
    if (!server && std::string_view(address) == "[::]:0") continue;  // no IPv6 here
    ASSERT_TRUE(server) << address << ": " << server.error().message;
    Client c((*server)->port());
    c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(StripDate(c.ReadResponse()), "HTTP/1.1 204 No Content\r\nDate: *\r\n\r\n") << address;
  }
}

}  // namespace
}  // namespace web
