// The server's event loops and how connections reach them: the listening
// socket, the accept loop that deals connections out to the loops in turn
// (and what it does when accepting fails), and the stop, begun by a stop
// signal or by Shutdown. A Listener is set up and started by one
// controlling thread; the accept loop and the stop run on the first loop.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "web/event/socket.h"
#include "web/event/task.h"
#include "web/message/handler.h"
#include "web/server/server_options.h"
#include "web/server/workers.h"

namespace web::internal {

class Listener {
 public:
  // Sets up one event loop per thread of options.threads (0: one per core).
  Listener(const ServerOptions& options, Handler handler);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Reads the stop signals from `signal_fd`, a signalfd it takes over, once
  // serving: SIGTERM and SIGINT stop as Shutdown does, SIGQUIT at once, and
  // SIGHUP is told and ignored.
  void StopOnSignals(int signal_fd);
  // Opens, binds and listens, then calls options.on_listening. Fails with
  // "listen tcp <address>: ..." or with on_listening's error.
  [[nodiscard]] Result<void> Listen();
  // Starts accepting, and runs the loops from `first` on on threads of their
  // own; the caller runs those before `first` by Run.
  void Serve(size_t first);
  void Run(size_t loop);
  // Stops every loop; their connections are dropped when the Listener goes.
  void StopLoops();
  // Waits for the threads that Serve started to end.
  void JoinThreads();
  // Begins a stop as SIGTERM does; from any thread.
  void Shutdown();
  // Waits for a stop to end; true when every loop has stopped.
  [[nodiscard]] bool WaitFinished(std::chrono::milliseconds timeout);

  // The port listened on (useful after asking for port 0).
  uint16_t port() const { return listening_port_; }
  uint16_t side_port() const { return side_port_; }
  // Why accepting failed for good, once the loops stopped for it.
  const std::optional<Error>& failure() const { return failure_; }

 private:
  Task<void> acceptLoop();
  // Hands `socket`, accepted for loop `next`, to that loop to be served as
  // `config` says; the loop after it in turn.
  size_t dealOut(size_t next, Socket socket, const SessionConfig& config, bool side);
  // The side port's accept loop: no cap but its reserve, no letting go.
  Task<void> acceptSide();
  // Opens, binds and listens `acceptor` on `address`, its port into `port`.
  // Fails with "listen tcp <address>: ...".
  [[nodiscard]] Result<void> listenOn(tcp::acceptor& acceptor, const std::string& address,
                                      uint16_t& port);
  Task<void> readSignals();
  // The stop, run on the first loop. beginStop(false) stops accepting and
  // lets requests in flight finish for the grace period; beginStop(true),
  // or a second beginStop, closes every connection at once. Once every
  // loop is drained, or soon after closing everything, the loops stop.
  void beginStop(bool at_once);
  void closeAll(const char* why);
  void loopDrained();
  void finish();
  void tell(const std::string& line) const {
    if (options_.notice) options_.notice(line);
  }
  // Sets the cap on connections, each loop's share of the memory for
  // unfinished heads and the descriptors each may keep for reuse.
  void setLimits();
  // Requests being served: open connections that wait for no request.
  size_t busyConnections() const;
  // The time since the stop began, as "0.42s".
  std::string stopTime() const;

  // Declared before the loops, so that they outlive every connection
  // coroutine, which the loops destroy.
  ServerOptions options_;
  // How its connections are served: its handler and what is told of them.
  SessionConfig session_config_;
  // What the loops share, declared before them, which refer to it.
  LoopsShared shared_;
  // One event loop per thread. A connection lives on one loop from accept to
  // close, so its coroutine never migrates and needs no locks; the accept
  // loop runs on the first and deals connections out in turn.
  std::vector<std::unique_ptr<net::io_context>> loops_;
  // The workers of each loop, owned by it.
  std::vector<Workers*> workers_;
  size_t kept_files_ = 128;  // descriptors each loop may keep for reuse
  // Keep every loop running while it has no connection.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards_;
  std::optional<tcp::acceptor> acceptor_;
  // The side port, when the options have one, and how it is served.
  std::optional<tcp::acceptor> side_acceptor_;
  SessionConfig side_config_;
  uint16_t side_port_ = 0;
  // The port listened on, kept apart: a stop closes the acceptor on its loop.
  uint16_t listening_port_ = 0;
  std::optional<Error> failure_;  // written by the accept loop before it stops the loops
  std::vector<std::thread> threads_;

  enum class Phase { kServing, kDraining, kClosing, kStopped };
  // The stop's state; on the first loop only.
  Phase phase_ = Phase::kServing;
  std::chrono::steady_clock::time_point stop_began_;
  // The grace period, then the time given to connections being closed.
  std::optional<net::steady_timer> stop_timer_;
  // What the accept loop waits on while every connection allowed is open;
  // cancelled when one ends.
  std::optional<net::steady_timer> room_timer_;
  // Accepting waits at the cap with nothing left to let go, as the log said
  // once; on the first loop only.
  bool full_ = false;
  // The signalfd, when stop signals are read.
  std::optional<net::posix::stream_descriptor> signals_;
  // Loops with connections still open since the stop began.
  std::atomic<size_t> loops_busy_{0};
  std::mutex finished_mutex_;
  std::condition_variable finished_changed_;
  bool finished_ = false;
};

}  // namespace web::internal
