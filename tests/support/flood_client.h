// A loopback client that sends a request whose body goes on and on without
// ever blocking on it, and reads what the server answers meanwhile: for
// checks that a server stops reading a body it does not want, and says so,
// however much more the client would send.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace test_support {

struct FloodResult {
  bool connected = false;
  // Bytes the client had sent when the first byte of an answer arrived, or
  // in all when none arrived (or sending went on after it).
  uint64_t sent = 0;
  // Every byte the server sent.
  std::string received;
  // The server ended the connection (end of file or reset).
  bool closed = false;
};

// Connects to 127.0.0.1:`port` and sends `head`, then `piece` over and over,
// `limit` bytes in all at most, reading whatever arrives. Sending stops at
// the first byte received, unless `past_answer`, or when the server has
// gone; reading goes on until the server closes or `timeout` has passed
// since the start. The client's send buffer is kept
// small, so that `sent` is close to what the server has taken.
inline FloodResult Flood(uint16_t port, std::string_view head, std::string_view piece,
                         uint64_t limit, std::chrono::milliseconds timeout,
                         bool past_answer = false) {
  using Clock = std::chrono::steady_clock;
  FloodResult result;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return result;
  const int send_buffer = 64 << 10;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return result;
  }
  result.connected = true;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  const auto deadline = Clock::now() + timeout;
  std::string_view pending = head;  // what is left of the head or of the current piece
  bool sending = true;
  bool reading = true;
  // Past the answer, the server closing its side ends reading only: the
  // connection has ended once sending fails too.
  while (!result.closed) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    const short events = static_cast<short>((reading ? POLLIN : 0) | (sending ? POLLOUT : 0));
    pollfd pfd{fd, events, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    if (reading && (pfd.revents & (POLLIN | POLLHUP | POLLERR))) {
      char chunk[65536];
      for (;;) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
          result.received.append(chunk, static_cast<size_t>(n));
          sending = sending && past_answer;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          reading = false;
          result.closed = !sending || n < 0;
        }
        break;
      }
    }
    if (!sending) {
      result.closed = result.closed || !reading;
      continue;
    }
    if (!(pfd.revents & POLLOUT)) continue;
    if (pending.empty()) pending = piece;
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(pending.size(), limit - result.sent));
    ssize_t n = ::send(fd, pending.data(), want, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      pending.remove_prefix(static_cast<size_t>(n));
      result.sent += static_cast<uint64_t>(n);
      if (result.sent >= limit) sending = false;
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      // The server has gone; what it sent before may still be read.
      sending = false;
      result.closed = !reading;
    }
  }
  ::close(fd);
  return result;
}

}  // namespace test_support
