// Sending replies on a connection's socket: the head put together in a
// buffer its thread shares, a small body copied behind it so that the whole
// reply is one write, a large one sent from its files by sendfile. Runs on
// the socket's event-loop thread; the socket is non-blocking, and a write it
// cannot take at once waits for the socket to become writable, as the
// loop's reply wait, under its time limit.
#pragma once

#include <sys/uio.h>

#include <span>
#include <string>

#include "web/event/loop.h"
#include "web/event/task.h"
#include "web/http1/unread_body.h"
#include "web/message/response_writer.h"

namespace web::internal {

// How a reply ends its exchange, as the connection decided it.
struct ReplyFraming {
  bool head_only = false;   // the request was HEAD: no body goes after the head
  bool close = false;       // the connection closes after it: "Connection: close"
  bool keep_alive = false;  // an HTTP/1.0 connection stays open: "Connection: keep-alive"
  // The rest of a body nobody reads, dropped whenever the reply must wait
  // for the client to read; null when there is none.
  UnreadBody* unread = nullptr;
};

// How far StartReply got.
enum class ReplyStart {
  kSent,     // the whole reply went out
  kStarted,  // the rest is for FinishReply to send
  kFailed,   // the client went away, or a body file ended before its range did
};

// Sends `writer`'s reply, completed by ResponseWriter::Finish, with "Date"
// (unless the handler set one) and the connection's fate added: as much as
// the socket takes at once of its head and a small body, which nearly
// always is all of it, with no coroutine of its own. kStarted leaves the
// rest, in `unsent` and a large body, to FinishReply, which returns false
// when the client went away or a body file ended before its range did. On
// kFailed and on false the connection is to be closed, since the reply may
// be cut short.
ReplyStart StartReply(Connection& conn, const ResponseWriter& writer, ReplyFraming framing,
                      std::string& unsent);
Task<bool> FinishReply(Connection& conn, const ResponseWriter& writer, ReplyFraming framing,
                       std::string unsent);

// Writes every byte of `iov`, whose entries it advances as they are sent;
// `more` says that more of the reply follows. False when the client went
// away or took nothing for the reply's time limit. While it waits, what
// arrives of `unread` (when not null) is dropped.
Task<bool> WriteAll(Connection& conn, std::span<iovec> iov, bool more,
                    UnreadBody* unread = nullptr);

}  // namespace web::internal
