// The server's handling of connections, request by request: heads, bodies
// (sized and chunked), pipelining, refusals and the bytes of the replies.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "web/event/limits.h"
#include "web/http1/chunked.h"
#include "web/server/server_internal.h"
#include "web/testing/serve_bytes.h"
#include "web/testing/server_test_fixture.h"

namespace web {
namespace {

using namespace server_test;

TEST_F(ServerTest, ReadsSizedAndChunkedBodies) {
  Client c(port());
  c.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nhello world");
  EXPECT_EQ(StripDate(c.ReadResponse()), Ok("hello world"));

  // Chunk extensions and trailers are read past; the request after the body
  // in the same write is answered next, not read out of the body.
  c.Send(
      "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nTrailer: x\r\n\r\n"
      "GET /fields HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(StripDate(c.ReadResponse()), Ok("hello world"));
  EXPECT_EQ(StripDate(c.ReadResponse()), Ok("GET|/fields|/fields|/fields||-|h|11"));

  // Larger than any buffer on the way, in many reads, sized and in one
  // chunk; the request behind each body is not read into it.
  std::string big(300000, 'x');
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  c.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 300000\r\n\r\n" + big +
         "GET /fields HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(StripDate(c.ReadResponse()), Ok(big));
  EXPECT_EQ(StripDate(c.ReadResponse()), Ok("GET|/fields|/fields|/fields||-|h|11"));
  c.Send("POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n493e0\r\n" + big +
         "\r\n0\r\n\r\nGET /fields HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(StripDate(c.ReadResponse()), Ok(big));
  EXPECT_EQ(StripDate(c.ReadResponse()), Ok("GET|/fields|/fields|/fields||-|h|11"));
}

TEST_F(ServerTest, SendsContinueOnlyWhenTheHandlerReads) {
  {
    Client c(port());
    c.Send("POST /echo HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    EXPECT_EQ(c.ReadN(25), "HTTP/1.1 100 Continue\r\n\r\n");
    c.Send("abcde");
    EXPECT_EQ(StripDate(c.ReadResponse()), Ok("abcde"));
  }
  {
    // The handler refuses without reading: no 100, and the connection closes
    // because the client may still send the body.
    Client c(port());
    c.Send("POST /noread HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    EXPECT_EQ(StripDate(c.ReadResponse()), Ok("ignored", "Connection: close\r\n"));
    EXPECT_TRUE(c.Closed());
  }
}

TEST_F(ServerTest, AnswersPipelinedRequestsInOrder) {
  Client c(port());
  c.Send(
      "GET /fields?a HTTP/1.1\r\nHost: one\r\n\r\n"
      "GET /lie HTTP/1.1\r\nHost: two\r\n\r\n"
      "DELETE /fields HTTP/1.1\r\nHost: three\r\n\r\n"
      "GET /close HTTP/1.1\r\nHost: four\r\n\r\n"
      "GET /fields HTTP/1.1\r\nHost: never\r\n\r\n");
  EXPECT_EQ(StripDate(c.ReadResponse()), Ok("GET|/fields?a|/fields|/fields|a|?|one|11"));
  // A wrong Content-Length from a handler must not break the framing.
  EXPECT_EQ(StripDate(c.ReadResponse()), Ok("ab"));
  EXPECT_EQ(StripDate(c.ReadResponse()), Ok("DELETE|/fields|/fields|/fields||-|three|11"));
  EXPECT_EQ(StripDate(c.ReadResponse()), Ok("bye", "Connection: close\r\n"));
  EXPECT_TRUE(c.Closed());
}

// The next request arrives while the handler of the last one waits, and is
// read only when the connection is put back to wait: each connection's
// bytes must reach its own next exchange, however many such reads complete
// in one turn of the loop.
TEST_F(ServerTest, ARequestArrivingWhileTheHandlerWaitsIsAnsweredNext) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::make_unique<Client>(port()));
    clients.back()->Send("GET /wait?1000 HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  ASSERT_TRUE(HandlersWaiting(6)) << "the handlers never all waited at once";
  for (size_t i = 0; i < clients.size(); ++i) {
    clients[i]->Send("GET /fields HTTP/1.1\r\nHost: host" + std::to_string(i) + "\r\n\r\n");
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    EXPECT_EQ(StripDate(clients[i]->ReadResponse()), Ok("waited"));
    EXPECT_EQ(StripDate(clients[i]->ReadResponse()),
              Ok("GET|/fields|/fields|/fields||-|host" + std::to_string(i) + "|11"));
  }
}

TEST_F(ServerTest, DrainsASmallUnreadBodyAndClosesOnALargeOne) {
  Client small(port());
  small.Send(
      "POST /noread HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789"
      "GET /fields HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(StripDate(small.ReadResponse()), Ok("ignored"));
  EXPECT_EQ(StripDate(small.ReadResponse()), Ok("GET|/fields|/fields|/fields||-|h|11"));

  Client large(port());
  large.Send("POST /noread HTTP/1.1\r\nHost: h\r\nContent-Length: 300000\r\n\r\n" +
             std::string(1000, 'x'));
  EXPECT_EQ(StripDate(large.ReadResponse()), Ok("ignored", "Connection: close\r\n"));
  EXPECT_TRUE(large.Closed());
}

// A handler that reads none of the body has its reply sent at once, before
// the rest of the body has come. A sized rest of at most kMaxDrain keeps the
// connection and is dropped before the next request, as is a small chunked
// body that came whole; a chunked body not yet whole closes it.
TEST_F(ServerTest, RepliesWithoutWaitingForABodyItDoesNotRead) {
  const std::string fields = "GET|/fields|/fields|/fields||-|h|11";
  Client sized(port());
  sized.Send("POST /noread HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123");
  EXPECT_EQ(StripDate(sized.ReadResponse()), Ok("ignored"));
  sized.Send("456789GET /fields HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(StripDate(sized.ReadResponse()), Ok(fields));

  Client whole(port());
  whole.Send(
      "POST /noread HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "2\r\nab\r\n0\r\n\r\nGET /fields HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(StripDate(whole.ReadResponse()), Ok("ignored"));
  EXPECT_EQ(StripDate(whole.ReadResponse()), Ok(fields));

  Client chunked(port());
  chunked.Send("GET /noread HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n");
  EXPECT_EQ(StripDate(chunked.ReadResponse()), Ok("ignored", "Connection: close\r\n"));
  // The server has shut its side; it drops what still comes until this one closes.
  EXPECT_TRUE(chunked.Closed());
  EXPECT_TRUE(chunked.TrySend("1\r\nx\r\n"));
}

// A client that sends all of its body before it reads anything: the reply,
// larger than every socket buffer on the way, is not stuck behind the body,
// which is dropped while the reply is written.
TEST_F(ServerTest, AReplyIsNotStuckBehindABodySentBeforeReading) {
  constexpr size_t kBody = kMaxDrain;
  Client c(port(), /*receive_buffer=*/4096, /*send_buffer=*/4096);
  c.SetSendTimeout(5s);
  ASSERT_TRUE(c.TrySend("POST /big?16 HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                        std::to_string(kBody) + "\r\n\r\n" + std::string(kBody, 'x')))
      << "the server stopped reading";
  c.SetReadTimeout(10s);
  const std::string reply = c.ReadResponse();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply.substr(0, 200);
  EXPECT_EQ(reply.size() - reply.find("\r\n\r\n") - 4, size_t{16} << 20);
  c.Send("GET /fields HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(StripDate(c.ReadResponse()), Ok("GET|/fields|/fields|/fields||-|h|11"));
}

TEST_F(ServerTest, ClientLeavingMidBodyFailsTheReadAndSparesTheServer) {
  {
    Client c(port());
    c.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nonly ten b");
  }
  EXPECT_EQ(BodyError(), "unexpected EOF");
  Client next(port());
  next.Send("GET /fields HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(StripDate(next.ReadResponse()), Ok("GET|/fields|/fields|/fields||-|h|11"));
}

TEST_F(ServerTest, HeadSendsTheHeadOfGetWithoutBody) {
  Client c(port());
  c.Send("HEAD /file HTTP/1.1\r\nHost: h\r\n\r\nGET /file HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(StripDate(c.ReadResponse(/*head_only=*/true)),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nDate: *\r\n\r\n");
  EXPECT_EQ(StripDate(c.ReadResponse()), Ok("<234>"));
}

TEST_F(ServerTest, LineBreaksInAReplyFieldCannotStartAnotherField) {
  Client c(port());
  c.Send("GET /headers?break HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(StripDate(c.ReadResponse()),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Note: a  Set-Cookie: x=1 b\r\n"
            "X-Word: abcdefg abcdefgh\r\nX-Tail: abcdefgh \r\nContent-Length: 7\r\nDate: "
            "*\r\n\r\nHost=h;");
}

TEST_F(ServerTest, IdleConnectionHoldsNoFileOfItsLastReply) {
  Client c(port());
  c.Send("GET /file HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(StripDate(c.ReadResponse()), Ok("<234>"));
  // The connection stays open and idle; only the fixture still holds the file.
  auto deadline = Clock::now() + 5s;
  while (file_.use_count() > 1 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(file_.use_count(), 1);
}

TEST_F(ServerTest, NothingOfOneRequestReachesTheNext) {
  // Requests on several connections of the same threads, one after another:
  // each handler sees only its own fields, and each reply only its own.
  for (int round = 0; round < 3; ++round) {
    Client a(port());
    a.Send("GET /headers?extra HTTP/1.1\r\nHost: h\r\nX-One: 1\r\nX-Two: 2\r\n\r\n");
    EXPECT_EQ(StripDate(a.ReadResponse()),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Extra: 1\r\n"
              "Content-Length: 23\r\nDate: *\r\n\r\nHost=h;X-One=1;X-Two=2;");
    Client b(port());
    b.Send("GET /headers HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(StripDate(b.ReadResponse()), Ok("Host=h;"));
    a.Send("GET /fields HTTP/1.1\r\nHost: g\r\n\r\n");
    EXPECT_EQ(StripDate(a.ReadResponse()), Ok("GET|/fields|/fields|/fields||-|g|11"));
    // A refused head reaches no handler and leaves nothing behind either.
    b.Send("GET /fields HTTP/1.1\r\nHost: h\r\n folded\r\n\r\n");
    EXPECT_EQ(b.ReadResponse().substr(0, 24), "HTTP/1.1 400 Bad Request");
  }
}

TEST_F(ServerTest, ConnectionsTakeTurnsWhileHandlersWaitForBodies) {
  // Handlers left waiting for their bodies on several connections while
  // other connections send requests in rounds: every request is answered on
  // its own connection with its own fields, however the turns interleave.
  constexpr int kWaiting = 6;
  constexpr int kOthers = 20;
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::make_unique<Client>(port()));
    waiting.back()->Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\n\r\nbody");
  }
  std::vector<std::unique_ptr<Client>> others;
  for (int i = 0; i < kOthers; ++i) others.push_back(std::make_unique<Client>(port()));
  for (int round = 0; round < 3; ++round) {
    const std::string host = "r" + std::to_string(round);
    for (int i = 0; i < kOthers; ++i) {
      others[i]->Send("GET /fields?" + std::to_string(i) + " HTTP/1.1\r\nHost: " + host +
                      "\r\n\r\n");
    }
    for (int i = 0; i < kOthers; ++i) {
      const std::string q = std::to_string(i);
      EXPECT_EQ(StripDate(others[i]->ReadResponse()),
                Ok("GET|/fields?" + q + "|/fields|/fields|" + q + "|?|" + host + "|11"))
          << "round " << round << ", connection " << i;
    }
  }
  for (int i = 0; i < kWaiting; ++i) waiting[i]->Send(std::to_string(i) + "!");
  for (int i = 0; i < kWaiting; ++i) {
    EXPECT_EQ(StripDate(waiting[i]->ReadResponse()), Ok("body" + std::to_string(i) + "!")) << i;
  }
}

TEST_F(ServerTest, NothingOfAClosedConnectionReachesTheNext) {
  // A connection on each thread ends inside a request head; the next
  // connection on each thread sees nothing of that head.
  Client first(port());
  Client second(port());
  for (Client* c : {&first, &second}) {
    c->Send("GET /fields?left HTTP/1.1\r\nHost: le");
    c->CloseSend();
    EXPECT_TRUE(c->Closed());
  }
  for (int i = 0; i < 2; ++i) {
    Client c(port());
    c.Send("GET /fields HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(StripDate(c.ReadResponse()), Ok("GET|/fields|/fields|/fields||-|h|11")) << i;
  }
}

struct FieldsCase {
  const char* name;
  const char* request;
  const char* fields;  // the /fields body
  const char* extra;   // fields of the reply after Date
};

class RequestFieldsTest : public ServerTest, public testing::WithParamInterface<FieldsCase> {};

TEST_P(RequestFieldsTest, Describes) {
  Client c(port());
  c.Send(GetParam().request);
  EXPECT_EQ(StripDate(c.ReadResponse()), Ok(GetParam().fields, GetParam().extra))
      << GetParam().request;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RequestFieldsTest,
    testing::Values(
        FieldsCase{"decoded_path_and_query", "GET /fie%6Cds?x=%41&y HTTP/1.1\r\nHost: h:80\r\n\r\n",
                   "GET|/fie%6Cds?x=%41&y|/fields|/fie%6Cds|x=%41&y|?|h:80|11", ""},
        FieldsCase{"empty_query", "GET /fields? HTTP/1.1\r\nHost: h\r\n\r\n",
                   "GET|/fields?|/fields|/fields||?|h|11", ""},
        FieldsCase{"absolute_form_host_wins",
                   "GET http://other.test:8080/fields HTTP/1.1\r\nHost: h\r\n\r\n",
                   "GET|http://other.test:8080/fields|/fields|/fields||-|other.test:8080|11", ""},
        FieldsCase{"http10_without_host", "GET /fields HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                   "GET|/fields|/fields|/fields||-||10", "Connection: keep-alive\r\n"},
        FieldsCase{"method_as_sent", "get /fields HTTP/1.1\r\nHost: h\r\n\r\n",
                   "get|/fields|/fields|/fields||-|h|11", ""},
        FieldsCase{"empty_lines_before_request", "\r\n\r\nGET /fields HTTP/1.1\r\nHost: \r\n\r\n",
                   "GET|/fields|/fields|/fields||-||11", ""}),
    [](const auto& p) { return std::string(p.param.name); });

struct ChunkLineCase {
  const char* name;
  std::string body_start;  // sent after the head; the client then waits
  const char* reason;
};

void PrintTo(const ChunkLineCase& c, std::ostream* os) { *os << c.name; }

class ChunkLineTest : public ServerTest, public testing::WithParamInterface<ChunkLineCase> {};

// The client sends no more and keeps its side open: a handler's read must
// fail from the line as it stands, not from bytes or an end that never
// arrive. A handler that reads nothing has its reply sent as it is, and the
// connection closes: nothing of the broken body is read as a request.
TEST_P(ChunkLineTest, IsRefusedAtItsFirstLineBreak) {
  const std::string head = " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  Client reader(port());
  reader.Send("POST /echo" + head + GetParam().body_start);
  EXPECT_EQ(BodyError(), std::string("malformed request body: ") + GetParam().reason);
  EXPECT_EQ(StripDate(reader.ReadResponse()), Ok("", "Connection: close\r\n"));
  EXPECT_TRUE(reader.Closed());

  Client ignorer(port());
  ignorer.Send("POST /noread" + head + GetParam().body_start);
  EXPECT_EQ(StripDate(ignorer.ReadResponse()), Ok("ignored", "Connection: close\r\n"));
  EXPECT_TRUE(ignorer.Closed());
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ChunkLineTest,
    testing::Values(
        ChunkLineCase{"quote_open_at_line_end", "5;name=\"abc; def\r\n", "bad chunk extension"},
        ChunkLineCase{"quote_open_before_a_request",
                      "5;name=\"abc; def\r\nGET /fields HTTP/1.1\r\nHost: h\r\n\r\n",
                      "bad chunk extension"},
        ChunkLineCase{"escaped_line_break", "5;name=\"abc\\\r\n", "bad chunk extension"},
        ChunkLineCase{"cr_inside_quotes", "5;name=\"a\rb\"\r\n", "bad line ending"},
        ChunkLineCase{"lf_inside_quotes", "5;name=\"a\nb\"\r\n", "bad line ending"},
        ChunkLineCase{"bare_lf_after_size", "5\n", "bad line ending"},
        ChunkLineCase{"bare_cr_after_size", "5\rh", "bad line ending"},
        ChunkLineCase{"second_chunk_line", "1\r\na\r\n1;x=\"\r\n", "bad chunk extension"},
        ChunkLineCase{"last_chunk_quote_open", "0;name=\"abc\r\n", "bad chunk extension"},
        ChunkLineCase{"trailer_bare_lf", "0\r\nX: 1\n", "bad line ending"},
        ChunkLineCase{"line_too_long", "5;" + std::string(kMaxChunkLine, 'a'),
                      "chunk line too long"}),
    [](const auto& p) { return std::string(p.param.name); });

struct RefusalCase {
  const char* name;
  std::string input;
  std::string output;  // Date stripped
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusalBytesTest : public testing::TestWithParam<RefusalCase> {};

// Every byte the server writes for one connection, its requests in one send.
TEST_P(RefusalBytesTest, Exactly) {
  const ServerOptions options{.address = "", .max_header_bytes = 1024, .threads = 1};
  EXPECT_EQ(StripDate(internal::ServeBytes(GetParam().input, NoContent(), options)),
            GetParam().output);
}

const std::string kNext = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";

std::string Refusal(std::string_view status, std::string_view message, bool head_only) {
  std::string body = std::string(status) + std::string(message) + "\n";
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\nDate: *\r\nConnection: close\r\n\r\n" +
         (head_only ? "" : body);
}

// A reply to HEAD has the status and fields of the reply to GET and no body,
// also when the request is refused before any handler sees it.
INSTANTIATE_TEST_SUITE_P(
    Requests, RefusalBytesTest,
    testing::Values(
        RefusalCase{"head_without_host", "HEAD / HTTP/1.1\r\n\r\n" + kNext,
                    Refusal("400 Bad Request", ": missing required Host header", true)},
        RefusalCase{"get_without_host", "GET / HTTP/1.1\r\n\r\n" + kNext,
                    Refusal("400 Bad Request", ": missing required Host header", false)},
        RefusalCase{"head_after_empty_lines", "\r\n\r\nHEAD / HTTP/1.1\r\nHost: a/b\r\n\r\n",
                    Refusal("400 Bad Request", ": malformed Host header", true)},
        RefusalCase{"lower_case_head_is_another_method", "head / HTTP/1.1\r\n\r\n",
                    Refusal("400 Bad Request", ": missing required Host header", false)},
        RefusalCase{"head_bad_field", "HEAD / HTTP/1.1\r\nHost: h\r\nBad Name: x\r\n\r\n",
                    Refusal("400 Bad Request", ": bad field", true)},
        RefusalCase{"head_http_2", "HEAD / HTTP/2.0\r\nHost: h\r\n\r\n" + kNext,
                    Refusal("505 HTTP Version Not Supported", "", true)},
        RefusalCase{"head_too_large",
                    "HEAD / HTTP/1.1\r\nHost: h\r\nX: " + std::string(2000, 'a') + "\r\n\r\n",
                    Refusal("431 Request Header Fields Too Large", "", true)},
        RefusalCase{"head_too_large_unfinished", "HEAD / HTTP/1.1\r\nX: " + std::string(2000, 'a'),
                    Refusal("431 Request Header Fields Too Large", "", true)},
        // Its handler reads no body: its reply goes as it is, and the
        // connection closes before the broken body could pass for a request.
        RefusalCase{"head_with_broken_chunked_body",
                    "HEAD / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "5;a=\"x\r\n" +
                        kNext,
                    "HTTP/1.1 204 No Content\r\nDate: *\r\nConnection: close\r\n\r\n"},
        RefusalCase{"head_after_a_served_request",
                    kNext + "HEAD / HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n",
                    "HTTP/1.1 204 No Content\r\nDate: *\r\n\r\n" +
                        Refusal("400 Bad Request", ": bad Content-Length", true)}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace web
