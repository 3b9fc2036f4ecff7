#include "web/server/listener.h"

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstdio>
#include <exception>

#include "base/file.h"
#include "base/text.h"
#include "web/event/limits.h"
#include "web/server/server_internal.h"

namespace web::internal {

namespace {

using namespace std::chrono_literals;

void reportException(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "connection ended by an exception: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "connection ended by an unknown exception\n");
  }
}

// Accept failures that pass: out of descriptors or memory, or a connection
// that went away before it was accepted. accept(2) also reports pending
// network errors of the new connection, which pass as well.
bool isTemporaryAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// The listen address as messages name it: as given, or ":80" for the
// default of port 80 on every interface.
std::string addressText(const std::string& address) { return address.empty() ? ":80" : address; }

// A duration in seconds for a log line: "30s", "0.25s".
std::string secondsText(std::chrono::milliseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%gs", static_cast<double>(duration.count()) / 1000);
  return text;
}

// One loop per processor that this process may run on: a container or a
// systemd unit given some of the machine's processors would otherwise run
// a loop for each of them all.
unsigned threadCount(unsigned requested) {
  if (requested != 0) return requested;
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&allowed)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Descriptors the process holds now, counted in /proc; a guess from the
// loops' own (an epoll, an eventfd and a timerfd each) where that cannot be read.
size_t openDescriptors(size_t loops) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 3 + 3 * loops;
  size_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count > 0 ? count - 1 : 0;  // less the listing's own
}

bool outOfDescriptors(const error_code& ec) {
  return ec.category() == boost::system::system_category() &&
         (ec.value() == EMFILE || ec.value() == ENFILE);
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view address) {
  HostPort out;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in address");
    if (close + 1 == address.size()) return Fail("missing port in address");
    if (address[close + 1] != ':') {
      return Fail(address.find(']', close + 1) != std::string_view::npos
                      ? "unexpected ']' in address"
                      : "missing port in address");
    }
    out.host.assign(address.substr(1, close - 1));
    port = address.substr(close + 2);
    if (out.host.find_first_of("[]") != std::string::npos) return Fail("unexpected '[' in address");
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return Fail("missing port in address");
    std::string_view host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return Fail("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos) {
      return Fail("unexpected '[' or ']' in address");
    }
    out.host.assign(host);
    port = address.substr(colon + 1);
  }
  if (port.find_first_of("[]") != std::string_view::npos) return Fail("unexpected ']' in address");
  out.port.assign(port);
  return out;
}

Listener::Listener(const ServerOptions& options, Handler handler)
    : options_(options), session_config_(SessionConfigOf(options_, std::move(handler))) {
  // Every write to a socket says MSG_NOSIGNAL, but sendfile cannot: a client
  // gone mid-reply must end its connection, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  const unsigned thread_count = threadCount(options_.threads);
  for (unsigned i = 0; i < thread_count; ++i) {
    // Each loop is run by exactly one thread, which the hint tells asio:
    // no thread wakes another to share the work of one connection.
    loops_.push_back(std::make_unique<net::io_context>(1));
    guards_.emplace_back(loops_.back()->get_executor());
    workers_.push_back(&net::make_service<Workers>(*loops_.back(), LoopLimitsOf(options_),
                                                   kIdleWorkers, reportException, &shared_));
    workers_.back()->loop().OnDrained([this] { loopDrained(); });
    shared_.loops.push_back(&workers_.back()->loop());
  }
  acceptor_.emplace(*loops_.front());
  if (options_.side_port) {
    side_acceptor_.emplace(*loops_.front());
    // Its requests are told to no one: they are not the service's traffic.
    side_config_ = SessionConfig{.handler = options_.side_port->handler,
                                 .max_header_bytes = options_.max_header_bytes};
  }
  stop_timer_.emplace(*loops_.front());
  room_timer_.emplace(*loops_.front());
  // Both are told on the loop where it happens; the accept loop runs on the first.
  shared_.on_room = [this] { net::post(*loops_.front(), [this] { room_timer_->cancel(); }); };
  shared_.on_nothing_to_let_go = [this] {
    net::post(*loops_.front(), [this] {
      if (shared_.open.load(std::memory_order_relaxed) < shared_.max_open) return;
      shared_.accept_waits.store(true, std::memory_order_relaxed);
      if (full_) return;
      full_ = true;
      std::fprintf(stderr,
                   "accept: %zu connections open, the most allowed; pausing until one ends\n",
                   shared_.max_open);
    });
  };
  setLimits();
}

