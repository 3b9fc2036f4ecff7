// The reply a handler builds: header fields, a status and a body made of
// in-memory bytes and ranges of open files. When the handler returns, the
// server completes it with Finish ("Content-Length", a sniffed
// "Content-Type") and sends it with "Date" added, so a handler never deals
// with framing. Used by one coroutine at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/file.h"
#include "base/result.h"
#include "web/message/headers.h"

namespace web {

// A stretch of an open file, sent without copying through user space.
struct FileRange {
  std::shared_ptr<const File> file;
  uint64_t offset = 0;
  uint64_t length = 0;
};

using BodyPiece = std::variant<std::string, FileRange>;

// What a reply is, as the handler that made it says: for the access log
// and the metrics, never sent.
enum class ReplyKind : uint8_t {
  kOther,     // nothing said
  kPage,      // a page file
  kStatic,    // a static file
  kProbe,     // the JSON probe's answer
  kNotFound,  // no page to serve
  kRedirect,  // a redirect to the clean form of the path
  kUpload,    // an upload's outcome
  kRefused,   // a head or body the HTTP layer refused
};

class ResponseWriter {
 public:
  // The fields; a ready head (UseReadyHead) is taken apart into them first.
  Headers& header() {
    if (ready_head_) unpackReadyHead();
    return header_;
  }
  const Headers& header() const {
    if (ready_head_) unpackReadyHead();
    return header_;
  }

  // Takes `head` as the status line and fields of this reply: the
  // HeadLinesSize bytes that WriteHeadLines wrote for an earlier reply that
  // set the same status and fields and that Finish completed, kept where
  // they stay valid for as long as the reply they were made for (beside a
  // kept file, say). They must hold no Connection or Date field. Finish
  // leaves such a reply as it is; its body is still to be written, and must
  // be what the earlier reply's was. For a reply with no status, fields or
  // body yet.
  void UseReadyHead(std::shared_ptr<const std::string> head);
  // The head UseReadyHead gave, or null.
  const std::string* ready_head() const { return ready_head_.get(); }
  // Whether the fields ask for the connection to close after the reply: a
  // Connection field holding the token "close".
  bool AsksToClose() const;

  // Sets the status; only the first call (or first body write) counts.
  void WriteHeader(int status);
  // Appends body bytes; the status becomes 200 if none was written.
  void Write(std::string_view bytes);
  // Appends a range of an open file to the body; the status becomes 200 if none was written.
  void WriteFile(std::shared_ptr<const File> file, uint64_t offset, uint64_t length);

  int status() const { return status_ == 0 ? 200 : status_; }
  bool wrote_header() const { return status_ != 0; }
  const std::vector<BodyPiece>& body() const { return body_; }
  uint64_t body_size() const { return body_size_; }

  // Makes the reply ready to send; the one place that frames it. A status
  // outside 100..999 (a handler's bug) becomes a plain 500. A status that
  // allows no body (1xx, 204, 304) loses the body, and 1xx and 204 also any
  // "Content-Length". Otherwise a body written without a "Content-Type" gets
  // one by sniffing its first bytes, and "Content-Length" is set to the body
  // size; a reply to HEAD (`head_only`), whose body is not sent, keeps one
  // the handler set. A body file that cannot be read for sniffing turns the
  // reply into a plain 500, as a file reply whose file cannot be read is.
  void Finish(bool head_only = false);

  // Back to an empty reply, for reuse by the next request on a connection.
  // The note stays: a reply turned into an error keeps what it was.
  void Reset();

  // Says what the reply is, with a short detail (a file's path under the
  // assets folder, an upload's outcome) kept only while notes are wanted,
  // that is while something reads them.
  void SetNote(ReplyKind kind, std::string_view detail = {}) {
    kind_ = kind;
    if (notes_wanted_) note_.assign(detail);
  }
  ReplyKind kind() const { return kind_; }
  std::string_view note() const { return note_; }
  void WantNotes(bool wanted) { notes_wanted_ = wanted; }
  bool notes_wanted() const { return notes_wanted_; }
  void ClearNote() {
    kind_ = ReplyKind::kOther;
    note_.clear();
  }

 private:
  void replaceWithServerError();
  // Turns the ready head back into the status and fields it stands for.
  void unpackReadyHead() const;

  // Mutable for unpackReadyHead: a ready head and the fields it stands for
  // are the same reply.
  mutable Headers header_;
  mutable std::shared_ptr<const std::string> ready_head_;
  int status_ = 0;
  std::vector<BodyPiece> body_;
  uint64_t body_size_ = 0;
  ReplyKind kind_ = ReplyKind::kOther;
  bool notes_wanted_ = false;
  std::string note_;
};

// The part of a reply's head that its handler decides, as it is sent: the
// status line and every field line but Connection, whose fields are the
// server's to send, each line ended by CRLF, and a CR or LF inside a name or
// value sent as a blank, since it would end the line. The server adds Date
// where they hold none, its Connection field and the empty line.
// HeadLinesSize is their size in bytes; WriteHeadLines writes them at `out`,
// which has room for that many, and tells whether they hold a Date field.
size_t HeadLinesSize(const ResponseWriter& writer);
bool WriteHeadLines(const ResponseWriter& writer, char* out);

// The content type of `body` judged from its first kSniffLength bytes, in
// memory or read from its files. Reading stops early where a file ends
// before its range does. Fails with "read <path>: <reason>" when a file
// cannot be read.
[[nodiscard]] Result<std::string_view> SniffContentType(std::span<const BodyPiece> body);

// The plain error reply: "Content-Type" text/plain, "X-Content-Type-Options"
// nosniff, the status, and `message` followed by one line feed.
void PlainError(ResponseWriter& w, std::string_view message, int status);

// The reason phrase of a status code ("Not Found"), or "" for an unknown code.
std::string_view StatusText(int status);

}  // namespace web
