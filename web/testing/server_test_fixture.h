// What the tests of the server's parts share: a blocking loopback client,
// the comparison of replies without their Date, and a fixture that runs a
// server on a free loopback port with a handler of test paths. For tests only.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "web/server/server.h"
#include "web/server/server_internal.h"

namespace web::server_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A blocking loopback client whose every read has a deadline.
class Client {
 public:
  // With `receive_buffer`, the socket's receive buffer is set to that size
  // before connecting, so that a reply it does not read soon fills it; with
  // `send_buffer`, its send buffer, so that a body the server does not read
  // soon fills it.
  explicit Client(uint16_t port, int receive_buffer = 0, int send_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    if (send_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    }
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

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Ends the sending side: the server reads end of file.
  void CloseSend() { ::shutdown(fd_, SHUT_WR); }

  // How long a read waits for the next bytes before it gives up (5 s unless set).
  void SetReadTimeout(std::chrono::milliseconds timeout) { read_timeout_ = timeout; }
  // How long a send may wait for room before it fails (for ever unless set).
  void SetSendTimeout(std::chrono::milliseconds timeout) {
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  void Send(std::string_view bytes) {
    if (!TrySend(bytes)) ADD_FAILURE() << "send failed";
  }
  // Sends all of `bytes`; false when the server has gone (or the send timed out).
  bool TrySend(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until `n` bytes are buffered; returns them (fewer on EOF or timeout).
  std::string ReadN(size_t n) {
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
        return std::exchange(buffer_, "");
      }
    }
    size_t length = 0;
    std::smatch match;
    std::string head = buffer_.substr(0, end + 4);
    if (!head_only &&
        std::regex_search(head, match, std::regex("\r\nContent-Length: (\\d+)\r\n"))) {
      length = std::stoul(match[1]);
    }
    return ReadN(head.size() + length);
  }

  // True when the server closes the connection within the deadline.
  bool Closed() {
    while (Fill()) {
    }
    return eof_;
  }

  // Everything that arrives until the server closes (see eof()) or the read
  // timeout passes with nothing new.
  std::string ReadToEnd() {
    while (Fill()) {
    }
    return std::exchange(buffer_, "");
  }

  // True when bytes or the end of the connection are waiting, or arrive
  // within `timeout`; nothing is taken from them.
  bool Readable(std::chrono::milliseconds timeout) {
    if (!buffer_.empty() || eof_) return true;
    pollfd pfd{fd_, POLLIN, 0};
    return fd_ >= 0 && ::poll(&pfd, 1, static_cast<int>(timeout.count())) > 0;
  }

  // Whether the server has ended the connection (end of file or reset), as
  // far as it has been read.
  bool eof() const { return eof_; }

 private:
  bool Fill() {
    pollfd pfd{fd_, POLLIN, 0};
    if (fd_ < 0 || ::poll(&pfd, 1, static_cast<int>(read_timeout_.count())) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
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
  std::chrono::milliseconds read_timeout_ = 5s;
};

// The Date value changes every second; tests compare everything else.
inline std::string StripDate(std::string raw) {
  return std::regex_replace(raw,
                            std::regex("\r\nDate: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} "
                                       "\\d\\d:\\d\\d:\\d\\d GMT\r\n"),
                            "\r\nDate: *\r\n");
}

// "HTTP/1.1 200 OK" reply to the test handler, with `extra` fields after Content-Length.
inline std::string Ok(std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nDate: *\r\n" + std::string(extra) + "\r\n" +
         std::string(body);
}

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
    file_ = *file;

    auto server = internal::Server::Start(
        options_, [this](ResponseWriter& w, Request& r) { return Handle(w, r); });
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::move(*server);
  }

  void TearDown() override {
    server_.reset();
    std::filesystem::remove(file_path_);
  }

  // Paths: /echo reads the whole body and returns it (after waiting as many
  // milliseconds as the query says); /noread ignores it; /fields describes
  // the request; /file sends bytes 2..4 of a file between "<" and ">";
  // /close asks for the connection to close; /lie declares a wrong
  // Content-Length; /wait answers "waited" after 100 ms, or as many
  // milliseconds as the query says; /big sends as many MiB of "b" as the
  // query says; /headers lists the request's fields, and adds a reply field
  // for the query "extra", one holding line breaks for "break".
  Task<void> Handle(ResponseWriter& w, Request& r) {
    w.header().Set("Content-Type", "text/plain");
    if (r.path == "/echo") {
      if (!r.query.empty()) {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                        std::chrono::milliseconds(std::stoi(r.query)));
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
      std::string body;
      char piece[1000];
      for (;;) {
        auto got = co_await r.body->ReadSome(piece);
        if (!got) {
          std::lock_guard lock(mutex_);
          body_error_ = got.error().message;
          co_return;
        }
        if (*got == 0) break;
        if (body.empty()) ++bodies_begun_;
        body.append(piece, *got);
      }
      w.Write(body);
    } else if (r.path == "/noread") {
      w.Write("ignored");
    } else if (r.path == "/fields") {
      w.Write(r.method + "|" + r.target + "|" + r.path + "|" + r.raw_path + "|" + r.query + "|" +
              (r.has_query ? "?" : "-") + "|" + r.host + "|" + std::to_string(r.version));
    } else if (r.path == "/file") {
      w.Write("<");
      w.WriteFile(file_, 2, 3);
      w.Write(">");
    } else if (r.path == "/close") {
      w.header().Set("Connection", "close");
      w.Write("bye");
    } else if (r.path == "/headers") {
      for (const auto& [name, value] : r.headers.fields()) {
        w.Write(std::string(name).append("=").append(value).append(";"));
      }
      if (r.query == "extra") w.header().Set("X-Extra", "1");
      if (r.query == "break") {
        w.header().Set("X-Note", "a\r\nSet-Cookie: x=1\nb");
        // Breaks at the end of an eight-byte stretch and in a short tail.
        w.header().Set("X-Word", "abcdefg\rabcdefgh");
        w.header().Set("X-Tail", "abcdefgh\n");
      }
    } else if (r.path == "/wait") {
      const auto wait = r.query.empty() ? 100ms : std::chrono::milliseconds(std::stoi(r.query));
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
      ++waiting_;
      co_await timer.async_wait(boost::asio::use_awaitable);
      --waiting_;
      w.Write("waited");
    } else if (r.path == "/big") {
      w.Write(std::string(static_cast<size_t>(std::stoi(r.query)) << 20, 'b'));
    } else if (r.path == "/lie") {
      w.header().Set("Content-Length", "100");
      w.Write("ab");
    } else {
      w.WriteHeader(404);
    }
  }

  // The error that /echo's last failed body read gave, waited for up to `wait`.
  std::string BodyError(std::chrono::milliseconds wait = 5s) {
    for (auto deadline = Clock::now() + wait; Clock::now() < deadline;) {
      {
        std::lock_guard lock(mutex_);
        if (!body_error_.empty()) return body_error_;
      }
      std::this_thread::sleep_for(5ms);
    }
    return "";
  }

  // Whether `count` handlers of /echo have read the first bytes of their
  // bodies within `within`.
  bool BodiesBegun(int count, std::chrono::milliseconds within = 5s) {
    for (auto deadline = Clock::now() + within; Clock::now() < deadline;) {
      if (bodies_begun_.load() >= count) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // Sockets this process holds, the server's and its clients'.
  static int OpenSockets() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ignored;
      if (std::filesystem::read_symlink(entry.path(), ignored).string().starts_with("socket:")) {
        ++count;
      }
    }
    return count;
  }

  // Whether this process holds `count` sockets within `within`.
  static bool SocketsOpen(int count, std::chrono::milliseconds within = 5s) {
    for (auto deadline = Clock::now() + within; Clock::now() < deadline;) {
      if (OpenSockets() == count) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // Whether `count` handlers of /wait are waiting at once within `within`.
  bool HandlersWaiting(int count, std::chrono::milliseconds within = 5s) {
    for (auto deadline = Clock::now() + within; Clock::now() < deadline;) {
      if (waiting_.load() >= count) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  uint16_t port() const { return server_->port(); }

  // What SetUp starts the server with; a fixture of its own may change it
  // in its constructor.
  ServerOptions options_{.address = "127.0.0.1:0", .threads = 2};
  std::string file_path_;
  std::shared_ptr<File> file_;
  std::unique_ptr<internal::Server> server_;
  std::mutex mutex_;
  std::string body_error_;
  std::atomic<int> waiting_{0};       // handlers of /wait waiting now
  std::atomic<int> bodies_begun_{0};  // handlers of /echo that have read body bytes
};

// A handler that answers every request with an empty reply.
inline Handler NoContent() {
  return [](ResponseWriter& w, Request&) -> Task<void> {
    w.WriteHeader(204);
    co_return;
  };
}

}  // namespace web::server_test
