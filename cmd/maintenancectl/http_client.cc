/*
 * Splits a server URL into its parts and exchanges HTTP/1.1 messages with that server over one
 * non-blocking socket. Open tries the looked-up addresses in turn and keeps the first that
 * connects; Write then sends a request, and ReadReply feeds received bytes to a parser until one
 * reply is whole. Waits on the socket go through waitFor with an absolute deadline, so several
 * waits within one call share a single limit. Bytes that arrive after the end of a reply stay in
 * buffer_ for the next ReadReply.
 */
#include "cmd/maintenancectl/http_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>

#include "web/http1/response_parse.h"

namespace maintenance::ctl {
namespace {

// A reply body larger than this is not one of the service's texts.
constexpr uint64_t kMaxBody = 16 * 1024 * 1024;

// Rounds up, so 0.3 ms left gives 1 and poll does not return just before the deadline. A passed
// deadline gives 0, which makes poll look once without blocking, never a negative value, which
// would make it wait forever. The upper bound keeps the count within an int.
int millisLeft(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits until `fd` is ready for `events` or `deadline` passes; false on the latter.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  // The time left is computed anew on each turn, so signals that interrupt poll cannot stretch the
  // wait.
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, millisLeft(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // let the following call report the error
  }
}

// A colon in the host means an IPv6 address, which needs brackets to keep its port apart: "::1"
// and "9000" give "[::1]:9000".
std::string joinHostPort(const std::string& host, const std::string& port) {
  return host.find(':') == std::string::npos ? host + ":" + port : "[" + host + "]:" + port;
}

// Connects one non-blocking socket; the open descriptor, or the errno.
tl::expected<int, int> connectOne(const addrinfo& ai, Clock::time_point deadline) {
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
  if (fd < 0) return tl::unexpected(errno);
  int err = 0;
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    err = errno;
    // A non-blocking connect usually ends here. The socket turns writable when the attempt is
    // over, whether it succeeded or not, so the outcome must be read from SO_ERROR, which is 0 on
    // success.
    if (err == EINPROGRESS) {
      if (!waitFor(fd, POLLOUT, deadline)) {
        err = ETIMEDOUT;
      } else {
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
  }
  if (err != 0) {
    ::close(fd);
    return tl::unexpected(err);
  }
  return fd;
}

}  // namespace

web::Result<ServerUrl> ParseServerUrl(std::string_view url) {
  auto invalid = [&](std::string_view why) {
    return web::Fail("invalid server URL \"" + std::string(url) + "\": " + std::string(why));
  };
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return invalid("only http:// URLs are supported");
  std::string_view rest = url.substr(kScheme.size());
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // A lone "/" is accepted. The test for npos must come first, as substr throws when it starts
  // past the end.
  if (end != std::string_view::npos && rest.substr(end) != "/") {
    return invalid("give the address only, with no path or query");
  }
  if (authority.find('@') != std::string_view::npos) return invalid("a user part is not supported");

  // authority keeps the text as written while port is normalized below: for "h:0080" they are
  // "h:0080" and "80".
  ServerUrl parsed{.host = {}, .port = "80", .authority = std::string(authority)};
  std::string_view port;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return invalid("unclosed \"[\"");
    parsed.host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(":")) return invalid("unexpected text after \"]\"");
    if (!after.empty()) port = after.substr(1);
    if (!after.empty() && port.empty()) return invalid("the port is empty");
  } else {
    // The first colon splits, so an IPv6 address without brackets is refused: "::1" gives an empty
    // host here.
    size_t colon = authority.find(':');
    parsed.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return invalid("the port is empty");
    }
  }
  if (parsed.host.empty()) return invalid("the host is empty");
  for (unsigned char c : parsed.host) {
    if (c <= 0x20 || c >= 0x7f) return invalid("the host holds a blank or a control character");
  }
  if (!port.empty()) {
    // from_chars must consume the whole text, so "80x" is refused although it starts with a
    // number. 65536 still fits in value and fails the range test; a number too large for unsigned
    // is reported through ec.
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || ptr != port.data() + port.size() || value < 1 || value > 65535 ||
        port.front() == '+') {
      return invalid("the port must be a number from 1 to 65535");
    }
    parsed.port = std::to_string(value);
  }
  return parsed;
}

web::Result<HttpConnection> HttpConnection::Open(const ServerUrl& url, Clock::time_point deadline) {
  const std::string where = joinHostPort(url.host, url.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, &found); rc != 0) {
    // EAI_SYSTEM says that the real reason is in errno; the other codes have texts of their own.
    std::string reason = rc == EAI_SYSTEM ? web::SystemReason(errno) : ::gai_strerror(rc);
    return web::Fail("lookup " + url.host + ": " + reason);
  }
  int last_error = ECONNREFUSED;
  int fd = -1;
  for (addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
    auto connected = connectOne(*ai, deadline);
    if (connected) {
      fd = *connected;
    } else {
      last_error = connected.error();
      // The addresses share one deadline, so once it has passed the remaining ones would have no
      // time to connect.
      if (last_error == ETIMEDOUT) break;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) return web::Fail("connect " + where + ": " + web::SystemReason(last_error));
  return HttpConnection(fd);
}

// The source is left with -1, so its destructor does not close the socket that this object now
// owns. Unread bytes move along, as they belong to the same stream.
HttpConnection::HttpConnection(HttpConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

HttpConnection& HttpConnection::operator=(HttpConnection&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

web::Result<void> HttpConnection::Write(std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a peer that has gone is an error value here, not SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return web::Fail("send: " + web::SystemReason(errno));
    if (!waitFor(fd_, POLLOUT, deadline)) return web::Fail("send: " + web::SystemReason(ETIMEDOUT));
  }
  return {};
}

bool HttpConnection::WaitReadable(Clock::time_point deadline) {
  // Bytes already taken from the socket are invisible to poll, so the buffer has to be asked
  // first.
  return !buffer_.empty() || waitFor(fd_, POLLIN, deadline);
}

web::Result<HttpReply> HttpConnection::ReadReply(Clock::time_point deadline, bool to_head) {
  web::ResponseParser parser(kMaxBody, to_head);
  while (!parser.Done()) {
    if (!buffer_.empty()) {
      // The parser reports how many bytes it used. Those of a following reply stay in buffer_, as
      // when a 100 and a 200 arrive in one chunk.
      auto used = parser.Put(buffer_);
      if (!used) return web::Fail("the reply is not HTTP: " + used.error().message);
      buffer_.erase(0, *used);
      // Without this exit a finished reply would wait for more bytes that may never come.
      if (parser.Done()) break;
    }
    if (!waitFor(fd_, POLLIN, deadline)) {
      return web::Fail("no reply within the timeout");
    }
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer_.append(chunk, static_cast<size_t>(n));
    } else if (n == 0) {
      // A close can be the proper end of a body that announces no length, which PutEof decides.
      // GotSome separates a server that sent nothing from one that stopped midway.
      if (!parser.GotSome()) return web::Fail("the connection closed without a reply");
      if (!parser.PutEof()) return web::Fail("the connection closed before a whole reply came");
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return web::Fail("receive: " + web::SystemReason(errno));
    }
  }
  return parser.Take();
}

}  // namespace maintenance::ctl
