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

#include "base/utf8.h"
#include "maintenance/logger_internal.h"

namespace maintenance {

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

}  // namespace

namespace internal {

std::string_view SentText(std::span<char, 32> out, web::ReplyKind kind, int status) {
  switch (kind) {
    case web::ReplyKind::kPage:
      return "page";
    case web::ReplyKind::kStatic:
      return "static";
    case web::ReplyKind::kProbe:
      return "json-probe";
    case web::ReplyKind::kNotFound:
      return "not-found";
    case web::ReplyKind::kRedirect:
      return "redirect";
    case web::ReplyKind::kUpload:
      return "upload";
    case web::ReplyKind::kRefused: {
      constexpr std::string_view kRefused = "refused-";
      std::memcpy(out.data(), kRefused.data(), kRefused.size());
      char* end = std::to_chars(out.data() + kRefused.size(), out.data() + out.size(),
                                std::clamp(status, 0, 999))
                      .ptr;
      return std::string_view(out.data(), static_cast<size_t>(end - out.data()));
    }
    case web::ReplyKind::kOther:
      break;
  }
  return "other";
}

std::string_view DurationText(std::span<char, 32> out, std::chrono::nanoseconds duration) {
  const auto micros = static_cast<uint64_t>(std::max<int64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(duration).count(), 0));
  char* end = std::to_chars(out.data(), out.data() + 20, micros / 1000).ptr;
  const auto fraction = static_cast<unsigned>(micros % 1000);
  *end++ = '.';
  *end++ = static_cast<char>('0' + fraction / 100);
  *end++ = static_cast<char>('0' + fraction / 10 % 10);
  *end++ = static_cast<char>('0' + fraction % 10);
  *end++ = 'm';
  *end++ = 's';
  return std::string_view(out.data(), static_cast<size_t>(end - out.data()));
}

std::string_view VersionText(int version) {
  switch (version) {
    case 11:
      return "HTTP/1.1";
    case 10:
      return "HTTP/1.0";
    default:
      return {};
  }
}

namespace {
constexpr std::array<bool, 256> kJsonPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c <= 0x7E; ++c) plain[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();
}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    // A run of printable ASCII but the quote and the backslash goes as it is.
    size_t plain = i;
    while (plain < text.size() && kJsonPlain[static_cast<unsigned char>(text[plain])]) ++plain;
    out.append(text.substr(i, plain - i));
    i = plain;
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const web::Rune rune = web::DecodeRune(text.substr(i));
      if (rune.size == 0) {
        out.append("\\ufffd");
        ++i;
      } else {
        out.append(text.substr(i, rune.size));
        i += rune.size;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out.append("\\\"");
        continue;
      case '\\':
        out.append("\\\\");
        continue;
      case '\b':
        out.append("\\b");
        continue;
      case '\f':
        out.append("\\f");
        continue;
      case '\n':
        out.append("\\n");
        continue;
      case '\r':
        out.append("\\r");
        continue;
      case '\t':
        out.append("\\t");
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escaped, sizeof escaped);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

std::string JsonTime(std::chrono::system_clock::time_point time) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(time);
  const auto day = std::chrono::floor<std::chrono::days>(ms);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss clock(ms - day);
  char out[40];
  const int n = std::snprintf(
      out, sizeof out, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
      static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
      static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
  return std::string(out, static_cast<size_t>(std::max(n, 0)));
}

}  // namespace internal

namespace {

std::string_view numberText(std::span<char, 32> out, uint64_t value) {
  char* end = std::to_chars(out.data(), out.data() + out.size(), value).ptr;
  return std::string_view(out.data(), static_cast<size_t>(end - out.data()));
}

}  // namespace

AccessLog::AccessLog(std::shared_ptr<const Logger> log, Writer write, bool no_colour,
                     size_t capacity, Form form)
    : log_(std::move(log)),
      write_(std::move(write)),
      no_colour_(no_colour || form == Form::kJson),
      capacity_(capacity),
      form_(form),
      max_bytes_(capacity * kBytesPerEntry) {
  queue_.reserve(std::min<size_t>(max_bytes_, 1 << 20));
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
    texts[kXCodeText] = fields->Get("X-Code");
    texts[kOriginalUriText] = fields->Get("X-Original-URI");
    texts[kUserAgentText] = fields->Get("User-Agent");
    texts[kReferrerText] = fields->Get("Referer");
    texts[kForwardedForText] = fields->Get("X-Forwarded-For");
    texts[kRequestIdText] = fields->Get("X-Request-ID");
  }
  // Every text comes from the client or is made from what it sent.
  for (std::string_view& text : texts) text = text.substr(0, kMaxRecordedField);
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
  size_t need = sizeof entry;
  for (size_t i = 0; i < texts.size(); ++i) {
    entry.lengths[i] = static_cast<uint32_t>(texts[i].size());
    need += texts[i].size();
  }
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (queued_ >= capacity_ || queue_.size() + need > max_bytes_) {
      ++dropped_;
      return;
    }
    const size_t at = queue_.size();
    queue_.resize(at + need);
    char* p = queue_.data() + at;
    std::memcpy(p, &entry, sizeof entry);
    p += sizeof entry;
    for (std::string_view text : texts) {
      if (text.empty()) continue;  // its data may be null
      std::memcpy(p, text.data(), text.size());
      p += text.size();
    }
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

