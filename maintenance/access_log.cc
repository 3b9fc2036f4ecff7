#include "maintenance/access_log.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <span>
#include <utility>

#include "base/text.h"
#include "base/utf8.h"
#include "maintenance/access_log_text.h"
#include "maintenance/logger_internal.h"

namespace maintenance {

using namespace internal;

namespace {

// The most of a value from the request that a line records (the target,
// the host, a field's value), in bytes: a longer one is cut there.
constexpr size_t kMaxRecordedField = 1024;

using namespace std::chrono_literals;

// How long a line may wait before it is written: the writing thread looks
// this often, so that the event loops need not wake it for each line.
constexpr auto kFlushEvery = 100ms;
// How often at most the count of dropped lines is told.
constexpr auto kDropNoticeEvery = 1s;
// Bytes of the waiting exchanges, on average per exchange, at most.
constexpr size_t kBytesPerEntry = 1024;
// Bytes of lines written per write.
constexpr size_t kBatchBytes = 64 * 1024;
// The room of the waiting entries that is made at the start, and taken
// from the system only as it is used.
constexpr size_t kQueueRoom = size_t{1} << 20;
// Bytes that a line takes, at most, but for its texts and the parts that
// every line shares.
constexpr size_t kMadeRoom = 2048;

}  // namespace

// Calls `each(i)` for the index of each text in order, written out rather
// than looped: this runs for every text of every exchange, twice.
template <class F>
void AccessLog::forEachText(F&& each) {
  [&]<size_t... I>(std::index_sequence<I...>) { (each(I), ...); }
  (std::make_index_sequence<kTextCount>{});
}

AccessLog::Text AccessLog::recordedText(std::string_view name) {
  constexpr Text none = kTextCount;
  const auto is = [&](std::string_view lower) { return web::EqualsIgnoreCase(name, lower); };
  switch (name.size()) {
    case 6:
      return is("x-code") ? kXCodeText : none;
    case 7:
      return is("referer") ? kReferrerText : none;
    case 10:
      return is("user-agent") ? kUserAgentText : none;
    case 12:
      return is("x-request-id") ? kRequestIdText : none;
    case 14:
      return is("x-original-uri") ? kOriginalUriText : none;
    case 15:
      return is("x-forwarded-for") ? kForwardedForText : none;
    default:
      return none;
  }
}

AccessLog::AccessLog(std::shared_ptr<const Logger> log, Writer write, bool no_colour,
                     size_t capacity, Form form)
    : log_(std::move(log)),
      write_(std::move(write)),
      no_colour_(no_colour || form == Form::kJson),
      capacity_(capacity),
      form_(form),
      max_bytes_(capacity * kBytesPerEntry),
      line_room_(kMadeRoom + internal::JsonStringRoom(kTextCount * kMaxRecordedField)) {
  // Pages of the room are taken only as they are first written.
  queue_.Room(std::min<size_t>(max_bytes_, kQueueRoom));
  // The thread takes no signal: the server reads the stop signals from a
  // descriptor, and a thread that had them unblocked would take them the
  // default way, ending the process.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &before);
  thread_ = std::thread([this] { run(); });
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

std::unique_ptr<AccessLog> AccessLog::ToStandardError(std::shared_ptr<const Logger> log,
                                                      Form form) {
  return std::make_unique<AccessLog>(std::move(log), internal::WriteStderr, internal::NoColour(),
                                     16384, form);
}

AccessLog::~AccessLog() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void AccessLog::Record(const web::ExchangeRecord& record) {
  // What the request said of itself and of the way it came, when it says
  // it: the fields a proxy adds, and the client's own.
  std::array<std::string_view, kTextCount> texts{};
  texts[kPeerText] = record.peer;
  texts[kMethodText] = record.method;
  texts[kTargetText] = record.target;
  texts[kHostText] = record.host;
  texts[kNoteText] = record.note;
  if (const web::RequestHeaders* fields = record.request_headers; fields != nullptr) {
    // One look at each field; of two with one name, the first counts.
    unsigned seen = 0;
    for (const auto& [name, value] : fields->fields()) {
      const Text text = recordedText(name);
      if (text == kTextCount || ((seen >> text) & 1) != 0) continue;
      seen |= 1u << text;
      texts[text] = value;
    }
  }
  Entry entry{
      .bytes = record.bytes_sent,
      .duration_ns = record.duration.count(),
      .time_ns = form_ == Form::kJson ? std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            log_->Now().time_since_epoch())
                                            .count()
                                      : 0,
      .status = record.status,
      .version = record.version,
      .kind = record.kind,
      .complete = record.complete,
  };
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (queued_ >= capacity_) {
      ++dropped_;
      return;
    }
    // The entry, then its texts, each cut at the most a line records: every
    // text comes from the client or is made from what it sent.
    char* const start = queue_.Room(sizeof entry + kTextCount * kMaxRecordedField);
    char* p = start + sizeof entry;
    forEachText([&](size_t i) {
      const size_t size = std::min(texts[i].size(), kMaxRecordedField);
      entry.lengths[i] = static_cast<uint32_t>(size);
      p = put(p, std::string_view(texts[i].data(), size));
    });
    const auto need = static_cast<size_t>(p - start);
    if (queue_.size() + need > max_bytes_) {
      ++dropped_;
      return;
    }
    std::memcpy(start, &entry, sizeof entry);
    queue_.Commit(need);
    ++queued_;
    // The writer looks on its own every few milliseconds; it is woken only
    // when the queue fills faster than that.
    wake = queued_ == capacity_ / 2;
  }
  if (wake) wake_.notify_one();
}

