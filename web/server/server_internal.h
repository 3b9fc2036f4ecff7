// The server's parts that tests and fuzzing reach: a server run in the
// background (web/server/server.cc) and the splitting of a listen address
// (web/server/listener.cc). Server's Start, port, Shutdown, WaitStopped and Stop
// are called from one controlling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "web/message/handler.h"
#include "web/server/server.h"

namespace web::internal {

class Listener;

// The server behind ListenAndServe, split into listening and serving so that
// tests can run one in the background on a free port and stop it again.
class Server {
 public:
  // Listens on options.address and serves `handler` on options.threads
  // background threads (0 means one per core). The error says why listening failed.
  [[nodiscard]] static Result<std::unique_ptr<Server>> Start(const ServerOptions& options,
                                                             Handler handler);
  ~Server();  // stops, as Stop does
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port listened on (useful after asking for port 0).
  uint16_t port() const;
  // The side port listened on, when the options have one.
  uint16_t side_port() const;
  // Begins a stop as SIGTERM does to ListenAndServe: closes the listening
  // socket and idle connections, lets requests in flight finish, and closes
  // what is left after the grace period. A second call closes everything at
  // once. Returns at once.
  void Shutdown();
  // Waits up to `timeout` for a stop begun by Shutdown to end; true when it
  // has ended and the threads are joined.
  [[nodiscard]] bool WaitStopped(std::chrono::milliseconds timeout);
  // Stops accepting and serving, drops every open connection and joins the threads.
  void Stop();

 private:
  explicit Server(std::unique_ptr<Listener> listener);
  std::unique_ptr<Listener> listener_;
};

struct HostPort {
  std::string host;  // without brackets; "" for every interface
  std::string port;  // digits or a service name
};

// Splits a listen address: "host:port", ":port", "[v6]:port". Fails with a
// short reason ("missing port in address", ...) for any other shape.
[[nodiscard]] Result<HostPort> SplitHostPort(std::string_view address);

}  // namespace web::internal