void Listener::setLimits() {
  const size_t loops = loops_.size();
  // Each loop's part of the memory for unfinished heads, enough for the
  // largest head whatever the number of loops.
  shared_.head_share = std::max(options_.head_memory_budget / loops,
                                2 * options_.max_header_bytes + 2 * kHeadReadSize + kHeadFixedCost);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    limit.rlim_cur = 1 << 20;
  }
  const auto descriptors = static_cast<size_t>(limit.rlim_cur);
  // Room for the files that replies send, the uploads' temporary files,
  // the descriptors the loops keep for reuse, and those held already.
  const size_t headroom = std::max(std::min(kDescriptorHeadroom, descriptors / 4), descriptors / 8);
  const size_t held = openDescriptors(loops);
  const size_t spare = descriptors > held + headroom ? descriptors - held - headroom : 1;
  // A side port's reserve comes out of what connections may hold.
  const size_t reserve = options_.side_port ? kSidePortReserve : 0;
  shared_.max_open = options_.max_connections != 0 ? options_.max_connections
                     : spare > reserve             ? spare - reserve
                                                   : 1;
  // Half the headroom may be kept for reuse, shared out among the loops.
  kept_files_ = std::clamp<size_t>(headroom / 2 / loops, 1, 128);
}

Listener::~Listener() {
  // Connections that the loops destroy below must not report to a
  // listener that is going.
  for (Workers* w : workers_) w->loop().OnDrained(nullptr);
  signals_.reset();
  stop_timer_.reset();
  room_timer_.reset();
  side_acceptor_.reset();
  acceptor_.reset();
}

void Listener::StopOnSignals(int signal_fd) { signals_.emplace(*loops_.front(), signal_fd); }

