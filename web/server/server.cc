#include "web/server/server.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <utility>

#include "web/server/listener.h"
#include "web/server/server_internal.h"

namespace web {

namespace {

// Raises the soft limit on open descriptors to the hard one: every
// connection holds one, and reaching the limit stalls accepting.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

namespace internal {

Server::Server(std::unique_ptr<Listener> listener) : listener_(std::move(listener)) {}

Server::~Server() { Stop(); }

Result<std::unique_ptr<Server>> Server::Start(const ServerOptions& options, Handler handler) {
  auto listener = std::make_unique<Listener>(options, std::move(handler));
  if (auto listened = listener->Listen(); !listened) return Unexpected(listened.error());
  listener->Serve(0);
  return std::unique_ptr<Server>(new Server(std::move(listener)));
}

uint16_t Server::port() const { return listener_->port(); }

uint16_t Server::side_port() const { return listener_->side_port(); }

void Server::Shutdown() { listener_->Shutdown(); }

bool Server::WaitStopped(std::chrono::milliseconds timeout) {
  if (!listener_->WaitFinished(timeout)) return false;
  Stop();
  return true;
}

void Server::Stop() {
  listener_->StopLoops();
  listener_->JoinThreads();
}

}  // namespace internal

Result<void> ListenAndServe(const ServerOptions& options, Handler handler) {
  raiseDescriptorLimit();
  // Blocked before listening, so that a signal sent once the port answers
  // is never handled the default way, and before the threads start, which
  // inherit the mask. A blocked signal waits in the signalfd instead.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int signal : {SIGTERM, SIGINT, SIGQUIT, SIGHUP}) sigaddset(&stop_signals, signal);
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  int signal_fd = ::signalfd(-1, &stop_signals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signal_fd < 0) return Fail("signalfd: " + SystemReason(errno));

  internal::Listener listener(options, std::move(handler));
  listener.StopOnSignals(signal_fd);
  if (auto listened = listener.Listen(); !listened) return listened;
  // The calling thread runs the first loop, which also accepts.
  listener.Serve(1);
  listener.Run(0);
  listener.JoinThreads();
  if (listener.failure()) return Unexpected(*listener.failure());
  return {};
}

}  // namespace web
