#include "web/http1/request_head.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace web {
namespace {

using Fields = std::vector<std::pair<std::string_view, std::string_view>>;

TEST(FindHeadEndTest, FindsTheEmptyLineThatEndsAHead) {
  constexpr size_t kNone = std::string_view::npos;
  struct Case {
    std::string_view data;
    size_t from;
    size_t want;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\nGET", 0, 27},
      {"GET / HTTP/1.1\nHost: h\n\nGET", 0, 24},
      {"GET / HTTP/1.1\nHost: h\n\r\n", 0, 25},
      // A CR that is not followed by LF ends no line.
      {"GET / HTTP/1.1\r\n\r\r\n", 0, kNone},
      {"GET / HTTP/1.1\r\nHost: h\r\n\r", 0, kNone},
      {"GET / HTTP/1.1\r\nHost: h\r\n", 0, kNone},
      // A search resumed a few bytes back finds an end split across reads.
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", 23, 27},
      {"a\r\n\r\nb\r\n\r\n", 5, 10},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindHeadEnd(c.data, c.from), c.want) << c.data << " from " << c.from;
  }
}

TEST(EmptyLinesAtTest, CountsTheEmptyLinesBeforeARequest) {
  const std::pair<std::string_view, size_t> cases[] = {
      {"", 0}, {"GET", 0}, {"\r\n\nGET", 3}, {"\n\r\n\r", 3}, {"\r\r\nGET", 0}, {" \r\n", 0},
  };
  for (const auto& [data, want] : cases) EXPECT_EQ(EmptyLinesAt(data), want) << data;
}

TEST(ParseSimpleHeadTest, ReadsPlainHeadsInPlace) {
  struct Case {
    std::string head;
    std::string_view method, target;
    int version;
    bool keep_alive;
    Fields fields;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: shop.example\r\n\r\n",
       "GET",
       "/",
       11,
       true,
       {{"Host", "shop.example"}}},
      {"HEAD /a%20b?q=1 HTTP/1.0\r\n\r\n", "HEAD", "/a%20b?q=1", 10, false, {}},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       "GET",
       "/",
       10,
       true,
       {{"Connection", "Keep-Alive"}}},
      {"GET / HTTP/1.1\r\nconnection: CLOSE\r\n\r\n",
       "GET",
       "/",
       11,
       false,
       {{"connection", "CLOSE"}}},
      // Blanks around a value are not part of it; a value may be empty.
      {"GET http://h/p HTTP/1.1\r\nAccept-Language: \t it, en;q=0.5 \t\r\nX-Empty:\r\nx-empty:  "
       "\r\n\r\n",
       "GET",
       "http://h/p",
       11,
       true,
       {{"Accept-Language", "it, en;q=0.5"}, {"X-Empty", ""}, {"x-empty", ""}}},
      {"POST /index HTTP/1.1\r\nAuthorization: Bearer t0k\r\nExpect: 100-continue\r\n\r\n",
       "POST",
       "/index",
       11,
       true,
       {{"Authorization", "Bearer t0k"}, {"Expect", "100-continue"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    SimpleHead head;
    RequestHeaders fields;
    fields.Add("Stale", "field");
    ASSERT_TRUE(ParseSimpleHead(c.head, head, fields));
    EXPECT_EQ(head.method, c.method);
    EXPECT_EQ(head.target, c.target);
    EXPECT_EQ(head.version, c.version);
    EXPECT_EQ(head.keep_alive, c.keep_alive);
    EXPECT_EQ(Fields(fields.fields().begin(), fields.fields().end()), c.fields);
    // The places noted in the scan are those of the fields.
    for (const auto& [name, value] : c.fields) EXPECT_EQ(fields.Find(name), value) << name;
  }
}

// Heads that are not of the plainest form are left to the full parser,
// whether they are well formed or not.
TEST(ParseSimpleHeadTest, LeavesEverythingElseToTheFullParser) {
  const std::string cases[] = {
      "GET / HTTP/1.1\nHost: a\n\n",                              // bare line feeds
      "GET / HTTP/1.1\r\nHost: a\r\n",                            // no empty line
      "GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n",             // bytes after the head
      "GET  / HTTP/1.1\r\n\r\n",                                  // two spaces
      "GET / HTTP/1.1 \r\n\r\n",                                  // space before CRLF
      " GET / HTTP/1.1\r\n\r\n",                                  // no method
      "G(T / HTTP/1.1\r\n\r\n",                                   // not a token
      "GET /\x80 HTTP/1.1\r\n\r\n",                               // byte past ASCII in the target
      "GET / HTTP/2.0\r\n\r\n",                                   // another version
      "GET / http/1.1\r\n\r\n",                                   // lower-case name
      "GET / HTTP/1.1\r\nHost : a\r\n\r\n",                       // space before the colon
      "GET / HTTP/1.1\r\n: a\r\n\r\n",                            // no name
      "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n",                     // folded line
      "GET / HTTP/1.1\r\nX: caf\xc3\xa9\r\n\r\n",                 // bytes past ASCII
      "GET / HTTP/1.1\r\nX: a\x01\r\n\r\n",                       // control byte
      "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n",                        // lone CR
      "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n",             // body framing
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",    //
      "GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n",             // connection change
      "GET / HTTP/1.1\r\nProxy-Connection: close\r\n\r\n",        //
      "GET / HTTP/1.1\r\nConnection: keep-alive, close\r\n\r\n",  // a token list
      "GET / HTTP/1.1\r\nConnection: upgrade\r\n\r\n",            //
      "GET / HTTP/1.1\r\nConnection: close\r\nConnection: x\r\n\r\n",  // two
      "GET / HTTP/1.1\r\nX: " + std::string(40000, 'a') + "\r\n\r\n",  // a very long field
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c.substr(0, 80));
    SimpleHead head;
    RequestHeaders fields;
    EXPECT_FALSE(ParseSimpleHead(c, head, fields));
  }
}

}  // namespace
}  // namespace web
