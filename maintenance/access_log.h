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

#include "base/byte_buffer.h"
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

  // A fixed piece of a line, copied whole whatever its size, so that the
  // copy is a few moves rather than a call.
  static constexpr size_t kPieceRoom = 48;
  struct Piece {
    std::array<char, kPieceRoom> bytes{};
    size_t size = 0;
  };

  template <class F>
  static void forEachText(F&& each);
  // Which text the request's field `name` is, in any case; kTextCount for none.
  static Text recordedText(std::string_view name);

  void run();
  // Remakes the start of the key=value lines when the second of `now` is
  // not the one it shows, and the parts that never change on the first call.
  void stamp(std::chrono::system_clock::time_point now);
  // Writes the line of `entry` at `p`, as the logger's Line would make it,
  // and returns its end; `p` has line_room_ bytes.
  char* putLine(char* p, const EntryView& entry) const;
  // Writes the JSON object of `entry`, and a newline, at `p` and returns
  // its end; `p` has line_room_ bytes.
  char* putJson(char* p, const EntryView& entry);
  std::string fieldPrefix(std::string_view name) const;
  // The value as a field shows it: bare when it may be, else quoted.
  static std::string shownValue(std::string_view value);
  void appendColoured(std::string& out, std::string_view text, std::string_view code) const;

  const std::shared_ptr<const Logger> log_;
  const Writer write_;
  const bool no_colour_;
  const size_t capacity_;
  const Form form_;
  // The parts of every key=value line that change at most once a second,
  // made by the writing thread: the time, the level, component and message,
  // and the first field's name.
  std::string head_;
  std::string fixed_;  // the level, component and message
  int64_t stamped_second_ = -1;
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
  // What goes between the value before a field and its own value: the end
  // of the earlier value's colour, then the field's name.
  std::array<Piece, kFieldCount> prefixes_;
  // From the end of the client's value to the start of the duration's:
  // the component field, as every line has it.
  std::string component_field_;
  Piece line_end_;  // the end of the last value's colour and the line feed
  // The JSON form's start of a line up to the time's milliseconds, for
  // the second it shows.
  int64_t json_second_ = -1;
  std::array<char, 32> json_stamp_{};
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  // The waiting entries, one after the other; its room is kept from batch
  // to batch.
  web::ByteBuffer queue_;
  size_t queued_ = 0;       // how many
  const size_t max_bytes_;  // how many bytes of them at most
  // The most bytes a line can take: its texts at their longest and all
  // escaped. Set by the writing thread for the key=value form.
  size_t line_room_;
  uint64_t dropped_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace maintenance
