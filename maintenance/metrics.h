// The service's metrics in the Prometheus text format, and the handler of
// the port that answers "GET /metrics" with them. Requests are counted by
// the event-loop threads in counters of their own (web/event/stats.h), summed
// only when the metrics are read.
#pragma once

#include <string>
#include <string_view>

#include "web/http1/exchange_record.h"
#include "web/message/handler.h"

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

// The handler of the metrics port: "GET /metrics" (and HEAD) answered with
// MetricsText, anything else with 404. Served by the server's loops beside
// the main port (web::SidePort).
web::Handler MetricsHandler(std::string version, double start_time,
                            const AccessLog* access_log = nullptr);

}  // namespace maintenance
