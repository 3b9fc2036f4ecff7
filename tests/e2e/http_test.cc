// The HTTP layer as clients see it through the built program: routing
// replies, refusal of malformed requests, keep-alive and pipelining.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using e2e::Connection;

// 121 bytes with no line feed at the end, the number that NotFound writes as Content-Length.
// Change both together.
constexpr std::string_view kNoPage =
    "Error: no page to serve for this request. Please check that the page exists in the host "
    "folder or in the standard folder.";

// The Date value changes every second; everything else is compared exactly.
std::string StripDate(const std::string& raw) {
  // The pattern also checks the form of the date: a value in another format is not replaced, and
  // the exact comparison then fails. The line endings on both sides are matched and put back, so
  // the field keeps its place among the others.
  return std::regex_replace(raw,
                            std::regex("\r\nDate: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} "
                                       "\\d\\d:\\d\\d:\\d\\d GMT\r\n"),
                            "\r\nDate: *\r\n");
}

// The extra fields land after Date, where the server puts Connection. The caller ends each with
// "\r\n", since the empty line follows directly.
std::string NotFound(std::string_view extra = "") {
  return "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
         "121\r\nDate: *\r\n" +
         std::string(extra) + "\r\n" + std::string(kNoPage);
}

// The program on a free port with an assets folder whose index page has gone
// after start-up, so that every page request ends in the not-found reply.
class HttpTest : public testing::Test {
 protected:
  // The page is removed after Start has returned, so the server comes up with a complete folder. A
  // failed assertion here keeps the test body from running, which is why port() can use server_
  // without a check.
  void SetUp() override {
    server_ = e2e::Server::Start(assets_.str());
    ASSERT_TRUE(server_);
    assets_.Remove("standard/index.html");
  }
  int port() const { return server_->port(); }

  e2e::AssetsTree assets_;
  std::unique_ptr<e2e::Server> server_;
};

TEST_F(HttpTest, NotFoundReplyIsSniffedAsPlainText) {
  auto response = e2e::Exchange(port(), e2e::Get("/"));
  // The whole reply is compared, so the order of the fields counts, and so does the absence of
  // others such as Connection or X-Content-Type-Options.
  EXPECT_EQ(StripDate(response.raw), NotFound());
}

// One request and the exact bytes of its reply.
struct ExchangeCase {
  const char* name;
  const char* request;
  // Must be true for HEAD. The reply to "HEAD //x" announces 37 bytes that do not follow, and Read
  // would otherwise wait for them.
  bool head_only;
  const char* reply;  // Date stripped
};

class RouterTest : public HttpTest, public testing::WithParamInterface<ExchangeCase> {};

TEST_P(RouterTest, Replies) {
  Connection c(port());
  c.Send(GetParam().request);
  EXPECT_EQ(StripDate(c.Read(GetParam().head_only).raw), GetParam().reply);
  // Each of these replies keeps the connection.
  c.Send(e2e::Get("/"));
  // The second reply also shows that the first request was consumed to its end. Had the three
  // bytes of post_redirect been left unread, the next request would begin with "abcGET" and be
  // refused.
  EXPECT_EQ(StripDate(c.Read().raw), NotFound());
}