uint64_t AccessLog::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void AccessLog::appendColoured(std::string& out, std::string_view text,
                               std::string_view code) const {
  if (no_colour_) {
    out.append(text);
    return;
  }
  out.append("\x1b[").append(code).append("m").append(text).append("\x1b[0m");
}

namespace {

// Writes `value` at `out` as a field shows it, and returns its end: bare
// when it may be, as the logger shows values (not empty, and printable
// ASCII but the space, the quote and the backslash), else quoted with every
// other byte escaped, so that it can neither end the line nor fake a field.
// Apart, so that the common bare case makes no frame for a string.
[[gnu::noinline]] char* putQuoted(char* out, std::string_view value) {
  return put(out, web::Quote(value));
}

char* putShown(char* out, std::string_view value) {
  if (!value.empty() && copyPlain<0x21>(out, value) == value.size()) return out + value.size();
  return putQuoted(out, value);
}

// The most bytes a value takes as a field shows it: Quote writes at most
// four for a byte ("\xNN", or "\UNNNNNNNN" for four), and the quotes.
constexpr size_t shownRoom(size_t size) { return 4 * size + 2; }

}  // namespace

std::string AccessLog::shownValue(std::string_view value) {
  std::string shown(shownRoom(value.size()), '\0');
  shown.resize(static_cast<size_t>(putShown(shown.data(), value) - shown.data()));
  return shown;
}

std::string AccessLog::fieldPrefix(std::string_view name) const {
  std::string prefix(" ");
  if (no_colour_) return prefix.append(name).append("=");
  return prefix.append("\x1b[36m").append(name).append("=\x1b[0m\x1b[36m");
}

void AccessLog::stamp(std::chrono::system_clock::time_point now) {
  const std::string_view close = no_colour_ ? "" : "\x1b[0m";
  if (fixed_.empty()) {
    const std::string component = log_->ComponentText();
    fixed_.push_back(' ');
    appendColoured(fixed_, "INF", "32");
    fixed_.push_back(' ');
    appendColoured(fixed_, web::LowerUnicode(component), "36");
    fixed_.push_back(' ');
    appendColoured(fixed_, "request", "89");
    fixed_.append(fieldPrefix(kFieldNames[kBytes]));
    for (size_t i = 0; i < kFieldNames.size(); ++i) {
      std::string prefix = std::string(close).append(fieldPrefix(kFieldNames[i]));
      Piece& piece = prefixes_[i];
      piece.size = std::min(prefix.size(), piece.bytes.size());
      std::memcpy(piece.bytes.data(), prefix.data(), piece.size);
    }
    component_field_.append(close)
        .append(fieldPrefix(kFieldNames[kComponent]))
        .append(shownValue(component))
        .append(close)
        .append(fieldPrefix(kFieldNames[kDuration]));
    const std::string end = std::string(close).append("\n");
    line_end_.size = end.size();
    std::memcpy(line_end_.bytes.data(), end.data(), end.size());
  }
  const int64_t second = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  if (second != stamped_second_) {
    stamped_second_ = second;
    head_.clear();
    appendColoured(head_, internal::FormatTime(now), "90");
    head_.append(fixed_);
    line_room_ = head_.size() + component_field_.size() + kMadeRoom +
                 shownRoom(kTextCount * kMaxRecordedField) + 2 * kTextCount;
  }
}

