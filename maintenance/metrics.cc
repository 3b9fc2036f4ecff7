#include "maintenance/metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "maintenance/access_log.h"
#include "web/event/stats.h"

namespace maintenance {

namespace {

using namespace std::chrono_literals;

// The kinds of replies the metrics tell apart, in ReplyKind's order.
constexpr std::array<std::string_view, 8> kKinds = {
    "other", "page", "static", "json_probe", "not_found", "redirect", "upload", "refused",
};
// The statuses counted as themselves: those the service sends of its own
// accord, and those an ingress asks of the error backend. Any other status
// is counted in its class, so that the set stays small and fixed.
constexpr std::array<int, 17> kCodes = {
    200, 206, 301, 304, 400, 401, 403, 404, 408, 412, 416, 431, 500, 502, 503, 504, 505,
};
constexpr std::array<std::string_view, 5> kClasses = {"1xx", "2xx", "3xx", "4xx", "5xx"};
constexpr size_t kCodeColumns = kCodes.size() + kClasses.size();
constexpr std::array<std::string_view, 3> kOutcomes = {"stored", "refused", "failed"};

// The upper bounds of the duration histogram's buckets, in nanoseconds and
// as the "le" label says them; a last bucket, +Inf, takes the rest. From a
// tenth of a millisecond (a page from memory) to ten seconds (a slow client).
constexpr std::array<uint64_t, 16> kBoundsNs = {
    100'000,       250'000,       500'000,       1'000'000,      2'500'000,   5'000'000,
    10'000'000,    25'000'000,    50'000'000,    100'000'000,    250'000'000, 500'000'000,
    1'000'000'000, 2'500'000'000, 5'000'000'000, 10'000'000'000,
};
constexpr std::array<std::string_view, 17> kBoundLabels = {
    "0.0001", "0.00025", "0.0005", "0.001", "0.0025", "0.005", "0.01", "0.025", "0.05",
    "0.1",    "0.25",    "0.5",    "1",     "2.5",    "5",     "10",   "+Inf",
};
constexpr size_t kBuckets = kBoundLabels.size();

// The column of each status from 0 to 599: its own, or its class's.
constexpr std::array<uint8_t, 600> kColumnOf = [] {
  std::array<uint8_t, 600> columns{};
  for (int status = 0; status < 600; ++status) {
    const int first = status / 100;
    columns[status] =
        static_cast<uint8_t>(kCodes.size() + (first >= 1 ? static_cast<size_t>(first - 1) : 4));
  }
  for (size_t c = 0; c < kCodes.size(); ++c) columns[kCodes[c]] = static_cast<uint8_t>(c);
  return columns;
}();

// The slots of web::stats that the service counts in: requests by kind and
// code column; each kind's histogram, its buckets (not cumulative) then the
// sum of its durations in nanoseconds; bytes; uploads by outcome.
constexpr size_t kRequestSlots = web::stats::kFirstFree;
constexpr size_t kDurationSlots = kRequestSlots + kKinds.size() * kCodeColumns;
constexpr size_t kDurationStride = kBuckets + 1;
constexpr size_t kBytesSlot = kDurationSlots + kKinds.size() * kDurationStride;
constexpr size_t kUploadSlots = kBytesSlot + 1;
static_assert(kUploadSlots + kOutcomes.size() <= web::stats::kSlots);

size_t columnOf(int status) {
  return status >= 0 && status < 600 ? kColumnOf[static_cast<size_t>(status)] : kCodes.size() + 4;
}

std::string_view codeLabel(size_t column, std::string& scratch) {
  if (column >= kCodes.size()) return kClasses[column - kCodes.size()];
  scratch = std::to_string(kCodes[column]);
  return scratch;
}

size_t bucketOf(uint64_t ns) {
  size_t b = 0;
  while (b < kBoundsNs.size() && ns > kBoundsNs[b]) ++b;
  return b;
}

// Nanoseconds as seconds, every digit kept.
std::string seconds(uint64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%llu.%09llu",
                static_cast<unsigned long long>(ns / 1'000'000'000),
                static_cast<unsigned long long>(ns % 1'000'000'000));
  return text;
}

void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void sample(std::string& out, std::string_view name, uint64_t value) {
  out.append(name).append(" ").append(std::to_string(value)).append("\n");
}

void counter(std::string& out, std::string_view name, std::string_view help, size_t slot) {
  header(out, name, "counter", help);
  sample(out, name, web::stats::Sum(slot));
}

// A label value as the format wants it: backslash, quote and line feed escaped.
std::string labelValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Reads a small file of /proc whole; empty when it cannot.
std::string readProcFile(const char* path) {
  std::string text;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// The process's own figures, as the Prometheus client libraries name them:
// from /proc/self/stat (CPU time, threads, virtual and resident memory),
// /proc/self/fd and the descriptor limit. What cannot be read is left out.
void appendProcessMetrics(std::string& out) {
  const std::string stat = readProcFile("/proc/self/stat");
  // The fields after the command's name, which may hold spaces and
  // parentheses, begin with the state, the third field.
  std::vector<std::string_view> fields;
  if (const size_t end = stat.rfind(')'); end != std::string::npos) {
    std::string_view rest = std::string_view(stat).substr(end + 1);
    while (!rest.empty()) {
      const size_t start = rest.find_first_not_of(" \n");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const size_t stop = rest.find_first_of(" \n");
      fields.push_back(rest.substr(0, stop));
      rest.remove_prefix(stop == std::string_view::npos ? rest.size() : stop);
    }
  }
  // Field n of the stat line (numbered from 1, as proc(5) does).
  auto field = [&](size_t n) -> uint64_t {
    return std::strtoull(std::string(fields[n - 3]).c_str(), nullptr, 10);
  };
  char text[64];
  if (fields.size() >= 22) {
    const long ticks = ::sysconf(_SC_CLK_TCK);
    header(out, "process_cpu_seconds_total", "counter",
           "Total user and system CPU time spent in seconds.");
    std::snprintf(text, sizeof text, "%.2f",
                  static_cast<double>(field(14) + field(15)) / static_cast<double>(ticks));
    out.append("process_cpu_seconds_total ").append(text).append("\n");
    header(out, "process_threads", "gauge", "Number of OS threads in the process.");
    sample(out, "process_threads", field(20));
    header(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
    sample(out, "process_virtual_memory_bytes", field(23));
    header(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    sample(out, "process_resident_memory_bytes",
           field(24) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)));
  }
  if (DIR* fds = ::opendir("/proc/self/fd"); fds != nullptr) {
    uint64_t open = 0;
    while (const dirent* entry = ::readdir(fds)) {
      if (entry->d_name[0] != '.') ++open;
    }
    ::closedir(fds);
    // Less the descriptor that read the folder.
    header(out, "process_open_fds", "gauge", "Number of open file descriptors.");
    sample(out, "process_open_fds", open > 0 ? open - 1 : 0);
  }
  if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    header(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.");
    sample(out, "process_max_fds",
           limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<uint64_t>::max()
                                           : static_cast<uint64_t>(limit.rlim_cur));
  }
}

}  // namespace

void CountExchange(const web::ExchangeRecord& record) {
  // The thread's block, looked up once for the four counts.
  web::stats::internal::Block& block = web::stats::internal::ThisThread();
  const auto kind = static_cast<size_t>(record.kind);
  web::stats::internal::Add(block, kRequestSlots + kind * kCodeColumns + columnOf(record.status),
                            1);
  const int64_t ns = record.duration.count() > 0 ? record.duration.count() : 0;
  const size_t histogram = kDurationSlots + kind * kDurationStride;
  web::stats::internal::Add(block, histogram + bucketOf(static_cast<uint64_t>(ns)), 1);
  web::stats::internal::Add(block, histogram + kBuckets, ns);
  web::stats::internal::Add(block, kBytesSlot, static_cast<int64_t>(record.bytes_sent));
  if (record.kind == web::ReplyKind::kUpload) {
    const size_t outcome = record.status < 400 ? 0 : record.status < 500 ? 1 : 2;
    web::stats::internal::Add(block, kUploadSlots + outcome, 1);
  }
}

std::string MetricsText(std::string_view version, double start_time, const AccessLog* access_log) {
  std::string out;
  out.reserve(16384);
  std::string scratch;
  header(out, "maintenance_requests_total", "counter",
         "Requests answered, by what was sent and the status (its class for a status the "
         "service does not send of its own accord).");
  for (size_t k = 0; k < kKinds.size(); ++k) {
    for (size_t c = 0; c < kCodeColumns; ++c) {
      const uint64_t count = web::stats::Sum(kRequestSlots + k * kCodeColumns + c);
      // A status's series appears with its first request; a class's is always there.
      if (count == 0 && c < kCodes.size()) continue;
      out.append("maintenance_requests_total{kind=\"")
          .append(kKinds[k])
          .append("\",code=\"")
          .append(codeLabel(c, scratch))
          .append("\"} ")
          .append(std::to_string(count))
          .append("\n");
    }
  }
  header(out, "maintenance_request_duration_seconds", "histogram",
         "Time from a request's whole head to the last byte of its reply, by what was sent.");
  for (size_t k = 0; k < kKinds.size(); ++k) {
    const size_t histogram = kDurationSlots + k * kDurationStride;
    uint64_t cumulative = 0;
    for (size_t b = 0; b < kBuckets; ++b) {
      cumulative += web::stats::Sum(histogram + b);
      out.append("maintenance_request_duration_seconds_bucket{kind=\"")
          .append(kKinds[k])
          .append("\",le=\"")
          .append(kBoundLabels[b])
          .append("\"} ")
          .append(std::to_string(cumulative))
          .append("\n");
    }
    out.append("maintenance_request_duration_seconds_sum{kind=\"")
        .append(kKinds[k])
        .append("\"} ")
        .append(seconds(web::stats::Sum(histogram + kBuckets)))
        .append("\n");
    out.append("maintenance_request_duration_seconds_count{kind=\"")
        .append(kKinds[k])
        .append("\"} ")
        .append(std::to_string(cumulative))
        .append("\n");
  }
  counter(out, "maintenance_sent_bytes_total",
          "Bytes of replies written to clients, heads included.", kBytesSlot);
  header(out, "maintenance_uploads_total", "counter", "Page uploads, by outcome.");
  for (size_t o = 0; o < kOutcomes.size(); ++o) {
    out.append("maintenance_uploads_total{outcome=\"")
        .append(kOutcomes[o])
        .append("\"} ")
        .append(std::to_string(web::stats::Sum(kUploadSlots + o)))
        .append("\n");
  }
  const web::stats::Connections connections = web::stats::OpenConnections();
  header(out, "maintenance_open_connections", "gauge", "Client connections open.");
  sample(out, "maintenance_open_connections", connections.open);
  header(out, "maintenance_idle_connections", "gauge",
         "Open client connections with no request in flight.");
  sample(out, "maintenance_idle_connections", connections.idle);
  counter(out, "maintenance_head_timeouts_total",
          "Request heads that did not arrive whole in time (answered 408).",
          web::stats::kHeadTimeouts);
  counter(out, "maintenance_body_timeouts_total",
          "Request bodies whose next bytes did not arrive in time.", web::stats::kBodyTimeouts);
  counter(out, "maintenance_reply_timeouts_total",
          "Clients that took nothing of their reply in time.", web::stats::kReplyTimeouts);
  counter(out, "maintenance_heads_let_go_total",
          "Unfinished request heads let go for the memory they held.", web::stats::kHeadsLetGo);
  counter(out, "maintenance_connections_let_go_total",
          "Idle connections let go for the descriptors they held.", web::stats::kConnectionsLetGo);
  header(out, "process_start_time_seconds", "gauge",
         "Start time of the process since unix epoch in seconds.");
  char start[64];
  std::snprintf(start, sizeof start, "%.3f", start_time);
  out.append("process_start_time_seconds ").append(start).append("\n");
  header(out, "maintenance_access_log_dropped_lines_total", "counter",
         "Access log lines dropped because the log's queue was full (0 with the log off).");
  sample(out, "maintenance_access_log_dropped_lines_total",
         access_log != nullptr ? access_log->dropped() : 0);
  appendProcessMetrics(out);
  header(out, "maintenance_build_info", "gauge", "The version of the service, as a label.");
  out.append("maintenance_build_info{version=\"").append(labelValue(version)).append("\"} 1\n");
  return out;
}

web::Handler MetricsHandler(std::string version, double start_time, const AccessLog* access_log) {
  return [version = std::move(version), start_time, access_log](
             web::ResponseWriter& w, web::Request& r) -> web::Task<void> {
    if ((r.method == "GET" || r.method == "HEAD") && r.path == "/metrics") {
      w.header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
      w.Write(MetricsText(version, start_time, access_log));
    } else {
      w.header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(404);
      w.Write("404 page not found\n");
    }
    co_return;
  };
}

}  // namespace maintenance
