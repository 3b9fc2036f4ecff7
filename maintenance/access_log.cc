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

// The most of a field's value from the request that a line records: a
// proxy's X-Code and X-Original-URI, which come from clients through it.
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

}  // namespace internal

namespace {

std::string_view numberText(std::span<char, 32> out, uint64_t value) {
  char* end = std::to_chars(out.data(), out.data() + out.size(), value).ptr;
  return std::string_view(out.data(), static_cast<size_t>(end - out.data()));
}

}  // namespace

AccessLog::AccessLog(std::shared_ptr<const Logger> log, Writer write, bool no_colour,
                     size_t capacity)
    : log_(std::move(log)),
      write_(std::move(write)),
      no_colour_(no_colour),
      capacity_(capacity),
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

std::unique_ptr<AccessLog> AccessLog::ToStandardError(std::shared_ptr<const Logger> log) {
  return std::make_unique<AccessLog>(std::move(log), internal::WriteStderr, internal::NoColour());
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
  // What a proxy's error path says the visitor asked for, when it says it.
  std::string_view x_code, original_uri;
  if (record.request_headers != nullptr) {
    x_code = record.request_headers->Get("X-Code").substr(0, kMaxRecordedField);
    original_uri = record.request_headers->Get("X-Original-URI").substr(0, kMaxRecordedField);
  }
  const std::array<std::string_view, 7> texts = {
      record.peer, record.method, record.target, record.host, record.note, x_code, original_uri};
  Entry entry{
      .bytes = record.bytes_sent,
      .duration_ns = record.duration.count(),
      .status = record.status,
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
  // The fields in the order of their names, as the logger puts them.
  char number[32];
  appendField(out, prefixes_[kBytes], numberText(number, e.bytes));
  appendField(out, prefixes_[kClient], view.peer);
  out.append(component_field_);
  appendField(out, prefixes_[kDuration],
              internal::DurationText(number, std::chrono::nanoseconds(e.duration_ns)));
  const bool is_file = e.kind == web::ReplyKind::kPage || e.kind == web::ReplyKind::kStatic;
  if (!view.note.empty() && is_file) appendField(out, prefixes_[kFile], view.note);
  if (!view.host.empty()) appendField(out, prefixes_[kHost], view.host);
  if (!e.complete) appendField(out, prefixes_[kIncomplete], "true");
  if (!view.method.empty()) appendField(out, prefixes_[kMethod], view.method);
  if (!view.original_uri.empty()) appendField(out, prefixes_[kOriginalUri], view.original_uri);
  if (!view.note.empty() && !is_file) appendField(out, prefixes_[kOutcome], view.note);
  char sent[32];
  appendField(out, prefixes_[kSent], internal::SentText(sent, e.kind, e.status));
  appendField(out, prefixes_[kStatus],
              numberText(number, static_cast<uint64_t>(std::max(e.status, 0))));
  if (!view.target.empty()) appendField(out, prefixes_[kTarget], view.target);
  if (!view.x_code.empty()) appendField(out, prefixes_[kXCode], view.x_code);
  out.push_back('\n');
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
      std::string_view* texts[] = {&view.peer, &view.method, &view.target,      &view.host,
                                   &view.note, &view.x_code, &view.original_uri};
      for (size_t i = 0; i < std::size(texts); ++i) {
        *texts[i] = std::string_view(batch.data() + at, view.entry.lengths[i]);
        at += view.entry.lengths[i];
      }
      appendLine(out, view, stamp_time);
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