// The bytes a value may hold and still be shown bare, as the logger shows
// values: printable ASCII but the quote and the backslash.
constexpr std::array<bool, 256> kBare = [] {
  std::array<bool, 256> bare{};
  for (int c = 0x21; c <= 0x7E; ++c) bare[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return bare;
}();

}  // namespace

std::string AccessLog::fieldPrefix(std::string_view name) const {
  std::string prefix(" ");
  if (no_colour_) return prefix.append(name).append("=");
  return prefix.append("\x1b[36m").append(name).append("=\x1b[0m\x1b[36m");
}

void AccessLog::appendField(std::string& out, const std::string& prefix,
                            std::string_view value) const {
  // Bare when every byte may be, else quoted with every other byte escaped,
  // so that a value from a client can neither end the line nor fake a field.
  bool plain = !value.empty();
  // Eight bytes at a time: none at 0x80 or above, below 0x21, at 0x7F, or
  // a quote or a backslash.
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHigh = 0x8080808080808080;
  auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  size_t i = 0;
  for (; plain && i + 8 <= value.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, value.data() + i, 8);
    const uint64_t bad = (x & kHigh) | ((x - 0x21 * kOnes) & ~x & kHigh) |
                         (((x + kOnes) | x) & kHigh) | has_zero(x ^ ('"' * kOnes)) |
                         has_zero(x ^ ('\\' * kOnes));
    plain = bad == 0;
  }
  for (; plain && i < value.size(); ++i) plain = kBare[static_cast<unsigned char>(value[i])];
  if (!plain) {
    appendShown(out, prefix, web::Quote(value));
    return;
  }
  appendShown(out, prefix, value);
}

void AccessLog::appendShown(std::string& out, const std::string& prefix,
                            std::string_view shown) const {
  constexpr std::string_view kClose = "\x1b[0m";
  const std::string_view close = no_colour_ ? std::string_view() : kClose;
  // One resize and three copies: this runs for every field of every line.
  const size_t at = out.size();
  out.resize(at + prefix.size() + shown.size() + close.size());
  char* p = out.data() + at;
  std::memcpy(p, prefix.data(), prefix.size());
  p += prefix.size();
  if (!shown.empty()) std::memcpy(p, shown.data(), shown.size());
  p += shown.size();
  if (!close.empty()) std::memcpy(p, close.data(), close.size());
}

void AccessLog::appendLine(std::string& out, const EntryView& view,
                           std::chrono::system_clock::time_point now) {
  const Entry& e = view.entry;
  const int64_t second = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  if (second != stamped_second_) {
    stamped_second_ = second;
    stamp_.clear();
    appendColoured(stamp_, internal::FormatTime(now), "90");
  }
  if (fixed_.empty()) {
    component_ = log_->ComponentText();
    fixed_.push_back(' ');
    appendColoured(fixed_, "INF", "32");
    fixed_.push_back(' ');
    appendColoured(fixed_, web::LowerUnicode(component_), "36");
    fixed_.push_back(' ');
    appendColoured(fixed_, "request", "89");
    for (size_t i = 0; i < kFieldNames.size(); ++i) prefixes_[i] = fieldPrefix(kFieldNames[i]);
    appendField(component_field_, prefixes_[kComponent], component_);
  }
  out.append(stamp_).append(fixed_);
  const auto& t = view.texts;
  // The fields in the order of their names, as the logger puts them.
  char number[32];
  appendField(out, prefixes_[kBytes], numberText(number, e.bytes));
  appendField(out, prefixes_[kClient], t[kPeerText]);
  out.append(component_field_);
  appendField(out, prefixes_[kDuration],
              internal::DurationText(number, std::chrono::nanoseconds(e.duration_ns)));
  const std::string_view note = t[kNoteText];
  const bool is_file = e.kind == web::ReplyKind::kPage || e.kind == web::ReplyKind::kStatic;
  const bool is_refusal = e.kind == web::ReplyKind::kRefused;
  auto optional = [&](FieldName name, std::string_view value) {
    if (!value.empty()) appendField(out, prefixes_[name], value);
  };
  if (is_file) optional(kFile, note);
  optional(kForwardedFor, t[kForwardedForText]);
  optional(kHost, t[kHostText]);
  if (!e.complete) appendField(out, prefixes_[kIncomplete], "true");
  optional(kMethod, t[kMethodText]);
  optional(kOriginalUri, t[kOriginalUriText]);
  if (!is_file && !is_refusal) optional(kOutcome, note);
  if (is_refusal) optional(kReason, note);
  optional(kReferrer, t[kReferrerText]);
  optional(kRequestId, t[kRequestIdText]);
  char sent[32];
  appendField(out, prefixes_[kSent], internal::SentText(sent, e.kind, e.status));
  appendField(out, prefixes_[kStatus],
              numberText(number, static_cast<uint64_t>(std::max(e.status, 0))));
  optional(kTarget, t[kTargetText]);
  optional(kUserAgent, t[kUserAgentText]);
  optional(kVersion, internal::VersionText(e.version));
  optional(kXCode, t[kXCodeText]);
  out.push_back('\n');
}

