#include "web/testing/serve_bytes.h"

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <exception>
#include <memory>
#include <stdexcept>

#include "web/event/socket.h"
#include "web/server/workers.h"

namespace web::internal {

std::string ServeBytes(std::string_view input, const Handler& handler,
                       const ServerOptions& options) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::runtime_error("socketpair: " + SystemReason(errno));
  }
  net::io_context ioc(1);
  // The connection code needs only a stream socket, so one end of a local
  // pair stands in for an accepted TCP connection; the TCP options it sets
  // simply fail.
  Socket server(ioc);
  server.assign(tcp::v4(), fds[0]);
  auto client = std::make_shared<net::local::stream_protocol::socket>(
      ioc, net::local::stream_protocol(), fds[1]);
  auto rethrow = +[](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  };

  // No worker is kept idle.
  const SessionConfig config = SessionConfigOf(options, handler);
  auto& workers = net::make_service<Workers>(ioc, LoopLimitsOf(options), 0, rethrow,
                                             /*shared=*/nullptr);
  workers.Start(std::move(server), config);
  // The client writes and reads at once, so that neither side can stall on
  // a full socket buffer.
  net::co_spawn(
      ioc,
      [client, input]() -> Task<void> {
        auto [ec, n] =
            co_await net::async_write(*client, net::buffer(input.data(), input.size()), kTuple);
        (void)n;
        error_code ignored;
        if (!ec) client->shutdown(tcp::socket::shutdown_send, ignored);
      },
      rethrow);
  std::string output;
  net::co_spawn(
      ioc,
      [client, &output, &ioc]() -> Task<void> {
        char chunk[16384];
        for (;;) {
          auto [ec, n] = co_await client->async_read_some(net::buffer(chunk), kTuple);
          output.append(chunk, n);
          if (ec) break;
        }
        // The server has closed: its loop's timers need not run out.
        ioc.stop();
      },
      rethrow);
  ioc.run();
  return output;
}

}  // namespace web::internal