Result<void> Listener::listenOn(tcp::acceptor& acceptor, const std::string& address,
                                uint16_t& port_out) {
  const std::string shown = addressText(address);
  auto fail = [&](std::string reason) { return Fail("listen tcp " + shown + ": " + reason); };

  HostPort host_port{"", "80"};
  if (!address.empty()) {
    auto split = SplitHostPort(address);
    if (!split) return fail("address " + address + ": " + split.error().message);
    host_port = std::move(*split);
  }

  // The port: digits, or a service name looked up in the system's table.
  uint16_t port = 0;
  const std::string& service = host_port.port;
  bool numeric = !service.empty() && std::all_of(service.begin(), service.end(), IsDigit);
  tcp::resolver resolver(*loops_.front());
  error_code ec;
  if (service.empty()) {
    port = 0;
  } else if (numeric) {
    unsigned long value = service.size() > 5 ? 65536 : std::stoul(service);
    if (value > 65535) return fail("address " + service + ": invalid port");
    port = static_cast<uint16_t>(value);
  } else {
    auto results = resolver.resolve(tcp::v4(), "", service, tcp::resolver::passive, ec);
    if (ec || results.empty()) return fail("lookup tcp/" + service + ": unknown port");
    port = results.begin()->endpoint().port();
  }

  std::vector<tcp::endpoint> candidates;
  if (host_port.host.empty()) {
    // Every interface: one IPv6 socket that takes IPv4 as well where the
    // system has IPv6, else IPv4 alone.
    candidates.emplace_back(net::ip::address_v6::any(), port);
    candidates.emplace_back(net::ip::address_v4::any(), port);
  } else if (auto literal = net::ip::make_address(host_port.host, ec); !ec) {
    candidates.emplace_back(literal, port);
  } else {
    auto results = resolver.resolve(host_port.host, std::to_string(port), ec);
    if (ec || results.empty()) {
      return fail("lookup " + host_port.host + ": " +
                  (ec ? ReasonOf(ec) : std::string("no such host")));
    }
    // The first address, preferring IPv4 so that "localhost" means 127.0.0.1.
    auto v4 = std::find_if(results.begin(), results.end(),
                           [](const auto& entry) { return entry.endpoint().address().is_v4(); });
    candidates.push_back(v4 != results.end() ? v4->endpoint() : results.begin()->endpoint());
  }

  for (size_t i = 0; i < candidates.size(); ++i) {
    const tcp::endpoint& endpoint = candidates[i];
    bool last = i + 1 == candidates.size();
    acceptor.open(endpoint.protocol(), ec);
    if (ec) {
      // No IPv6 on this system: fall back to the IPv4 candidate.
      if (!last && (ec == net::error::address_family_not_supported || ec.value() == EAFNOSUPPORT ||
                    ec.value() == EPROTONOSUPPORT)) {
        continue;
      }
      return fail("socket: " + ReasonOf(ec));
    }
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
      acceptor.set_option(net::ip::v6_only(false), ec);
    }
    acceptor.bind(endpoint, ec);
    if (ec) {
      error_code ignored;
      acceptor.close(ignored);
      if (!last && ec.value() == EADDRNOTAVAIL) continue;
      return fail("bind: " + ReasonOf(ec));
    }
    acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      error_code ignored;
      acceptor.close(ignored);
      return fail("listen: " + ReasonOf(ec));
    }
    port_out = acceptor.local_endpoint(ec).port();
    return {};
  }
  return fail("no address to listen on");
}

Result<void> Listener::Listen() {
  if (auto listened = listenOn(*acceptor_, options_.address, listening_port_); !listened) {
    return listened;
  }
  if (options_.side_port) {
    auto listened = listenOn(*side_acceptor_, options_.side_port->address, side_port_);
    if (!listened) return Fail(options_.side_port->name + ": " + listened.error().message);
  }
  if (options_.on_listening) return options_.on_listening();
  return {};
}

void Listener::Serve(size_t first) {
  for (auto& loop : loops_) {
    net::post(*loop, [kept = kept_files_] { LimitReusableFiles(kept); });
  }
  net::co_spawn(*loops_.front(), acceptLoop(), reportException);
  if (side_acceptor_) net::co_spawn(*loops_.front(), acceptSide(), reportException);
  if (signals_) net::co_spawn(*loops_.front(), readSignals(), reportException);
  for (size_t i = first; i < loops_.size(); ++i) threads_.emplace_back([this, i] { Run(i); });
}

void Listener::Run(size_t loop) {
  // What the loop's thread counts goes into the loop's own stats block.
  Loop& counted = workers_[loop]->loop();
  counted.CountHere(true);
  loops_[loop]->run();
  counted.CountHere(false);
}

void Listener::StopLoops() {
  for (auto& loop : loops_) loop->stop();
}

