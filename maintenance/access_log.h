// The access log: one line per finished exchange, in the component
// logger's key=value style or as one JSON object, written to standard
// error by a thread of its own. The event-loop threads only copy the exchange into a bounded queue;
// when it is full the line is dropped and counted, and the writing thread
// says how many were dropped, at most once a second.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "maintenance/logger.h"
#include "web/server/server.h"

namespace maintenance {

class AccessLog {
 public:
  // How a line is written: the component logger's key=value form, or one
  // JSON object a line (never coloured).
  enum class Form { kKeyValue, kJson };

  // Takes a batch of whole lines in one call.
  using Writer = std::function<web::Result<void>(std::string_view lines)>;

  // Lines are made by `log` (a child logger, "access", which also gives
  // the time); `write` takes them, without their colours when `no_colour`.
  // At most `capacity` lines wait.
  AccessLog(std::shared_ptr<const Logger> log, Writer write, bool no_colour,
            size_t capacity = 16384, Form form = Form::kKeyValue);
  // An access log writing to standard error, without colours under NO_COLOR.
  static std::unique_ptr<AccessLog> ToStandardError(std::shared_ptr<const Logger> log,
                                                    Form form = Form::kKeyValue);
  // Writes what waits, then stops the writing thread.
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // Queues the line of `record`; from any thread, never blocking on the output.
  void Record(const web::ExchangeRecord& record);

  // Lines dropped so far because the queue was full.
  uint64_t dropped() const;

 private:
  // The texts of an exchange, in the order they wait in the queue.
  enum Text {
    kPeerText,
    kMethodText,
    kTargetText,
    kHostText,
    kNoteText,
    kXCodeText,
    kOriginalUriText,
    kUserAgentText,
    kReferrerText,
    kForwardedForText,
    kRequestIdText,
    kTextCount,
  };
  // An exchange as it waits for its line: this, then its texts, in one
  // buffer shared by every waiting exchange, so that queueing one
  // allocates nothing. Both forms print the same texts.
  struct Entry {
    uint64_t bytes = 0;
    int64_t duration_ns = 0;
    int64_t time_ns = 0;  // when it ended, for the JSON form's milliseconds
    int32_t status = 0;
    int32_t version = 0;
    std::array<uint32_t, kTextCount> lengths{};
    web::ReplyKind kind = web::ReplyKind::kOther;
    bool complete = true;
  };
  // An entry read back, its texts viewing the buffer.
  struct EntryView {
    Entry entry;
    std::array<std::string_view, kTextCount> texts;
  };

  void run();
  // Appends the line of `entry` to `out`, as the logger's Line would make it.
  void appendLine(std::string& out, const EntryView& entry,
                  std::chrono::system_clock::time_point now);
  // Appends the JSON object of `entry`, and a newline, to `out`.
  void appendJson(std::string& out, const EntryView& entry);
  std::string fieldPrefix(std::string_view name) const;
  void appendField(std::string& out, const std::string& prefix, std::string_view value) const;
  // Appends a field whose value is shown as it is (`shown`: already quoted when need be).
  void appendShown(std::string& out, const std::string& prefix, std::string_view shown) const;
  void appendColoured(std::string& out, std::string_view text, std::string_view code) const;

  const std::shared_ptr<const Logger> log_;
  const Writer write_;
  const bool no_colour_;
  const size_t capacity_;
  const Form form_;
  // The parts of every line that change at most once a second, made by
  // the writing thread: the level, component and message, then the time.
  std::string fixed_;
  std::string component_;
  // The fields of a line, in the order of their names as the logger puts
  // them, and what goes before each one's value.
  enum FieldName {
    kBytes,
    kClient,
    kComponent,
    kDuration,
    kFile,
    kForwardedFor,
    kHost,
    kIncomplete,
    kMethod,
    kOriginalUri,
    kOutcome,
    kReason,
    kReferrer,
    kRequestId,
    kSent,
    kStatus,
    kTarget,
    kUserAgent,
    kVersion,
    kXCode,
    kFieldCount,
  };
  static constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
      "bytes",         "client", "component",  "duration",   "file",
      "forwarded_for", "host",   "incomplete", "method",     "original_uri",
      "outcome",       "reason", "referrer",   "request_id", "sent",
      "status",        "target", "user_agent", "version",    "x_code",
  };
  std::array<std::string, kFieldCount> prefixes_;
  std::string component_field_;  // " component=..." as every line has it
  int64_t stamped_second_ = -1;
  std::string stamp_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::string queue_;       // the waiting entries, one after the other
  size_t queued_ = 0;       // how many
  const size_t max_bytes_;  // how many bytes of them at most
  uint64_t dropped_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

namespace internal {
// The "sent" field of a reply, written into `out` when it must be made, of `kind` with `status`:
// "page", "static", "json-probe", "not-found", "redirect", "refused-431", "upload", "other".
std::string_view SentText(std::span<char, 32> out, web::ReplyKind kind, int status);
// A duration for the log line, in milliseconds with three decimals
// ("0.042ms"), written into `out`.
std::string_view DurationText(std::span<char, 32> out, std::chrono::nanoseconds duration);
// "HTTP/1.1" for 11, "HTTP/1.0" for 10; empty for 0 (a refused head).
std::string_view VersionText(int version);
// Appends `text` to `out` as a JSON string, quotes included: '"', '\\' and
// the controls escaped (\b \f \n \r \t, else \u00XX, DEL too), valid
// UTF-8 as it is, and each byte that is not part of a valid character as
// \ufffd, so that the line is valid UTF-8 whatever the client sent.
void AppendJsonString(std::string& out, std::string_view text);
// `time` in RFC 3339 with milliseconds, in UTC: "2027-01-03T01:52:30.123Z".
std::string JsonTime(std::chrono::system_clock::time_point time);
}  // namespace internal

}  // namespace maintenance
