// Reading an HTTP/1.1 reply, for clients, from the bytes of a connection as
// they arrive: the status line, the fields in wire order and the body
// (sized, chunked, or up to the close). The Boost parser behind it stays in
// the HTTP layer; a caller sees only these types. One parser reads one
// reply; an interim 1xx reply is a whole reply of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace web {

struct ParsedResponse {
  int status = 0;
  std::string reason;
  // As sent, in order, except that the fields of a name sent more than once
  // (in any case) follow its first one together.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class ResponseParser {
 public:
  // A body longer than `max_body` bytes fails the reply; `to_head` for the
  // reply to a HEAD request, which has no body whatever its fields say.
  ResponseParser(uint64_t max_body, bool to_head);
  ResponseParser(ResponseParser&&) noexcept;
  ResponseParser& operator=(ResponseParser&&) noexcept;
  ~ResponseParser();

  // Takes what it can of `bytes`, from the front: the count taken. Bytes
  // are left when the reply ends before them (they begin the next one) or
  // when they begin a piece that more bytes must complete; a head
  // that did not come whole is read once its empty line is there. Fails,
  // with the fault in the parser's words ("bad version", "body limit
  // exceeded", ...), when they cannot be an HTTP reply.
  [[nodiscard]] Result<size_t> Put(std::string_view bytes);

  // The peer closed the connection: fails unless that ends the reply (a
  // body that runs up to the close).
  [[nodiscard]] Result<void> PutEof();

  // True once the reply is whole.
  bool Done() const;
  // True once any byte of a reply has been taken.
  bool GotSome() const;

  // The reply, once Done(); the parser is spent afterwards.
  ParsedResponse Take();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace web