void AccessLog::appendJson(std::string& out, const EntryView& view) {
  const Entry& e = view.entry;
  const auto& t = view.texts;
  const auto time = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(e.time_ns)));
  char number[32];
  out.append("{\"time\":\"").append(internal::JsonTime(time)).append("\"");
  out.append(",\"status\":")
      .append(numberText(number, static_cast<uint64_t>(std::max(e.status, 0))));
  auto text = [&](std::string_view name, std::string_view value) {
    if (value.empty()) return;
    out.append(",\"").append(name).append("\":");
    internal::AppendJsonString(out, value);
  };
  text("method", t[kMethodText]);
  text("target", t[kTargetText]);
  text("host", t[kHostText]);
  text("version", internal::VersionText(e.version));
  out.append(",\"bytes\":").append(numberText(number, e.bytes));
  std::string_view duration =
      internal::DurationText(number, std::chrono::nanoseconds(e.duration_ns));
  duration.remove_suffix(2);  // "ms"
  out.append(",\"duration_ms\":").append(duration);
  text("client", t[kPeerText]);
  text("forwarded_for", t[kForwardedForText]);
  text("request_id", t[kRequestIdText]);
  text("x_code", t[kXCodeText]);
  text("original_uri", t[kOriginalUriText]);
  text("user_agent", t[kUserAgentText]);
  text("referrer", t[kReferrerText]);
  char sent[32];
  text("sent", internal::SentText(sent, e.kind, e.status));
  switch (e.kind) {
    case web::ReplyKind::kPage:
    case web::ReplyKind::kStatic:
      text("file", t[kNoteText]);
      break;
    case web::ReplyKind::kRefused:
      text("reason", t[kNoteText]);
      break;
    default:
      text("outcome", t[kNoteText]);
  }
  if (!e.complete) out.append(",\"incomplete\":true");
  out.append("}\n");
}

void AccessLog::run() {
  std::string batch;
  batch.reserve(queue_.capacity());
  std::string out;
  uint64_t told = 0;
  auto last_notice = std::chrono::steady_clock::now() - kDropNoticeEvery;
  for (;;) {
    bool stopping = false;
    uint64_t dropped = 0;
    {
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, kFlushEvery, [this] { return stopping_ || queued_ >= capacity_ / 2; });
      batch.swap(queue_);
      queued_ = 0;
      stopping = stopping_;
      dropped = dropped_;
    }
    // One stamp for the batch: lines wait a few milliseconds at most.
    const auto stamp_time = log_->Now();
    for (size_t at = 0; at < batch.size();) {
      EntryView view;
      std::memcpy(&view.entry, batch.data() + at, sizeof view.entry);
      at += sizeof view.entry;
      for (size_t i = 0; i < view.texts.size(); ++i) {
        view.texts[i] = std::string_view(batch.data() + at, view.entry.lengths[i]);
        at += view.entry.lengths[i];
      }
      if (form_ == Form::kJson) {
        appendJson(out, view);
      } else {
        appendLine(out, view, stamp_time);
      }
      if (out.size() >= kBatchBytes) {
        (void)write_(out);
        out.clear();
      }
    }
    batch.clear();
    const auto now = std::chrono::steady_clock::now();
    if (dropped > told && (stopping || now - last_notice >= kDropNoticeEvery)) {
      std::string notice = "access log: " + std::to_string(dropped - told) + " lines dropped";
      std::string text = log_->Line(Level::kWarn, notice, {});
      out += no_colour_ ? internal::WithoutColour(text) : text;
      told = dropped;
      last_notice = now;
    }
    if (!out.empty()) {
      (void)write_(out);
      out.clear();
    }
    if (stopping) return;
  }
}

}  // namespace maintenance
