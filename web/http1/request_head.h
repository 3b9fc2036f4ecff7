// Finding a request head in the bytes a connection received, and reading
// it in place for the common request that carries no body: the views point
// into the head's bytes, the places of the known fields are noted in the
// same scan, and nothing is allocated but the growth of the caller's field
// list. Pure and thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

#include "web/message/request_headers.h"

namespace web {

struct SimpleHead {
  std::string_view method;
  std::string_view target;
  int version = 0;  // 10 or 11
  // Whether the connection stays open after the reply, as the version and
  // a Connection field ask.
  bool keep_alive = false;
};

// The number of bytes of the empty lines ("\r\n" or "\n" each) at the
// start of `data`, which are ignored before a request line.
inline size_t EmptyLinesAt(std::string_view data) {
  size_t skip = 0;
  for (;;) {
    if (data.substr(skip, 2) == "\r\n") {
      skip += 2;
    } else if (data.substr(skip, 1) == "\n") {
      skip += 1;
    } else {
      return skip;
    }
  }
}

// The end of a request head in `data`: the index just past the empty line
// that ends it ("\n\n" or "\n\r\n"), or npos. Searching starts at `from`.
inline size_t FindHeadEnd(std::string_view data, size_t from = 0) {
  for (size_t p = data.find('\n', from); p != std::string_view::npos; p = data.find('\n', p + 1)) {
    if (p + 1 < data.size() && data[p + 1] == '\n') return p + 2;
    if (p + 2 < data.size() && data[p + 1] == '\r' && data[p + 2] == '\n') return p + 3;
  }
  return std::string_view::npos;
}

// Reads `head` (the request line, the field lines and the empty line that
// ends them) into `out`, and its fields into `fields` (emptied first): names
// and values as sent, values without their surrounding blanks, in order,
// as views of `head`. True only for a head of the plainest form: a token
// method, a target of visible ASCII, HTTP/1.0 or HTTP/1.1, lines ended by
// CRLF, token field names, values of visible ASCII and blanks, and no field
// that frames a body or changes the connection beyond a Connection field
// of exactly "keep-alive" or "close". Anything else, well formed or not, is
// false: such a head is for the full parser to judge.
bool ParseSimpleHead(std::string_view head, SimpleHead& out, RequestHeaders& fields);

}  // namespace web
