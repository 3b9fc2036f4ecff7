#include "web/http1/response_parse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {
namespace {

// How a case is read: the peer closes after the wire's bytes (`eof`), the
// reply answers a HEAD request, the body limit.
struct Reading {
  bool eof = false;
  bool to_head = false;
  uint64_t max_body = 1024;
};

// Feeds `wire` `piece` bytes at a time as a client does: what the parser
// leaves stays buffered in front of the next bytes. The reply, and what it
// leaves of the wire.
std::pair<Result<ParsedResponse>, std::string> readInPieces(std::string_view wire, Reading how,
                                                            size_t piece) {
  ResponseParser parser(how.max_body, how.to_head);
  std::string buffered;
  size_t fed = 0;
  while (!parser.Done() && fed < wire.size()) {
    size_t n = std::min(piece, wire.size() - fed);
    buffered.append(wire.substr(fed, n));
    fed += n;
    auto used = parser.Put(buffered);
    if (!used) return {Unexpected(used.error()), ""};
    buffered.erase(0, *used);
  }
  if (!parser.Done() && how.eof) {
    if (auto end = parser.PutEof(); !end) return {Unexpected(end.error()), ""};
  }
  if (!parser.Done()) return {Fail("unfinished"), ""};
  return {parser.Take(), buffered + std::string(wire.substr(fed))};
}

// Whole or a byte at a time, the same outcome: a connection's reads may
// split a reply anywhere.
constexpr size_t kWhole = SIZE_MAX;
constexpr size_t kPieces[] = {kWhole, 1};

TEST(ResponseParserTest, ReadsOneReplyHoweverItIsSplit) {
  struct Case {
    std::string name;
    std::string wire;
    Reading how;
    ParsedResponse want;
    std::string rest;  // what the reply leaves of the wire
  };
  const Case cases[] = {
      {"SizedWithARepeatedNameTogether",
       "HTTP/1.1 201 Created\r\nSet-Cookie: a\r\nContent-Length: 5\r\nset-cookie: b\r\n\r\nhello",
       {},
       {201,
        "Created",
        {{"Set-Cookie", "a"}, {"set-cookie", "b"}, {"Content-Length", "5"}},
        "hello"},
       ""},
      {"ChunkedLeavesTheNextReply",
       "HTTP/1.1 401 Unauthorized\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\nHTTP/1.1",
       {},
       {401, "Unauthorized", {{"Transfer-Encoding", "chunked"}}, "abcde"},
       "HTTP/1.1"},
      {"InterimIsAReplyOfItsOwn",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
       {},
       {100, "Continue", {}, ""},
       "HTTP/1.1 200 OK\r\n\r\n"},
      {"BodyUntilClose",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end",
       {.eof = true, .to_head = false, .max_body = 1024},
       {200, "OK", {{"Connection", "close"}}, "until the end"},
       ""},
      {"ToHeadEndsWithTheHead",
       "HTTP/1.1 200 OK\r\nContent-Length: 4096\r\n\r\n",
       {.eof = false, .to_head = true, .max_body = 1024},
       {200, "OK", {{"Content-Length", "4096"}}, ""},
       ""},
  };
  for (const Case& c : cases) {
    for (size_t piece : kPieces) {
      SCOPED_TRACE(testing::Message() << c.name << ", pieces of " << piece);
      auto [reply, rest] = readInPieces(c.wire, c.how, piece);
      ASSERT_TRUE(reply.has_value()) << reply.error().message;
      EXPECT_EQ(reply->status, c.want.status);
      EXPECT_EQ(reply->reason, c.want.reason);
      EXPECT_EQ(reply->headers, c.want.headers);
      EXPECT_EQ(reply->body, c.want.body);
      EXPECT_EQ(rest, c.rest);
    }
  }
}

// The texts are the parser's own; the client puts its context before them.
TEST(ResponseParserTest, FailsInTheParsersWords) {
  struct Case {
    std::string name;
    std::string wire;
    Reading how;
    std::string error;
  };
  const Case cases[] = {
      // Judged once the head's empty line has come (or at once, when the
      // bytes come whole).
      {"NotHttp", "SSH-2.0-OpenSSH_9.2\r\n\r\n", {}, "bad version"},
      {"SizedBodyOverTheLimit",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       {.eof = false, .to_head = false, .max_body = 4},
       "body limit exceeded"},
      {"ChunkedBodyOverTheLimit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       {.eof = false, .to_head = false, .max_body = 4},
       "body limit exceeded"},
      {"ClosedMidBody",
       "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort",
       {.eof = true, .to_head = false, .max_body = 1024},
       "partial message"},
  };
  for (const Case& c : cases) {
    for (size_t piece : kPieces) {
      SCOPED_TRACE(testing::Message() << c.name << ", pieces of " << piece);
      auto [reply, rest] = readInPieces(c.wire, c.how, piece);
      ASSERT_FALSE(reply.has_value()) << reply->status;
      EXPECT_EQ(reply.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace web
