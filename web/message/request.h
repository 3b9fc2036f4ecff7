// A parsed HTTP request as handlers see it: nothing of the socket, so that
// tests can build one in process. A Request is used by one coroutine at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "web/event/task.h"
#include "web/message/request_headers.h"

namespace web {

// The request body, read on demand. The server answers "Expect: 100-continue"
// only when a handler first reads, so a handler that refuses a request
// before reading never makes the client send its body.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to buffer.size() bytes; 0 means the body has ended.
  // Fails when the client goes away or the body is malformed.
  virtual Task<Result<size_t>> ReadSome(std::span<char> buffer) = 0;
};

struct Request {
  std::string method;      // "GET", as sent (methods are case-sensitive)
  std::string target;      // the request target as sent
  std::string path;        // percent-decoded path of the target, begins with "/" unless empty
  std::string raw_path;    // the path as sent, still escaped
  std::string query;       // what follows "?", without it
  bool has_query = false;  // the target held a "?" (the query may still be empty)
  std::string host;        // the Host header, or the host of an absolute-form target
  int version = 11;        // 10 for HTTP/1.0, 11 for HTTP/1.1
  RequestHeaders headers;
  // Never null while a handler runs; reads nothing for a request without a body.
  BodyReader* body = nullptr;

  // The first value of header `name` (case-insensitive), or "".
  std::string_view Header(std::string_view name) const { return headers.Get(name); }
};

}  // namespace web
