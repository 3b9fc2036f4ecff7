// The socket of an accepted connection as the server's files share it, and
// the reading of the error codes its operations complete with. A socket
// lives on one event loop and is used by that loop's thread only.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <string>

#include "web/result.h"
#include "web/text.h"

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

// The system's reason for a failure, in the lower-case form of the other
// messages ("connection reset by peer").
inline std::string ReasonOf(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return SystemReason(ec.value());
  std::string reason = ec.message();
  if (!reason.empty()) reason[0] = LowerAscii(reason[0]);
  return reason;
}

}  // namespace web::internal