char* AccessLog::putLine(char* p, const EntryView& view) const {
  const Entry& e = view.entry;
  const auto& t = view.texts;
  // A field's name, ended by the colour of the value before it.
  auto name = [&](FieldName field) {
    const Piece& piece = prefixes_[field];
    std::memcpy(p, piece.bytes.data(), kPieceRoom);
    p += piece.size;
  };
  auto value = [&](std::string_view text) { p = putShown(p, text); };
  auto optional = [&](FieldName field, std::string_view text) {
    if (text.empty()) return;
    name(field);
    value(text);
  };
  // The fields in the order of their names, as the logger puts them; the
  // values made here are bare.
  p = put(p, head_);
  p = putNumber(p, e.bytes);
  name(kClient);
  value(t[kPeerText]);
  p = put(p, component_field_);
  p += internal::DurationText(std::span<char, 32>(p, 32), std::chrono::nanoseconds(e.duration_ns))
           .size();
  const std::string_view note = t[kNoteText];
  const bool is_file = e.kind == web::ReplyKind::kPage || e.kind == web::ReplyKind::kStatic;
  const bool is_refusal = e.kind == web::ReplyKind::kRefused;
  if (is_file) optional(kFile, note);
  optional(kForwardedFor, t[kForwardedForText]);
  optional(kHost, t[kHostText]);
  if (!e.complete) {
    name(kIncomplete);
    p = put(p, "true");
  }
  optional(kMethod, t[kMethodText]);
  optional(kOriginalUri, t[kOriginalUriText]);
  if (!is_file && !is_refusal) optional(kOutcome, note);
  if (is_refusal) optional(kReason, note);
  optional(kReferrer, t[kReferrerText]);
  optional(kRequestId, t[kRequestIdText]);
  name(kSent);
  char sent[32];
  p = put(p, internal::SentText(sent, e.kind, e.status));
  name(kStatus);
  p = putNumber(p, static_cast<uint64_t>(std::max(e.status, 0)));
  optional(kTarget, t[kTargetText]);
  optional(kUserAgent, t[kUserAgentText]);
  const std::string_view version = internal::VersionText(e.version);
  if (!version.empty()) {
    name(kVersion);
    p = put(p, version);
  }
  optional(kXCode, t[kXCodeText]);
  std::memcpy(p, line_end_.bytes.data(), kPieceRoom);
  return p + line_end_.size;
}

