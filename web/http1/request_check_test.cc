/*
 * Feeds request heads to CheckRequestHead and compares the rejection, the filled request and the
 * body facts with what is expected. A table of HeadCase values drives one parameterised test,
 * where each case starts from a request that already holds a field. Two further tests cover what
 * single cases cannot: one passes the same request and facts through four heads in a row, the
 * other sends nearly the same head down both reading paths and expects the same request from each.
 * Fields may view the head's bytes, so the tests keep each head alive for as long as they look at
 * the request.
 */
#include "web/http1/request_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace web {
namespace {

using Body = HeadFacts::Body;

// A request head and what judging it must give: a refusal's status and
// reason, or for an accepted head the parts of the request and the facts
// that decide what the connection does with it.
struct HeadCase {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters, digits and underscores, as GoogleTest requires.
  std::string name{};
  std::string head{};
  // 0 stands for an accepted head, as in Rejection; only then are the members after the reason
  // compared.
  int status = 0;
  // Unset when only the refusal is checked, not its wording.
  std::optional<std::string> reason = "";
  // The host the request should end with, which is the target's authority when it names one and
  // the Host field otherwise. Cases without a Host, or with an empty one, leave it empty.
  std::string host{};
  std::string path{};
  // Major version times ten plus minor, so 11 is HTTP/1.1.
  int version = 11;
  Body body = Body::kNone;
  // Stays 0 for a chunked body, whose length the head does not tell.
  uint64_t length = 0;
  // True suits HTTP/1.1 without "Connection: close"; an HTTP/1.0 case must set it to false unless
  // its head asks for keep-alive.
  bool keep_alive = true;
  bool expects_continue = false;

  // GoogleTest finds this by argument-dependent lookup and prints a failing case by its name
  // instead of dumping the object's bytes.
  friend void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }
};

// A head whose one extra field has a value of `size` bytes.
std::string WithLongField(size_t size) {
  // The size picks the path. With 40,000 the field line counts 40,008 bytes, over the 32,768 that
  // ParseSimpleHead takes, so the full parser reads it; 70,000 exceeds the parser's own 64 KiB
  // limit and gives 431.
  return "GET / HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(size, 'a') + "\r\n\r\n";
}

// Needed only to carry the parameter. The plain TESTs below that use the same name derive from
// testing::Test, not from this class, and have no GetParam.
class CheckRequestHeadTest : public testing::TestWithParam<HeadCase> {};

TEST_P(CheckRequestHeadTest, JudgesTheHead) {
  const HeadCase& c = GetParam();
  // The request and its room for fields come from the previous request on
  // the connection.
  Request request;
  // ParseSimpleHead empties the list on entry, and parseFully empties it again because the first
  // attempt may have added fields before it gave up. A refusal clears it as well.
  request.headers.Add("Stale", "field");
  HeadFacts facts;
  const Rejection got = CheckRequestHead(c.head, request, facts);

  // No field of the earlier request is left, whatever the outcome.
  EXPECT_FALSE(request.headers.Has("Stale"));
  // Walks the list itself besides the lookup by name. After a refusal the list is empty and the
  // loop has nothing to check.
  for (const auto& [name, value] : request.headers.fields()) EXPECT_NE(name, "Stale");

  EXPECT_EQ(got.status, c.status);
  // The default reason is an empty string, not an unset one, so accepted heads and the 431 and 505
  // cases also check that no reason is given.
  if (c.reason) {
    EXPECT_EQ(got.reason, *c.reason);
  }
  // A refused head promises nothing about the request or the facts: for "gzip, chunked" the body
  // is already marked chunked when checkAndFill refuses it. An unexpected status has been reported
  // above, and comparing further would only add noise.
  if (c.status != 0 || got.status != 0) return;
  EXPECT_EQ(request.host, c.host);
  EXPECT_EQ(request.path, c.path);
  EXPECT_EQ(request.version, c.version);
  EXPECT_EQ(facts.body, c.body);
  EXPECT_EQ(facts.length, c.length);
  EXPECT_EQ(facts.keep_alive, c.keep_alive);
  // True needs HTTP/1.1, an Expect field and a body that is not empty: a Content-Length of 5 gives
  // true, 0 gives false, and the same 5 over HTTP/1.0 gives false.
  EXPECT_EQ(facts.expects_continue, c.expects_continue);
}

