// Judging a request head and building the Request that handlers see from
// it: the head read in place when it is of the plainest form, else by the
// HTTP library's parser; then the rules that the parser leaves to the
// server (one Host, a known transfer coding, a version this server speaks,
// no folded lines, a valid target). Pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "web/http1/request_head.h"
#include "web/message/request.h"

namespace web {

// A request that is refused before the handler sees it.
struct Rejection {
  int status = 0;  // 0: the request is well formed
  std::string reason;
};

// How the request's body is framed, and what else of the head decides what
// the connection does around the handler.
struct HeadFacts {
  enum class Body { kNone, kSized, kChunked };
  Body body = Body::kNone;
  uint64_t length = 0;  // of a sized body
  // Whether the connection stays open after the reply, as the version and
  // a Connection field ask.
  bool keep_alive = false;
  // The client waits for "100 Continue" before it sends its body.
  bool expects_continue = false;
};

// Reads `head` (the request line, the field lines and the empty line that
// ends them) into `request` (all but its body) and `facts`, or refuses it:
// 400 with the reason, 431 for a field that the HTTP library cannot hold
// (a name or value of 64 KiB, less its separator, or more), 505 for a version
// other than 1.0 and 1.1. The request's fields may view `head`, which the
// caller keeps unchanged for as long as it uses them.
[[nodiscard]] Rejection CheckRequestHead(std::string_view head, Request& request, HeadFacts& facts);

}  // namespace web
