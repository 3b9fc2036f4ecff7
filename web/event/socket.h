// The socket of an accepted connection as the server's files share it, and
// the reading of the error codes its operations complete with. A socket
// lives on one event loop and is used by that loop's thread only.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/result.h"
#include "base/text.h"

namespace web::internal {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

// Bound to its loop's executor type, so that no operation goes through a
// type-erased executor.
using Socket = tcp::socket::rebind_executor<net::io_context::executor_type>::other;

// Awaits an operation and hands back its error code as a value, to be
// tested, instead of throwing it.
inline constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// What one non-blocking recv(2), send(2), sendmsg(2) or sendfile(2) came to.
struct IoOutcome {
  enum Kind : uint8_t {
    kDone,        // `bytes` were moved
    kWouldBlock,  // nothing can be moved until the socket is ready
    kEnd,         // 0 bytes: the peer closed its side (recv), the file ended (sendfile)
    kFailed,      // the system's `error`: for a socket, the peer is gone
  };
  Kind kind = kDone;
  size_t bytes = 0;
  int error = 0;
};

// Makes the call `io` (one of those, returning its ssize_t and setting
// errno) again while it is interrupted, and says what it came to.
template <class Io>
IoOutcome RetryIo(Io&& io) {
  for (;;) {
    const ssize_t n = io();
    if (n > 0) return {IoOutcome::kDone, static_cast<size_t>(n), 0};
    if (n == 0) return {IoOutcome::kEnd, 0, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoOutcome::kWouldBlock, 0, 0};
    return {IoOutcome::kFailed, 0, errno};
  }
}

// Receives what has arrived on `socket`, up to `size` bytes, without waiting.
inline IoOutcome ReceiveNow(Socket& socket, void* out, size_t size) {
  return RetryIo([&] { return ::recv(socket.native_handle(), out, size, 0); });
}

// The system's reason for a failure, in the lower-case form of the other
// messages ("connection reset by peer").
inline std::string ReasonOf(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return SystemReason(ec.value());
  std::string reason = ec.message();
  if (!reason.empty()) reason[0] = LowerAscii(reason[0]);
  return reason;
}

}  // namespace web::internal