// The groups follow the path through CheckRequestHead. Heads of the first group satisfy
// ParseSimpleHead; those of the second hold a Content-Length, a Transfer-Encoding or an overlong
// field, which make it return false. A new case belongs where its head leads, since one added
// Content-Length moves it to the other reader. Initializers must name the members in their
// declared order. The function at the end turns each case's name into the test's, as in
// Heads/CheckRequestHeadTest.JudgesTheHead/plain_get.
INSTANTIATE_TEST_SUITE_P(
    Heads, CheckRequestHeadTest,
    testing::Values(
        // Heads read in place.
        HeadCase{.name = "plain_get",
                 .head = "GET /a%20b HTTP/1.1\r\nHost: shop.example\r\n\r\n",
                 .host = "shop.example",
                 .path = "/a b"},
        HeadCase{.name = "http10_without_host",
                 .head = "GET / HTTP/1.0\r\n\r\n",
                 .path = "/",
                 .version = 10,
                 .keep_alive = false},
        HeadCase{.name = "http10_keep_alive",
                 .head = "GET / HTTP/1.0\r\nHost: h\r\nConnection: keep-alive\r\n\r\n",
                 .host = "h",
                 .path = "/",
                 .version = 10},
        HeadCase{.name = "http11_close",
                 .head = "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
                 .host = "h",
                 .path = "/",
                 .keep_alive = false},
        HeadCase{.name = "absolute_target_names_the_host",
                 .head = "GET http://shop.example/a?b HTTP/1.1\r\nHost: other.example\r\n\r\n",
                 .host = "shop.example",
                 .path = "/a"},
        // An empty Host is allowed: the target then names no authority.
        HeadCase{.name = "empty_host", .head = "GET / HTTP/1.1\r\nHost:\r\n\r\n", .path = "/"},
        HeadCase{.name = "host_with_ipv6_literal_and_port",
                 .head = "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n",
                 .host = "[::1]:8080",
                 .path = "/"},
        // Without a body there is nothing to wait for.
        HeadCase{.name = "expect_without_body",
                 .head = "GET / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n",
                 .host = "h",
                 .path = "/"},

        // Heads read by the full parser.
        HeadCase{.name = "sized_body",
                 .head = "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 42\r\n\r\n",
                 .host = "h",
                 .path = "/up",
                 .body = Body::kSized,
                 .length = 42},
        HeadCase{.name = "chunked_body",
                 .head = "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
                 .host = "h",
                 .path = "/up",
                 .body = Body::kChunked},
        HeadCase{.name = "chunked_case_and_blanks",
                 .head = "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:  Chunked \r\n\r\n",
                 .host = "h",
                 .path = "/up",
                 .body = Body::kChunked},
        HeadCase{.name = "sized_body_close",
                 .head = "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nConnection: "
                         "close\r\n\r\n",
                 .host = "h",
                 .path = "/up",
                 .body = Body::kSized,
                 .length = 1,
                 .keep_alive = false},
        HeadCase{.name = "http10_sized_body_keep_alive",
                 .head = "POST /up HTTP/1.0\r\nContent-Length: 3\r\nConnection: "
                         "keep-alive\r\n\r\n",
                 .path = "/up",
                 .version = 10,
                 .body = Body::kSized,
                 .length = 3},
        HeadCase{.name = "expect_with_sized_body",
                 .head = "PUT /f HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: "
                         "100-Continue\r\n\r\n",
                 .host = "h",
                 .path = "/f",
                 .body = Body::kSized,
                 .length = 5,
                 .expects_continue = true},
        HeadCase{.name = "expect_with_chunked_body",
                 .head = "PUT /f HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nExpect: "
                         "100-continue\r\n\r\n",
                 .host = "h",
                 .path = "/f",
                 .body = Body::kChunked,
                 .expects_continue = true},
        HeadCase{.name = "expect_with_empty_body",
                 .head = "PUT /f HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nExpect: "
                         "100-continue\r\n\r\n",
                 .host = "h",
                 .path = "/f",
                 .body = Body::kSized},
        HeadCase{.name = "expect_over_http10",
                 .head = "PUT /f HTTP/1.0\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n",
                 .path = "/f",
                 .version = 10,
                 .body = Body::kSized,
                 .length = 5,
                 .keep_alive = false},
        // Longer than a field read in place, shorter than the parser's limit.
        HeadCase{.name = "long_field", .head = WithLongField(40'000), .host = "h", .path = "/"},

        // Refusals of the server's own rules.
        HeadCase{.name = "missing_host",
                 .head = "GET / HTTP/1.1\r\n\r\n",
                 .status = 400,
                 .reason = "missing required Host header"},
        HeadCase{.name = "two_hosts",
                 .head = "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n",
                 .status = 400,
                 .reason = "too many Host headers"},
        HeadCase{.name = "two_hosts_with_body",
                 .head = "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nHost: b\r\n\r\n",
                 .status = 400,
                 .reason = "too many Host headers"},
        HeadCase{.name = "bad_host_chars",
                 .head = "GET / HTTP/1.1\r\nHost: shop.example/x\r\n\r\n",
                 .status = 400,
                 .reason = "malformed Host header"},
        HeadCase{.name = "host_with_blank_inside",
                 .head = "GET / HTTP/1.0\r\nHost: a b\r\n\r\n",
                 .status = 400,
                 .reason = "malformed Host header"},
        HeadCase{.name = "gzip_coding",
                 .head = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
                 .status = 400,
                 .reason = "unsupported transfer encoding"},
        // The parser frames this as chunked, but the body would still be gzip.
        HeadCase{.name = "gzip_then_chunked",
                 .head = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
                 .status = 400,
                 .reason = "unsupported transfer encoding"},
        HeadCase{.name = "chunked_twice",
                 .head = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, "
                         "chunked\r\n\r\n",
                 .status = 400,
                 .reason = "unsupported transfer encoding"},
        HeadCase{.name = "chunked_over_http10",
                 .head = "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
                 .status = 400,
                 .reason = "unsupported transfer encoding"},
        HeadCase{.name = "obsolete_line_folding",
                 .head = "GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n 2\r\n\r\n",
                 .status = 400,
                 .reason = "obsolete line folding"},
        HeadCase{.name = "obsolete_line_folding_by_tab",
                 .head = "GET / HTTP/1.1\r\nX-A: 1\r\n\t2\r\nHost: h\r\n\r\n",
                 .status = 400,
                 .reason = "obsolete line folding"},
        HeadCase{.name = "http20", .head = "GET / HTTP/2.0\r\nHost: h\r\n\r\n", .status = 505},
        HeadCase{.name = "http12", .head = "GET / HTTP/1.2\r\nHost: h\r\n\r\n", .status = 505},
        HeadCase{.name = "request_line_bare_lf",
                 .head = "GET / HTTP/1.1\nHost: h\r\n\r\n",
                 .status = 400,
                 .reason = "bad line ending"},
        HeadCase{.name = "absolute_target_empty_host",
                 .head = "GET http:/// HTTP/1.1\r\nHost: h\r\n\r\n",
                 .status = 400,
                 .reason = "invalid host in request target"},
        HeadCase{.name = "relative_target",
                 .head = "GET a/b HTTP/1.1\r\nHost: h\r\n\r\n",
                 .status = 400,
                 .reason = "invalid request target"},
        HeadCase{.name = "field_too_long", .head = WithLongField(70'000), .status = 431},

        // Refusals worded by the parser.
        HeadCase{.name = "differing_content_lengths",
                 .head = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: "
                         "2\r\n\r\n",
                 .status = 400,
                 .reason = "multiple Content-Length"},
        // Both framings at once could let a body's bytes pass as the next
        // request. The parser's reason names one field, not the conflict.
        HeadCase{.name = "chunked_and_content_length",
                 .head = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
                         "chunked\r\nContent-Length: 3\r\n\r\n",
                 .status = 400,
                 .reason = std::nullopt},
        HeadCase{.name = "field_bare_lf",
                 .head = "GET / HTTP/1.1\r\nHost: h\nX-A: 1\r\n\r\n",
                 .status = 400,
                 .reason = "bad line ending"}),
    [](const auto& p) { return p.param.name; });

// A connection reuses one Request and one HeadFacts for request after
// request: nothing of an earlier head may carry over.
TEST(CheckRequestHeadTest, NothingCarriesOverToTheNextRequest) {
  Request request;
  HeadFacts facts;
  // This head sets as much as it can: a host taken from the target, a query, an extra field, a
  // chunked body and a wait for "100 Continue". Each would show in the checks below if it
  // survived.
  ASSERT_EQ(CheckRequestHead("POST http://a.example/up?x=1 HTTP/1.1\r\nHost: h\r\nX-One: "
                             "1\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n",
                             request, facts)
                .status,
            0);
  // Without these two the later checks could pass merely because there was nothing to carry over.
  ASSERT_EQ(facts.body, Body::kChunked);
  ASSERT_TRUE(facts.expects_continue);

  // Read in place, on a path that never writes the body facts, so only the reset at the start of
  // CheckRequestHead can remove the chunked body.
  ASSERT_EQ(CheckRequestHead("GET /b HTTP/1.0\r\nHost: b.example\r\n\r\n", request, facts).status,
            0);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/b");
  EXPECT_EQ(request.path, "/b");
  // A target without escapes is assigned directly, and that branch must clear the earlier "x=1"
  // itself.
  EXPECT_EQ(request.query, "");
  EXPECT_FALSE(request.has_query);
  // The first request took "a.example" from its target; this target names no authority, so the
  // Host field has to replace it.
  EXPECT_EQ(request.host, "b.example");
  EXPECT_EQ(request.version, 10);
  EXPECT_EQ(facts.body, Body::kNone);
  EXPECT_EQ(facts.length, 0u);
  // HTTP/1.0 without a Connection field closes after the reply.
  EXPECT_FALSE(facts.keep_alive);
  EXPECT_FALSE(facts.expects_continue);
  // Comparing the whole list shows that X-One, Transfer-Encoding and Expect are gone, and that
  // nothing was added.
  const std::vector<RequestHeaders::Field> only_host = {{"Host", "b.example"}};
  EXPECT_EQ(std::vector<RequestHeaders::Field>(request.headers.fields().begin(),
                                               request.headers.fields().end()),
            only_host);

  // A chunked body leaves the length at 0, so a sized one is needed to show that a length, here 9,
  // does not carry over either.
  ASSERT_EQ(
      CheckRequestHead("PUT /c HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\n", request, facts)
          .status,
      0);
  ASSERT_EQ(CheckRequestHead("GET /d HTTP/1.1\r\nHost: h\r\n\r\n", request, facts).status, 0);
  EXPECT_EQ(facts.body, Body::kNone);
  EXPECT_EQ(facts.length, 0u);
}

// Everything a handler sees of the request, from either way of reading it:
// the target's parts, and the fields as sent, in order, without the blanks
// around their values.
TEST(CheckRequestHeadTest, FillsTheRequest) {
  // Content-Length counts as a framing field even when it is 0, so the second round goes to the
  // full parser while still describing an empty body.
  for (const std::string_view extra : {"", "Content-Length: 0\r\n"}) {
    SCOPED_TRACE(extra.empty() ? "read in place" : "read by the parser");
    // Declared before the request, so that it outlives the fields that may view it.
    const std::string head = "OPTIONS /a%2Fb/c%20d?q=%41&r HTTP/1.1\r\nHost: shop.example:81\r\n" +
                             std::string(extra) + "X-Tag: \t one two \r\nx-tag: 2\r\n\r\n";
    Request request;
    HeadFacts facts;
    ASSERT_EQ(CheckRequestHead(head, request, facts).status, 0);
    EXPECT_EQ(request.method, "OPTIONS");
    EXPECT_EQ(request.target, "/a%2Fb/c%20d?q=%41&r");
    // The escapes send this target through ParseTarget. "%2F" becomes a slash in the path, and
    // only the raw path still tells it from a separator.
    EXPECT_EQ(request.path, "/a/b/c d");
    EXPECT_EQ(request.raw_path, "/a%2Fb/c%20d");
    // The query keeps its escapes: "%41" does not become "A".
    EXPECT_EQ(request.query, "q=%41&r");
    EXPECT_TRUE(request.has_query);
    EXPECT_EQ(request.host, "shop.example:81");
    EXPECT_EQ(request.version, 11);
    std::vector<RequestHeaders::Field> want = {{"Host", "shop.example:81"}};
    // The extra line sits between Host and X-Tag in the head, and the expected list has to keep
    // that order.
    if (!extra.empty()) want.emplace_back("Content-Length", "0");
    // The blanks and the tab around the value go, the blank inside it stays.
    want.emplace_back("X-Tag", "one two");
    // A repeated name stays a separate entry in its own spelling, not joined to the first.
    want.emplace_back("x-tag", "2");
    EXPECT_EQ(std::vector<RequestHeaders::Field>(request.headers.fields().begin(),
                                                 request.headers.fields().end()),
              want);
    // Lookup ignores case and, of the two X-Tag fields, gives the first.
    EXPECT_EQ(request.Header("X-TAG"), "one two");
    EXPECT_EQ(request.Header("HOST"), "shop.example:81");
    EXPECT_EQ(request.headers.Find("Content-Length").has_value(), !extra.empty());
  }
}

}  // namespace
}  // namespace web
