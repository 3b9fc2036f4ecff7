// A small blocking HTTP/1.1 client over plain sockets, for the companion
// tool: one request per connection, every wait bounded by a deadline.
// A connection belongs to one thread; nothing is shared between connections.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "web/http1/response_parse.h"

namespace maintenance::ctl {

using Clock = std::chrono::steady_clock;

// Where the service listens, read from a URL such as "http://127.0.0.1:8000/".
struct ServerUrl {
  std::string host;       // a name or an address, IPv6 without its brackets
  std::string port;       // decimal; "80" when the URL names none
  std::string authority;  // host and port as written in the URL, for the Host header
};

// The parts of a plain "http://HOST[:PORT][/]" URL. Fails, with a message
// that names the URL, for another scheme, a path, query or user part, an
// empty host or a port that is not a number from 1 to 65535.
[[nodiscard]] web::Result<ServerUrl> ParseServerUrl(std::string_view url);

// One reply as the service sent it.
using HttpReply = web::ParsedResponse;

// One client connection. Closes its socket when it goes.
class HttpConnection {
 public:
  // Connects to the first address of `url` that accepts before `deadline`.
  // Fails with "connect HOST:PORT: <reason>" or a name-lookup message.
  [[nodiscard]] static web::Result<HttpConnection> Open(const ServerUrl& url,
                                                        Clock::time_point deadline);

  HttpConnection(HttpConnection&& other) noexcept;
  HttpConnection& operator=(HttpConnection&& other) noexcept;
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;
  ~HttpConnection();

  // Sends all of `bytes`. Fails when the peer has gone or `deadline` passes.
  [[nodiscard]] web::Result<void> Write(std::string_view bytes, Clock::time_point deadline);

  // True when reply bytes have arrived (or the peer closed) before `deadline`,
  // false when the deadline passed first. Does not consume anything.
  [[nodiscard]] bool WaitReadable(Clock::time_point deadline);

  // Reads one whole reply, an interim 1xx reply included; `to_head` for the
  // reply to a HEAD request, which has no body whatever its headers say.
  // Fails when the bytes are not HTTP, the peer closes before the reply
  // ends, or `deadline` passes.
  [[nodiscard]] web::Result<HttpReply> ReadReply(Clock::time_point deadline, bool to_head = false);

 private:
  explicit HttpConnection(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::string buffer_;  // bytes received but not yet taken by a reply
};

}  // namespace maintenance::ctl