void Listener::JoinThreads() {
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

Task<void> Listener::acceptLoop() {
  auto executor = co_await net::this_coro::executor;
  net::steady_timer timer(executor);
  std::chrono::milliseconds delay{0};
  std::chrono::steady_clock::time_point paused_since;
  size_t next = 0;
  std::chrono::steady_clock::time_point full_since;
  for (;;) {
    // The cap on connections. At it, once a client waits to be taken, a
    // connection with nothing in progress is let go first; when no loop has
    // one, accepting waits until a connection ends, and new clients wait in
    // the backlog.
    if (shared_.open.load(std::memory_order_relaxed) >= shared_.max_open) {
      auto [waited] = co_await Suspend(acceptor_->async_wait(tcp::acceptor::wait_read, kTuple));
      if (phase_ != Phase::kServing || waited == net::error::operation_aborted) co_return;
      if (shared_.open.load(std::memory_order_relaxed) < shared_.max_open) continue;
      if (full_since == std::chrono::steady_clock::time_point{}) {
        full_since = std::chrono::steady_clock::now();
      }
      workers_.front()->loop().LetGoAnywhere();
      // Woken early by a connection that ends (LoopsShared::on_room).
      room_timer_->expires_after(1s);
      co_await Suspend(room_timer_->async_wait(kTuple));
      if (phase_ != Phase::kServing) co_return;
      continue;
    }
    shared_.accept_waits.store(false, std::memory_order_relaxed);
    if (full_) {
      std::fprintf(stderr, "accept: accepting again after %s\n",
                   secondsText(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - full_since))
                       .c_str());
      full_ = false;
    }
    full_since = {};
    net::io_context& loop = *loops_[next];
    auto [ec, socket] = co_await Suspend(acceptor_->async_accept(loop, kTuple));
    // A stop closed the listener; a connection taken just before is
    // dropped, since its loop may have drained already.
    if (phase_ != Phase::kServing) co_return;
    if (ec) {
      if (ec == net::error::operation_aborted) co_return;
      if (!isTemporaryAcceptError(ec)) {
        failure_ = Error{"accept tcp " + addressText(options_.address) + ": " + ReasonOf(ec), {}};
        StopLoops();
        co_return;
      }
      if (outOfDescriptors(ec)) {
        // Every loop lets go of a connection that waits for nothing in
        // progress, and of the descriptors it keeps for reuse.
        for (size_t i = 0; i < loops_.size(); ++i) {
          net::post(*loops_[i], [w = workers_[i]] {
            DropReusableFiles();
            w->loop().LetGoOne();
          });
        }
      }
      if (delay == 0ms) {
        // Told once, and again when accepting resumes.
        paused_since = std::chrono::steady_clock::now();
        std::fprintf(stderr, "accept: %s; pausing until connections end\n", ReasonOf(ec).c_str());
      }
      delay = delay == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
      timer.expires_after(delay);
      co_await Suspend(timer.async_wait(kTuple));
      if (phase_ != Phase::kServing) co_return;
      continue;
    }
    if (delay != 0ms) {
      std::fprintf(stderr, "accept: accepting again after %s\n",
                   secondsText(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - paused_since))
                       .c_str());
    }
    delay = 0ms;
    // Counted here, before its loop lists it, so that the cap holds for
    // connections on their way to their loops too.
    shared_.open.fetch_add(1, std::memory_order_relaxed);
    next = dealOut(next, std::move(socket), session_config_, /*side=*/false);
  }
}

size_t Listener::dealOut(size_t next, Socket socket, const SessionConfig& config, bool side) {
  Workers& loop_workers = *workers_[next];
  net::post(*loops_[next], [socket = std::move(socket), &loop_workers, &config, side]() mutable {
    loop_workers.Start(std::move(socket), config, side);
  });
  return (next + 1) % loops_.size();
}

Task<void> Listener::acceptSide() {
  size_t next = 0;
  std::chrono::milliseconds delay{0};
  net::steady_timer timer(*loops_.front());
  for (;;) {
    net::io_context& loop = *loops_[next];
    auto [ec, socket] = co_await Suspend(side_acceptor_->async_accept(loop, kTuple));
    if (phase_ != Phase::kServing || ec == net::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors, or a client gone before it was taken: tried
      // again a moment later, the main port's accept loop saying why.
      delay = delay == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
      timer.expires_after(delay);
      co_await Suspend(timer.async_wait(kTuple));
      continue;
    }
    delay = 0ms;
    // Past its reserve a new connection is closed at once: the reserve is
    // what keeps the port's descriptors bounded.
    if (shared_.side_open.fetch_add(1, std::memory_order_relaxed) >= kSidePortReserve) {
      shared_.side_open.fetch_sub(1, std::memory_order_relaxed);
      continue;
    }
    next = dealOut(next, std::move(socket), side_config_, /*side=*/true);
  }
}

