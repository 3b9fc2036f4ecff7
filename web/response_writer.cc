/*
 * Collects a reply in memory as a status, header fields and an ordered list of body pieces, where
 * a piece is either bytes or a range of an open file. The first status given stands, and a write
 * without one settles it at 200. Both write methods keep body_size_ equal to the summed length of
 * the pieces. Finish belongs after the last write, because it derives the missing Content-Type and
 * Content-Length from what was collected.
 */
#include "web/response_writer.h"

#include <unistd.h>

#include <algorithm>

#include "web/sniff.h"

namespace web {

namespace {

// HTTP gives 1xx, 204 and 304 replies no body; 205 counts as allowed here.
bool BodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

}  // namespace

void ResponseWriter::WriteHeader(int status) {
  // Zero means no status yet. After WriteHeader(404), the 200 implied by a later Write changes
  // nothing.
  if (status_ == 0) status_ = status;
}

void ResponseWriter::Write(std::string_view bytes) {
  // Comes before the empty check, so even an empty write fixes the status at 200 and a later
  // WriteHeader(404) has no effect.
  WriteHeader(200);
  if (bytes.empty()) return;
  // Consecutive writes grow one string. After a file range a new piece has to start, or the bytes
  // would land ahead of the file's.
  if (!body_.empty() && std::holds_alternative<std::string>(body_.back())) {
    std::get<std::string>(body_.back()).append(bytes);
  } else {
    body_.emplace_back(std::string(bytes));
  }
  body_size_ += bytes.size();
}

// Only a reference to the range is queued, and the shared pointer keeps the file open until the
// piece is dropped. The range is taken as given, so the caller must keep it within the file.
void ResponseWriter::WriteFile(std::shared_ptr<const File> file, uint64_t offset, uint64_t length) {
  WriteHeader(200);
  // An empty file settles the status but adds no piece, so a queued piece has at least one byte.
  if (length == 0) return;
  body_.emplace_back(FileRange{std::move(file), offset, length});
  body_size_ += length;
}

void ResponseWriter::Finish() {
  int code = status();
  // Returning here also skips the field steps below, so a 304 gains neither Content-Type nor
  // Content-Length; fields set earlier stay.
  if (!BodyAllowed(code)) {
    body_.clear();
    body_size_ = 0;
    return;
  }
  if (body_size_ > 0 && !header_.Has("Content-Type")) {
    std::string head;
    // Gathers the leading bytes across pieces, since a body may open with several short ones. With
    // 10 bytes in hand, the next piece is asked for kSniffLength - 10.
    for (const auto& piece : body_) {
      if (head.size() >= kSniffLength) break;
      size_t want = kSniffLength - head.size();
      if (const auto* bytes = std::get_if<std::string>(&piece)) {
        head.append(*bytes, 0, std::min(want, bytes->size()));
      } else {
        const auto& range = std::get<FileRange>(piece);
        // The minimum is taken in 64 bits before narrowing, so a large range length is not cut
        // where size_t is smaller.
        size_t n = static_cast<size_t>(std::min<uint64_t>(want, range.length));
        size_t old = head.size();
        head.resize(old + n);
        // pread takes its own offset and leaves the descriptor's position alone, so other readers
        // of the same open file are not disturbed.
        ssize_t got =
            ::pread(range.file->fd(), head.data() + old, n, static_cast<off_t>(range.offset));
        // A failed read returns -1 and counts as 0 bytes, which drops the zero padding that resize
        // added.
        head.resize(old + static_cast<size_t>(std::max<ssize_t>(got, 0)));
        // After a short read the next piece's bytes would not follow on from those gathered. With
        // n = 100 and 60 read, the 60 are kept and the loop ends.
        if (static_cast<size_t>(std::max<ssize_t>(got, 0)) < n) break;
      }
    }
    header_.Set("Content-Type", DetectContentType(head));
  }
  // A length that is already set stands. Otherwise the sum is used, which gives "0" for an empty
  // body.
  if (!header_.Has("Content-Length")) {
    header_.Set("Content-Length", std::to_string(body_size_));
  }
}

void ResponseWriter::Reset() {
  header_.Clear();
  // Without this the old status would stand and the next WriteHeader would be ignored.
  status_ = 0;
  body_.clear();
  body_size_ = 0;
}

void PlainError(ResponseWriter& w, std::string_view message, int status) {
  auto& h = w.header();
  // Finish keeps an existing Content-Length, so one set for another body has to go first.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  // Must precede the Write below, whose implied 200 would otherwise become the status.
  w.WriteHeader(status);
  std::string body;
  // One more byte for the newline: "404 page not found" has 18 characters and makes a body of 19.
  body.reserve(message.size() + 1);
  body.append(message).push_back('\n');
  w.Write(body);
}

// The views point at string literals and so do not expire. A code outside the list, such as 299,
// gives "", which callers have to allow for.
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