char* AccessLog::putJson(char* p, const EntryView& view) {
  const Entry& e = view.entry;
  const auto& t = view.texts;
  // The time up to its milliseconds changes once a second.
  constexpr std::string_view kStart = "{\"time\":\"";
  const auto ms =
      std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::nanoseconds(e.time_ns))));
  const auto seconds = std::chrono::floor<std::chrono::seconds>(ms);
  if (seconds.time_since_epoch().count() != json_second_) {
    json_second_ = seconds.time_since_epoch().count();
    std::memcpy(json_stamp_.data(), kStart.data(), kStart.size());
    putJsonSeconds(json_stamp_.data() + kStart.size(), seconds);
  }
  std::memcpy(p, json_stamp_.data(), json_stamp_.size());
  p += kStart.size() + 19;
  p = putJsonMillis(p, static_cast<unsigned>((ms - seconds).count()));
  p = put(p, "\",\"status\":");
  p = putNumber(p, static_cast<uint64_t>(std::max(e.status, 0)));
  // `name` is the name quoted, with the comma before and the colon after;
  // its size is known here, so that its copy is a few moves.
  auto text = [&]<size_t N>(const char(&name)[N], std::string_view value) {
    if (value.empty()) return;
    std::memcpy(p, name, N - 1);
    p = internal::PutJsonString(p + N - 1, value);
  };
  // A value made here, which needs no escaping.
  auto made = [&]<size_t N>(const char(&name)[N], std::string_view value) {
    if (value.empty()) return;
    std::memcpy(p, name, N - 1);
    p += N - 1;
    *p++ = '"';
    p = put(p, value);
    *p++ = '"';
  };
  text(",\"method\":", t[kMethodText]);
  text(",\"target\":", t[kTargetText]);
  text(",\"host\":", t[kHostText]);
  made(",\"version\":", internal::VersionText(e.version));
  p = put(p, ",\"bytes\":");
  p = putNumber(p, e.bytes);
  p = put(p, ",\"duration_ms\":");
  std::string_view duration =
      internal::DurationText(std::span<char, 32>(p, 32), std::chrono::nanoseconds(e.duration_ns));
  p += duration.size() - 2;  // without "ms"
  text(",\"client\":", t[kPeerText]);
  text(",\"forwarded_for\":", t[kForwardedForText]);
  text(",\"request_id\":", t[kRequestIdText]);
  text(",\"x_code\":", t[kXCodeText]);
  text(",\"original_uri\":", t[kOriginalUriText]);
  text(",\"user_agent\":", t[kUserAgentText]);
  text(",\"referrer\":", t[kReferrerText]);
  char sent[32];
  made(",\"sent\":", internal::SentText(sent, e.kind, e.status));
  switch (e.kind) {
    case web::ReplyKind::kPage:
    case web::ReplyKind::kStatic:
      text(",\"file\":", t[kNoteText]);
      break;
    case web::ReplyKind::kRefused:
      text(",\"reason\":", t[kNoteText]);
      break;
    default:
      text(",\"outcome\":", t[kNoteText]);
  }
  if (!e.complete) p = put(p, ",\"incomplete\":true");
  return put(p, "}\n");
}

void AccessLog::run() {
  web::ByteBuffer batch;
  batch.Room(std::min<size_t>(max_bytes_, kQueueRoom));
  web::ByteBuffer out;  // the lines to write
  out.Room(kBatchBytes + line_room_);
  auto flush = [&] {
    (void)write_(out.view());
    out.clear();
  };
  uint64_t told = 0;
  auto last_notice = std::chrono::steady_clock::now() - kDropNoticeEvery;
  for (;;) {
    bool stopping = false;
    uint64_t dropped = 0;
    {
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, kFlushEvery, [this] { return stopping_ || queued_ >= capacity_ / 2; });
      std::swap(batch, queue_);
      queued_ = 0;
      stopping = stopping_;
      dropped = dropped_;
    }
    // One stamp for the batch: lines wait a few milliseconds at most.
    if (form_ == Form::kKeyValue && batch.size() != 0) stamp(log_->Now());
    EntryView view;
    for (const char* at = batch.data(); at != batch.data() + batch.size();) {
      std::memcpy(&view.entry, at, sizeof view.entry);
      at += sizeof view.entry;
      forEachText([&](size_t i) {
        view.texts[i] = std::string_view(at, view.entry.lengths[i]);
        at += view.entry.lengths[i];
      });
      char* p = out.Room(line_room_);
      p = form_ == Form::kJson ? putJson(p, view) : putLine(p, view);
      out.CommitTo(p);
      if (out.size() >= kBatchBytes) flush();
    }
    batch.clear();
    const auto now = std::chrono::steady_clock::now();
    if (dropped > told && (stopping || now - last_notice >= kDropNoticeEvery)) {
      std::string notice = "access log: " + std::to_string(dropped - told) + " lines dropped";
      std::string text = log_->Line(Level::kWarn, notice, {});
      if (no_colour_) text = internal::WithoutColour(text);
      put(out.Extend(text.size()), text);
      told = dropped;
      last_notice = now;
    }
    if (out.size() != 0) flush();
    if (stopping) return;
  }
}

}  // namespace maintenance
