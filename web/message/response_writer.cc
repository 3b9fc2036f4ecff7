#include "web/message/response_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "web/message/sniff.h"

namespace web {

namespace {

bool BodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

// True when `text` holds a CR or LF. Looks at eight bytes at a time: a
// byte equal to the one looked for becomes zero, and a zero byte is found by
// the borrow it causes (exact as a yes or no).
bool hasLineBreak(std::string_view text) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighs = 0x8080808080808080;
  auto holdsBreak = [](uint64_t word) {
    uint64_t cr = word ^ (kOnes * '\r');
    uint64_t lf = word ^ (kOnes * '\n');
    return ((((cr - kOnes) & ~cr) | ((lf - kOnes) & ~lf)) & kHighs) != 0;
  };
  const char* p = text.data();
  size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    if (holdsBreak(word)) return true;
  }
  // The last bytes, padded with zero bytes, which are neither.
  uint64_t word = 0;
  std::memcpy(&word, p, n);
  return holdsBreak(word);
}

// Writes the field line "<name>: <value>\r\n" at `at`; returns its end.
char* writeField(char* at, std::string_view name, std::string_view value) {
  const size_t text_size = name.size() + 2 + value.size();
  std::memcpy(at, name.data(), name.size());
  std::memcpy(at + name.size(), ": ", 2);
  std::memcpy(at + name.size() + 2, value.data(), value.size());
  std::memcpy(at + text_size, "\r\n", 2);
  // A line break in a name or value would start a new field or end the
  // head; the rare field with one is mended. The ": " between them holds none.
  if (hasLineBreak(std::string_view(at, text_size))) {
    for (size_t i = 0; i < text_size; ++i) {
      if (at[i] == '\r' || at[i] == '\n') at[i] = ' ';
    }
  }
  return at + text_size + 2;
}

// The digits of a status, which Finish keeps within 100..999.
std::string_view statusDigits(int status, char (&digits)[16]) {
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, status);
  (void)ec;
  return std::string_view(digits, static_cast<size_t>(end - digits));
}

constexpr std::string_view kVersion = "HTTP/1.1 ";

}  // namespace

void ResponseWriter::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

void ResponseWriter::Write(std::string_view bytes) {
  WriteHeader(200);
  if (bytes.empty()) return;
  if (!body_.empty() && std::holds_alternative<std::string>(body_.back())) {
    std::get<std::string>(body_.back()).append(bytes);
  } else {
    body_.emplace_back(std::string(bytes));
  }
  body_size_ += bytes.size();
}

void ResponseWriter::WriteFile(std::shared_ptr<const File> file, uint64_t offset, uint64_t length) {
  WriteHeader(200);
  if (length == 0) return;
  body_.emplace_back(FileRange{std::move(file), offset, length});
  body_size_ += length;
}

bool ResponseWriter::AsksToClose() const {
  // A ready head holds no Connection field.
  if (ready_head_) return false;
  for (const auto& [name, value] : header_.fields()) {
    if (EqualsIgnoreCase(name, "Connection") && HasToken(value, "close")) return true;
  }
  return false;
}

void ResponseWriter::UseReadyHead(std::shared_ptr<const std::string> head) {
  // The status is the three digits after "HTTP/1.1 ".
  const char* digits = head->data() + kVersion.size();
  status_ = (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
  ready_head_ = std::move(head);
}

void ResponseWriter::unpackReadyHead() const {
  std::string_view lines = *ready_head_;
  ready_head_.reset();
  // The status line first, then "<name>: <value>" lines, as WriteHeadLines wrote them.
  lines.remove_prefix(lines.find("\r\n") + 2);
  while (!lines.empty()) {
    const size_t end = lines.find("\r\n");
    const std::string_view line = lines.substr(0, end);
    const size_t colon = line.find(':');
    header_.Add(line.substr(0, colon), line.substr(colon + 2));
    lines.remove_prefix(end + 2);
  }
}

void ResponseWriter::Finish(bool head_only) {
  // A ready head is as Finish left the reply it was made for.
  if (ready_head_) return;
  if (status() < 100 || status() > 999) replaceWithServerError();
  const int code = status();
  if (!BodyAllowed(code)) {
    body_.clear();
    body_size_ = 0;
    // A 304 may state the length of what it stands for; the others state none.
    if (code < 200 || code == 204) header_.Del("Content-Length");
    return;
  }
  if (body_size_ > 0 && !header_.Has("Content-Type")) {
    auto type = SniffContentType(body_);
    if (type) {
      header_.Set("Content-Type", *type);
    } else {
      // Sent anyway, the reply would go out with bytes other than its own.
      replaceWithServerError();
    }
  }
  // The length sent must be that of the body sent, or the next reply on
  // the connection would be read as part of this one.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, body_size_);
  (void)ec;
  const std::string_view length(digits, static_cast<size_t>(end - digits));
  if (head_only ? !header_.Has("Content-Length") : header_.Get("Content-Length") != length) {
    header_.Set("Content-Length", length);
  }
}

void ResponseWriter::replaceWithServerError() {
  Reset();
  PlainError(*this, "500 Internal Server Error", 500);
}

void ResponseWriter::Reset() {
  ready_head_.reset();
  header_.Clear();
  status_ = 0;
  body_.clear();
  body_size_ = 0;
}

size_t HeadLinesSize(const ResponseWriter& writer) {
  char digits[16];
  const int status = writer.status();
  size_t size =
      kVersion.size() + statusDigits(status, digits).size() + 1 + StatusText(status).size() + 2;
  for (const auto& [name, value] : writer.header().fields()) {
    if (EqualsIgnoreCase(name, "Connection")) continue;
    size += name.size() + 2 + value.size() + 2;
  }
  return size;
}

bool WriteHeadLines(const ResponseWriter& writer, char* out) {
  auto put = [&out](std::string_view bytes) {
    std::memcpy(out, bytes.data(), bytes.size());
    out += bytes.size();
  };
  char digits[16];
  const int status = writer.status();
  put(kVersion);
  put(statusDigits(status, digits));
  put(" ");
  put(StatusText(status));
  put("\r\n");
  bool has_date = false;
  for (const auto& [name, value] : writer.header().fields()) {
    if (EqualsIgnoreCase(name, "Connection")) continue;
    if (EqualsIgnoreCase(name, "Date")) has_date = true;
    out = writeField(out, name, value);
  }
  return has_date;
}

Result<std::string_view> SniffContentType(std::span<const BodyPiece> body) {
  std::array<char, kSniffLength> head;
  size_t size = 0;
  for (const auto& piece : body) {
    if (size == head.size()) break;
    const size_t want = head.size() - size;
    if (const auto* bytes = std::get_if<std::string>(&piece)) {
      const size_t n = std::min(want, bytes->size());
      std::memcpy(head.data() + size, bytes->data(), n);
      size += n;
      continue;
    }
    const auto& range = std::get<FileRange>(piece);
    const auto n = static_cast<size_t>(std::min<uint64_t>(want, range.length));
    auto got = range.file->ReadAt(range.offset, std::span<char>(head.data() + size, n));
    if (!got) return Unexpected(std::move(got.error()));
    size += *got;
    // The file shrank since its size was taken: what it still holds is all
    // there is to judge by.
    if (*got < n) break;
  }
  return DetectContentType(std::string_view(head.data(), size));
}

void PlainError(ResponseWriter& w, std::string_view message, int status) {
  auto& h = w.header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message).push_back('\n');
  w.Write(body);
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

}  // namespace web