// A redirect target is decoded, cleaned and encoded again: "/%2e%2e//x%20y" becomes "/..//x y",
// then "/x y", then "/x%20y". The query is carried over unchanged, but its "&" is written "&amp;"
// in the HTML body. That body has 35 bytes around the target, so "/x" gives 37, "/x%20y" gives 41
// and the escaped 17-byte target gives 52. HEAD reports the length without the body, and POST gets
// no body. CONNECT is not redirected, even for "/a/../x".
INSTANTIATE_TEST_SUITE_P(
    Requests, RouterTest,
    testing::Values(
        ExchangeCase{"get_redirect_with_query",
                     "GET /a/../b/?x=1&y=%22 HTTP/1.1\r\nHost: example.test\r\n\r\n", false,
                     "HTTP/1.1 301 Moved Permanently\r\nLocation: /b/?x=1&y=%22\r\n"
                     "Content-Type: text/html; charset=utf-8\r\nContent-Length: 52\r\n"
                     "Date: *\r\n\r\n<a href=\"/b/?x=1&amp;y=%22\">Moved Permanently</a>.\n\n"},
        ExchangeCase{"get_redirect_decodes_before_cleaning",
                     "GET /%2e%2e//x%20y HTTP/1.1\r\nHost: example.test\r\n\r\n", false,
                     "HTTP/1.1 301 Moved Permanently\r\nLocation: /x%20y\r\n"
                     "Content-Type: text/html; charset=utf-8\r\nContent-Length: 41\r\n"
                     "Date: *\r\n\r\n<a href=\"/x%20y\">Moved Permanently</a>.\n\n"},
        ExchangeCase{"head_redirect", "HEAD //x HTTP/1.1\r\nHost: example.test\r\n\r\n", true,
                     "HTTP/1.1 301 Moved Permanently\r\nLocation: /x\r\n"
                     "Content-Type: text/html; charset=utf-8\r\nContent-Length: 37\r\n"
                     "Date: *\r\n\r\n"},
        ExchangeCase{"post_redirect",
                     "POST /x/./y?k HTTP/1.1\r\nHost: example.test\r\nContent-Length: 3\r\n\r\nabc",
                     false,
                     "HTTP/1.1 301 Moved Permanently\r\nLocation: /x/y?k\r\nContent-Length: 0\r\n"
                     "Date: *\r\n\r\n"},
        ExchangeCase{"options_asterisk", "OPTIONS * HTTP/1.1\r\nHost: example.test\r\n\r\n", false,
                     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: *\r\n\r\n"},
        ExchangeCase{"connect_without_path",
                     "CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\n", false,
                     "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
                     "X-Content-Type-Options: nosniff\r\nContent-Length: 19\r\nDate: *\r\n\r\n"
                     "404 page not found\n"},
        ExchangeCase{"connect_with_path_reaches_the_handler",
                     "CONNECT /a/../x HTTP/1.1\r\nHost: example.test\r\n\r\n", false,
                     "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
                     "Content-Length: 121\r\nDate: *\r\n\r\n"
                     "Error: no page to serve for this request. Please check that the page "
                     "exists in the host folder or in the standard folder."}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(HttpTest, AsteriskWithOtherMethodsCloses) {
  Connection c(port());
  // The asterisk is a valid target for OPTIONS, as the table above shows. With GET it gets an
  // empty 400 reply and the connection ends.
  c.Send("GET * HTTP/1.1\r\nHost: example.test\r\n\r\n");
  EXPECT_EQ(
      StripDate(c.Read().raw),
      "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nDate: *\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(c.Closed());
}

// A request that must be refused, with the first line and body of the refusal. The other fields
// are the same for all cases and are checked in the test itself.
struct MalformedCase {
  const char* name;
  std::string request;
  const char* status_line;
  const char* body;
};

class MalformedTest : public HttpTest, public testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedTest, IsRefusedAndClosed) {
  Connection c(port());
  // A valid request behind the malformed one must never be answered.
  c.Send(GetParam().request + e2e::Get("/"));
  auto response = c.Read();
  // Fields are compared one by one here and not as raw bytes, so Date needs no stripping. The
  // status line includes its reason phrase.
  EXPECT_EQ(response.status_line, GetParam().status_line);
  EXPECT_EQ(response.Header("Connection"), "close");
  EXPECT_EQ(response.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(response.body, GetParam().body);
  EXPECT_TRUE(c.Closed());
}

INSTANTIATE_TEST_SUITE_P(
    Requests, MalformedTest,
    testing::Values(
        MalformedCase{"no_version", "GET /\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request",
                      "400 Bad Request: bad target\n"},
        MalformedCase{"extra_word_in_request_line", "GET / x HTTP/1.1\r\nHost: h\r\n\r\n",
                      "HTTP/1.1 400 Bad Request", "400 Bad Request: bad version\n"},
        MalformedCase{"space_in_field_name", "GET / HTTP/1.1\r\nHost: h\r\nBad Name: x\r\n\r\n",
                      "HTTP/1.1 400 Bad Request", "400 Bad Request: bad field\n"},
        MalformedCase{"field_without_colon", "GET / HTTP/1.1\r\nHost h\r\n\r\n",
                      "HTTP/1.1 400 Bad Request", "400 Bad Request: bad field\n"},
        MalformedCase{"bare_cr", "GET / HTTP/1.1\r\nHost: h\rX: y\r\n\r\n",
                      "HTTP/1.1 400 Bad Request", "400 Bad Request: bad line ending\n"},
        MalformedCase{"bare_lf", "GET / HTTP/1.1\nHost: h\n\n", "HTTP/1.1 400 Bad Request",
                      "400 Bad Request: bad line ending\n"},
        MalformedCase{"absolute_target_without_host", "GET http:/// HTTP/1.1\r\nHost: h\r\n\r\n",
                      "HTTP/1.1 400 Bad Request",
                      "400 Bad Request: invalid host in request target\n"},
        MalformedCase{"obsolete_line_folding", "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n b\r\n\r\n",
                      "HTTP/1.1 400 Bad Request", "400 Bad Request: obsolete line folding\n"},
        MalformedCase{
            "differing_content_lengths",
            "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
            "HTTP/1.1 400 Bad Request", "400 Bad Request: multiple Content-Length\n"},
        MalformedCase{"negative_content_length",
                      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n",
                      "HTTP/1.1 400 Bad Request", "400 Bad Request: bad Content-Length\n"},
        MalformedCase{"content_length_then_chunked",
                      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n",
                      "HTTP/1.1 400 Bad Request", "400 Bad Request: bad Transfer-Encoding\n"},
        MalformedCase{"chunked_then_content_length",
                      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
                      "Content-Length: 3\r\n\r\n",
                      "HTTP/1.1 400 Bad Request", "400 Bad Request: bad Content-Length\n"},
        MalformedCase{"unsupported_transfer_encoding",
                      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
                      "HTTP/1.1 400 Bad Request",
                      "400 Bad Request: unsupported transfer encoding\n"},
        MalformedCase{
            "gzip_under_chunked",
            "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
            "HTTP/1.1 400 Bad Request", "400 Bad Request: unsupported transfer encoding\n"},
        MalformedCase{"http_2", "GET / HTTP/2.0\r\nHost: h\r\n\r\n",
                      "HTTP/1.1 505 HTTP Version Not Supported",
                      "505 HTTP Version Not Supported\n"},
        MalformedCase{"http_1_2", "GET / HTTP/1.2\r\nHost: h\r\n\r\n",
                      "HTTP/1.1 505 HTTP Version Not Supported",
                      "505 HTTP Version Not Supported\n"},
        MalformedCase{"invalid_escape", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n",
                      "HTTP/1.1 400 Bad Request", "400 Bad Request: invalid URL escape \"%zz\"\n"},
        MalformedCase{"relative_target", "GET a/b HTTP/1.1\r\nHost: h\r\n\r\n",
                      "HTTP/1.1 400 Bad Request", "400 Bad Request: invalid request target\n"},
        MalformedCase{"missing_host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
                      "400 Bad Request: missing required Host header\n"},
        MalformedCase{"two_hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n",
                      "HTTP/1.1 400 Bad Request", "400 Bad Request: too many Host headers\n"},
        MalformedCase{"host_with_slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n",
                      "HTTP/1.1 400 Bad Request", "400 Bad Request: malformed Host header\n"},
        MalformedCase{"host_with_space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
                      "HTTP/1.1 400 Bad Request", "400 Bad Request: malformed Host header\n"},
        MalformedCase{"host_with_utf8", "GET / HTTP/1.1\r\nHost: caf\xC3\xA9\r\n\r\n",
                      "HTTP/1.1 400 Bad Request", "400 Bad Request: malformed Host header\n"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(HttpTest, RefusedHeadRequestGetsNoBody) {
  // The reply to HEAD has the fields of the reply to GET, and nothing after
  // them: every byte up to the close is the head.
  for (const char* method : {"HEAD", "GET"}) {
    // A new connection for each method, because the refusal closes it.
    Connection c(port());
    // Refused for lacking Host, which HTTP/1.1 requires. The valid request behind it would add a
    // second reply to the bytes read if it were answered.
    c.Send(std::string(method) + " / HTTP/1.1\r\n\r\n" + e2e::Get("/"));
    // The text has 46 bytes with its line feed. The HEAD reply announces the same 46 and sends
    // none of them.
    const std::string body =
        std::string_view(method) == "GET" ? "400 Bad Request: missing required Host header\n" : "";
    // ReadAll runs up to the close, where Read would stop at the end of one reply and miss bytes
    // sent after it.
    EXPECT_EQ(StripDate(c.ReadAll()),
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "X-Content-Type-Options: nosniff\r\nContent-Length: 46\r\nDate: *\r\n"
              "Connection: close\r\n\r\n" +
                  body)
        << method;
  }
}

// A request head of `size` bytes in total, in fields of 60000 bytes or less.
std::string HeadOfSize(size_t size) {
  // These two lines take 25 bytes, so with the empty line the smallest size that can be built is
  // 27.
  std::string head = "GET / HTTP/1.1\r\nHost: h\r\n";
  // At the top of the loop, head ends with a complete line and has at most size - 2 bytes. The
  // loop stops when exactly the two bytes of the empty line are left.
  for (int i = 0; head.size() + 2 < size; ++i) {
    std::string name = "X-" + std::to_string(i) + ": ";
    size_t room = size - head.size() - 2;  // the final empty line
    // A field needs its name, one byte of value and a line ending: 8 bytes for "X-0: ". This check
    // also keeps the subtraction for the value's length from going below 1.
    if (room < name.size() + 3) {          // too little room for one more field: pad the last
      // The padding goes before the last line ending and so lengthens the last value. It is a
      // handful of bytes at most, which leaves a value of 60000 well under the limit for one
      // field.
      head.insert(head.size() - 2, room, 'b');
      break;
    }
    // For 1 MiB the room starts at 1048549. Ten fields of 60007 bytes and seven of 60008 leave
    // 28423, so X-17 gets a value of 28415 bytes and the loop ends with nothing left over.
    size_t value = std::min<size_t>(60000, room - name.size() - 2);
    head += name + std::string(value, 'a') + "\r\n";
  }
  return head + "\r\n";
}

TEST_F(HttpTest, HeadLargerThanOneMebibyteGets431) {
  // The head (request line, fields and the empty line) may be exactly 1 MiB.
  const size_t limit = 1 << 20;
  std::string fits = HeadOfSize(limit);
  // Checks the helper itself: the test means something only if the two heads lie exactly on either
  // side of the limit.
  ASSERT_EQ(fits.size(), limit);
  ASSERT_EQ(HeadOfSize(limit + 1).size(), limit + 1);
  Connection ok(port());
  ok.Send(fits);
  // Accepting the head is what counts; the reply is the usual not-found one, since the index page
  // is gone.
  EXPECT_EQ(StripDate(ok.Read().raw), NotFound());

  const std::string too_large =
      "HTTP/1.1 431 Request Header Fields Too Large\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Content-Length: 36\r\nDate: *\r\nConnection: close\r\n\r\n"
      "431 Request Header Fields Too Large\n";
  // One byte more; and a single field larger than the 64 KiB one field may hold.
  for (const std::string& head :
       {HeadOfSize(limit + 1),
        "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(70000, 'a') + "\r\n\r\n"}) {
    // The two heads break different limits. The first has 1048577 bytes in fields of permitted
    // size; the second has 70032 bytes in total, far below 1 MiB, and is refused for its one long
    // field.
    Connection c(port());
    c.Send(head);
    // The size tells the two cases apart in a failure message.
    EXPECT_EQ(StripDate(c.Read().raw), too_large) << head.size();
    EXPECT_TRUE(c.Closed());
  }
}

TEST_F(HttpTest, Http10ClosesUnlessAskedToKeepAlive) {
  Connection once(port());
  // No Host field is sent: it is required of HTTP/1.1 requests, and the missing_host case above
  // covers that.
  once.Send("GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(StripDate(once.Read().raw), NotFound("Connection: close\r\n"));
  EXPECT_TRUE(once.Closed());

  // HTTP/1.0 closes by default, so the server has to confirm in its reply that it keeps the
  // connection. The second round shows that it really did.
  Connection kept(port());
  for (int i = 0; i < 2; ++i) {
    kept.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\nHost: example.test\r\n\r\n");
    EXPECT_EQ(StripDate(kept.Read().raw), NotFound("Connection: keep-alive\r\n")) << i;
  }
}

TEST_F(HttpTest, Http11ClosesWhenAsked) {
  Connection c(port());
  // The opposite default: HTTP/1.1 keeps the connection unless the client asks otherwise, and the
  // reply then repeats "close".
  c.Send("GET / HTTP/1.1\r\nHost: example.test\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StripDate(c.Read().raw), NotFound("Connection: close\r\n"));
  EXPECT_TRUE(c.Closed());
}

TEST_F(HttpTest, PipelinedRequestsAreAnsweredInOrder) {
  Connection c(port());
  // Both requests leave in one Send, so the second can already be waiting while the first is
  // answered. Their replies differ, 301 and then 404, which makes a swapped order visible.
  c.Send(
      "GET /a/../x HTTP/1.1\r\nHost: example.test\r\n\r\n"
      "GET /y HTTP/1.1\r\nHost: example.test\r\n\r\n");
  auto first = c.Read();
  EXPECT_EQ(first.status, 301);
  EXPECT_EQ(first.Header("Location"), "/x");
  EXPECT_EQ(StripDate(c.Read().raw), NotFound());
}

// The program serving intact pages, for replies that send a file.
class FileReplyTest : public testing::Test {
 protected:
  // Unlike HttpTest, the index page stays in place, so "/" is answered with "standard index\n".
  // The style sheet is written before the start for the cases under /src/.
  void SetUp() override {
    assets_.Write("standard/src/style.css", "body{}\n");
    server_ = e2e::Server::Start(assets_.str(), extra_args_);
    ASSERT_TRUE(server_);
  }
  int port() const { return server_->port(); }

  // Read once, when SetUp starts the server, so a derived fixture must fill it before calling this
  // SetUp.
  std::vector<std::string> extra_args_;
  e2e::AssetsTree assets_;
  std::unique_ptr<e2e::Server> server_;
};

// Has no Connection field: a failed precondition is an ordinary reply and leaves the connection
// open.
constexpr std::string_view kPreconditionFailed =
    "HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\nDate: *\r\n\r\n";

// The test puts Host, If-None-Match and the empty line between head and body. The head must
// therefore end with a line ending, and the body must agree with the length or encoding that the
// head announces.
struct NoneMatchCase {
  const char* name;
  const char* head;  // the request line and fields before Host and If-None-Match
  const char* body;
};

class NoneMatchStarTest : public FileReplyTest,
                          public testing::WithParamInterface<NoneMatchCase> {};

// "If-None-Match: *" asks that nothing be done to a page that exists: a GET
// or HEAD is answered "not modified", any other method fails the precondition.
TEST_P(NoneMatchStarTest, FailsThePreconditionOfOtherMethods) {
  Connection c(port());
  c.Send(std::string(GetParam().head) + "Host: example.test\r\nIf-None-Match: *\r\n\r\n" +
         GetParam().body);
  // The requests that follow on this connection would be misread if a body such as "abc" or the
  // chunked "ab" were left unread after the 412.
  EXPECT_EQ(StripDate(c.Read().raw), kPreconditionFailed);
  // The connection stays, and GET and HEAD still get "not modified".
  for (const char* method : {"GET", "HEAD"}) {
    c.Send(std::string(method) + " / HTTP/1.1\r\nHost: example.test\r\nIf-None-Match: *\r\n\r\n");
    // A 304 reply has no body even for GET, so both are read as heads.
    EXPECT_EQ(c.Read(true).status, 304) << method;
  }
}

// Covers pages, an error page and a static file, with no body, a counted body and a chunked one,
// since the precondition has to hold however the request is framed.
INSTANTIATE_TEST_SUITE_P(
    Methods, NoneMatchStarTest,
    testing::Values(NoneMatchCase{"post_page", "POST / HTTP/1.1\r\n", ""},
                    NoneMatchCase{"post_error_page_with_body",
                                  "POST /maintenance HTTP/1.1\r\nContent-Length: 3\r\n", "abc"},
                    NoneMatchCase{"put_page", "PUT /404 HTTP/1.1\r\n", ""},
                    NoneMatchCase{"delete_page", "DELETE / HTTP/1.1\r\n", ""},
                    NoneMatchCase{"delete_static", "DELETE /src/style.css HTTP/1.1\r\n", ""},
                    NoneMatchCase{"put_static_chunked",
                                  "PUT /src/style.css HTTP/1.1\r\nTransfer-Encoding: chunked\r\n",
                                  "2\r\nab\r\n0\r\n\r\n"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(FileReplyTest, NoneMatchStarOnlyFailsWhereAPageIsSent) {
  // If-Modified-Since binds GET and HEAD alone, and an entity tag never
  // matches, since none is sent.
  for (const char* extra : {"If-Modified-Since: Fri, 31 Dec 9999 23:59:59 GMT\r\n",
                            "If-None-Match: \"a\", W/\"b\"\r\n"}) {
    // If the date were applied to a POST, no page could be newer than the year 9999 and the reply
    // would not be 200. The full page shows that both fields were ignored.
    auto post = e2e::Exchange(
        port(), "POST / HTTP/1.1\r\nHost: example.test\r\n" + std::string(extra) + "\r\n");
    EXPECT_EQ(post.status, 200) << extra;
    EXPECT_EQ(post.body, "standard index\n") << extra;
  }
  // Where no file is sent, there is no precondition to fail.
  auto missing = e2e::Exchange(
      port(), "PUT /src/missing.css HTTP/1.1\r\nHost: example.test\r\nIf-None-Match: *\r\n\r\n");
  // 404 and not 412: the star asks whether something exists, and here nothing does.
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
}

class UpdateModeFileReplyTest : public FileReplyTest {
 protected:
  void SetUp() override {
    // Set before the base class runs, because that call starts the server. The token has to match
    // the bearer value that the upload below sends.
    extra_args_ = {"-u", "-t", "s3cret"};
    FileReplyTest::SetUp();
  }
};

TEST_F(UpdateModeFileReplyTest, UploadsIgnoreNoneMatchStar) {
  // A POST in update mode is an upload, which keeps to its own checks; the
  // other methods still get the page's precondition.
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.html\"\r\n\r\n"
      "<html>new</html>\r\n--b--\r\n";
  // Written out by hand because UploadRequest has no way to add the If-None-Match field.
  auto upload = e2e::Exchange(port(),
                              "POST /standard/maintenance HTTP/1.1\r\nHost: example.test\r\n"
                              "Authorization: Bearer s3cret\r\nIf-None-Match: *\r\n"
                              "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(upload.status, 200) << upload.body;
  // Reads the file from disk, so the test depends on what was stored and not just on the reply.
  // The target "/standard/maintenance" names the host folder and the page without its extension.
  EXPECT_EQ(assets_.Read("standard/maintenance.html"), "<html>new</html>");

  // The same server and the same field, but PUT is not an upload: the page exists, so the
  // precondition fails.
  auto put = e2e::Exchange(
      port(), "PUT /maintenance HTTP/1.1\r\nHost: example.test\r\nIf-None-Match: *\r\n\r\n");
  EXPECT_EQ(StripDate(put.raw), kPreconditionFailed);
}

TEST(HttpListenTest, TakenPortIsFatal) {
  // Close-on-exec keeps the started program from inheriting this socket; the port is held by the
  // test process alone.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, so the kernel picks a free one, and the test cannot collide with
  // a fixed number in use elsewhere.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  // Fetches the port that the kernel chose. It is stored in network byte order, hence the ntohs
  // below.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  e2e::AssetsTree assets;
  // The socket stays open until the program has ended, otherwise the port could become free in
  // time for it. If the program managed to listen, it would run until the deadline and the status
  // would be -1, not 1.
  auto result = e2e::Run({"-l", address, "-f", assets.str()});
  ::close(fd);
  EXPECT_EQ(result.status, 1);
  // The address is printed although listening fails, so the output names the port that was asked
  // for.
  EXPECT_NE(result.out.find("Listener: \t " + address + "\n"), std::string::npos) << result.out;
  // The error's exact text is checked where the server is tested in process.
  EXPECT_FALSE(result.err.empty());
}

}  // namespace
