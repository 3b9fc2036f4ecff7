// A request head read in place, for the common request that carries no
// body: the views point into the head's bytes and nothing is allocated but
// the growth of the caller's field list. Pure and thread-safe.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

namespace web {

struct SimpleHead {
  std::string_view method;
  std::string_view target;
  int version = 0;  // 10 or 11
  // Whether the connection stays open after the reply, as the version and
  // a Connection field ask.
  bool keep_alive = false;
  // Names and values as sent, values without their surrounding blanks, in order.
  std::vector<std::pair<std::string_view, std::string_view>> fields;
};

// Reads `head` (the request line, the field lines and the empty line that
// ends them) into `out`. True only for a head of the plainest form: a token
// method, a target of visible ASCII, HTTP/1.0 or HTTP/1.1, lines ended by
// CRLF, token field names, values of visible ASCII and blanks, and no field
// that frames a body or changes the connection beyond a Connection field
// of exactly "keep-alive" or "close". Anything else, well formed or not, is
// false: such a head is for the full parser to judge.
bool ParseSimpleHead(std::string_view head, SimpleHead& out);

}  // namespace web