Task<void> Listener::readSignals() {
  for (;;) {
    signalfd_siginfo info{};
    auto [ec, n] =
        co_await Suspend(signals_->async_read_some(net::buffer(&info, sizeof info), kTuple));
    if (ec) co_return;
    if (n != sizeof info) continue;
    switch (info.ssi_signo) {
      case SIGHUP:
        tell("SIGHUP ignored: there is nothing to reload");
        break;
      case SIGQUIT:
        beginStop(true);
        break;
      default:
        beginStop(false);
        break;
    }
  }
}

void Listener::Shutdown() {
  net::post(*loops_.front(), [this] { beginStop(false); });
}

size_t Listener::busyConnections() const {
  size_t busy = 0;
  for (Workers* w : workers_) {
    size_t open = w->loop().open();
    size_t waiting = w->loop().waiting();
    busy += open > waiting ? open - waiting : 0;
  }
  return busy;
}

std::string Listener::stopTime() const {
  return secondsText(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - stop_began_));
}

void Listener::beginStop(bool at_once) {
  if (phase_ == Phase::kServing) {
    phase_ = Phase::kDraining;
    stop_began_ = std::chrono::steady_clock::now();
    // A load balancer's next connection is refused and goes elsewhere.
    error_code ec;
    acceptor_->close(ec);
    if (side_acceptor_) side_acceptor_->close(ec);
    const size_t busy = busyConnections();
    loops_busy_.store(loops_.size());
    for (size_t i = 0; i < loops_.size(); ++i) {
      net::post(*loops_[i], [w = workers_[i]] { w->loop().BeginStop(); });
    }
    if (at_once) {
      closeAll("stopping at once");
      return;
    }
    tell("stopping: no longer accepting; waiting up to " + secondsText(options_.grace_period) +
         " for " + std::to_string(busy) + (busy == 1 ? " request" : " requests") + " in flight");
    stop_timer_->expires_after(options_.grace_period);
    stop_timer_->async_wait([this](const error_code& waited) {
      if (!waited) closeAll("stopping: grace period over");
    });
    return;
  }
  if (phase_ == Phase::kDraining) closeAll("stopping at once");
}

void Listener::closeAll(const char* why) {
  phase_ = Phase::kClosing;
  const size_t busy = busyConnections();
  tell(std::string(why) + ": closing " + std::to_string(busy) +
       (busy == 1 ? " connection" : " connections"));
  for (size_t i = 0; i < loops_.size(); ++i) {
    net::post(*loops_[i], [w = workers_[i]] { w->loop().CloseAll(); });
  }
  // Replaces the wait for the grace period, if any.
  stop_timer_->expires_after(kClosingTime);
  stop_timer_->async_wait([this](const error_code& waited) {
    if (!waited) finish();
  });
}

void Listener::loopDrained() {
  if (loops_busy_.fetch_sub(1) == 1) net::post(*loops_.front(), [this] { finish(); });
}

void Listener::finish() {
  if (phase_ == Phase::kStopped) return;
  phase_ = Phase::kStopped;
  stop_timer_->cancel();
  tell("stopped after " + stopTime());
  StopLoops();
  std::lock_guard lock(finished_mutex_);
  finished_ = true;
  finished_changed_.notify_all();
}

bool Listener::WaitFinished(std::chrono::milliseconds timeout) {
  std::unique_lock lock(finished_mutex_);
  return finished_changed_.wait_for(lock, timeout, [this] { return finished_; });
}

}  // namespace web::internal
