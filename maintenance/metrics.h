// The service's metrics in the Prometheus text format, and the listener of
// their own that answers "GET /metrics" with them. Requests are counted by
// the event-loop threads in counters of their own (web/event/stats.h), summed
// only when the metrics are read.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.h"
#include "web/server/server.h"

namespace maintenance {

class AccessLog;

// Counts one finished exchange: by what was sent and its status, its
// duration, its bytes, and an upload by its outcome. On the thread that
// served it.
void CountExchange(const web::ExchangeRecord& record);

// Every metric in the text exposition format 0.0.4, each with its HELP and
// TYPE lines. `start_time` is the process's start, in seconds since the
// epoch; `access_log` the log whose dropped lines are counted, or null.
std::string MetricsText(std::string_view version, double start_time,
                        const AccessLog* access_log = nullptr);

// The listener of the metrics: bound at once (before the sandbox forbids
// binds), served by a thread of its own once Start is called. Answers
// "GET /metrics" (and HEAD) with MetricsText, anything else with 404, one
// connection at a time, each closed after its answer.
class MetricsListener {
 public:
  // Listens on `address` ("127.0.0.1:9100", "[::1]:9100", ":9100" for
  // every interface); port 0 takes a free one. Fails with
  // "listen tcp <address>: <reason>".
  static web::Result<std::unique_ptr<MetricsListener>> Listen(std::string_view address,
                                                              std::string version,
                                                              double start_time);
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  // Starts answering; the thread takes whatever restriction the calling
  // thread is under.
  void Start();
  int port() const { return port_; }
  // The access log whose dropped lines the metrics count; it must outlive
  // this listener.
  void CountDroppedOf(const AccessLog* access_log) { access_log_.store(access_log); }

 private:
  MetricsListener(int fd, int port, std::string version, double start_time);
  void run();
  void answer(int client);

  const int fd_;
  const int port_;
  const std::string version_;
  const double start_time_;
  std::atomic<const AccessLog*> access_log_{nullptr};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace maintenance
