/*
 * Checks the URL parser with a table of accepted and refused URLs, and the connection against real
 * loopback sockets. CannedServer plays the service: a thread takes one client, reads its request
 * head, writes fixed bytes and closes. A reply test therefore has to open a connection, write a
 * request that ends in a blank line and then read. How long the server lingers before closing, set
 * against the read's deadline, decides whether a test sees a close or a timeout.
 */
#include "cmd/maintenancectl/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <thread>

namespace maintenance::ctl {
namespace {

using namespace std::chrono_literals;

// A non-empty error marks a case that must fail, and the expected parts are then ignored. It holds
// just the reason; the test puts the prefix with the URL in front.
struct UrlCase {
  std::string name;
  std::string url;
  std::string host, port, authority;  // expected parts
  std::string error;                  // or the exact failure
};

void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.name; }

class ParseServerUrlTest : public testing::TestWithParam<UrlCase> {};

TEST_P(ParseServerUrlTest, SplitsOrRefuses) {
  const UrlCase& c = GetParam();
  auto got = ParseServerUrl(c.url);
  // The whole message is compared, so a URL refused for the wrong reason fails the test too.
  if (!c.error.empty()) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "invalid server URL \"" + c.url + "\": " + c.error);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->host, c.host);
  EXPECT_EQ(got->port, c.port);
  EXPECT_EQ(got->authority, c.authority);
}

// Several cases depend on the order of the parser's checks. "u:p@h" must be refused for its user
// part before the colon is taken for the start of a port, and ":8000" must fail for its empty host
// although its port is fine. "h:0080" shows that the port is normalized to "80" while the
// authority stays as written.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseServerUrlTest,
    testing::Values(
        UrlCase{"AddressAndPort", "http://127.0.0.1:8000", "127.0.0.1", "8000", "127.0.0.1:8000",
                ""},
        UrlCase{"TrailingSlash", "http://localhost:8000/", "localhost", "8000", "localhost:8000",
                ""},
        UrlCase{"DefaultPort", "http://maintenance.internal", "maintenance.internal", "80",
                "maintenance.internal", ""},
        UrlCase{"Ipv6", "http://[::1]:9000", "::1", "9000", "[::1]:9000", ""},
        UrlCase{"Ipv6DefaultPort", "http://[::1]", "::1", "80", "[::1]", ""},
        UrlCase{"LeadingZerosInPort", "http://h:0080", "h", "80", "h:0080", ""},
        UrlCase{"Https", "https://h", "", "", "", "only http:// URLs are supported"},
        UrlCase{"NoScheme", "127.0.0.1:8000", "", "", "", "only http:// URLs are supported"},
        UrlCase{"Path", "http://h/upload", "", "", "",
                "give the address only, with no path or query"},
        UrlCase{"Query", "http://h?x", "", "", "", "give the address only, with no path or query"},
        UrlCase{"User", "http://u:p@h", "", "", "", "a user part is not supported"},
        UrlCase{"EmptyHost", "http://:8000", "", "", "", "the host is empty"},
        UrlCase{"EmptyPort", "http://h:", "", "", "", "the port is empty"},
        UrlCase{"PortZero", "http://h:0", "", "", "", "the port must be a number from 1 to 65535"},
        UrlCase{"PortTooLarge", "http://h:65536", "", "", "",
                "the port must be a number from 1 to 65535"},
        UrlCase{"PortNotANumber", "http://h:http", "", "", "",
                "the port must be a number from 1 to 65535"},
        UrlCase{"UnclosedBracket", "http://[::1", "", "", "", "unclosed \"[\""},
        UrlCase{"BlankInHost", "http://a b", "", "", "",
                "the host holds a blank or a control character"}),
    [](const auto& param) { return param.param.name; });

// A one-connection server on 127.0.0.1 that reads the request head, sends
// `reply` and closes after `linger`.
class CannedServer {
 public:
  // The address leaves the port at 0, so the system picks a free one and getsockname reads it
  // back. The socket listens before the thread starts, so a client may connect as soon as the
  // constructor returns, even if accept has not been called yet.
  explicit CannedServer(std::string reply, std::chrono::milliseconds linger = 0ms) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 1);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // The thread owns its copy of the reply but uses the object through this, so the server must
    // stay in place until the destructor has joined the thread.
    thread_ = std::thread([this, reply = std::move(reply), linger] {
      pollfd p{listener_, POLLIN, 0};
      // The limit of 5 seconds lets the destructor's join return even when no client ever
      // connects.
      if (::poll(&p, 1, 5000) != 1) return;
      int fd = ::accept(listener_, nullptr, nullptr);
      std::string head;
      // Reading stops at the blank line that ends the head, or when the client closes. The head
      // must be read before the socket is closed: closing with unread input can reset the
      // connection and cost the client the reply.
      char c;
      while (!head.ends_with("\r\n\r\n") && ::read(fd, &c, 1) == 1) head += c;
      request_ = head;
      [[maybe_unused]] ssize_t n = ::write(fd, reply.data(), reply.size());
      // Holding the socket open keeps the client from seeing an end of stream, which the timeout
      // and HEAD tests need.
      std::this_thread::sleep_for(linger);
      ::close(fd);
    });
  }
  ~CannedServer() {
    // The join comes first because the thread still uses listener_. It can block for the linger
    // time.
    thread_.join();
    ::close(listener_);
  }
  ServerUrl url() const {
    return {.host = "127.0.0.1", .port = std::to_string(port_), .authority = "127.0.0.1"};
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string request_;
};

struct ReplyCase {
  std::string name;
  std::string wire;
  int status = 0;  // 0 when reading must fail
  std::string body;
  std::string error;
  // Tells two cases with the same empty wire apart: with 0 ms the client sees a close, with 1000
  // ms its read runs out of time first.
  std::chrono::milliseconds linger{0};
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ReadReplyTest : public testing::TestWithParam<ReplyCase> {};

TEST_P(ReadReplyTest, ReadsOneWholeReply) {
  const ReplyCase& c = GetParam();
  CannedServer server(c.wire, c.linger);
  auto connection = HttpConnection::Open(server.url(), Clock::now() + 5s);
  ASSERT_TRUE(connection.has_value()) << connection.error().message;
  ASSERT_TRUE(connection->Write("GET / HTTP/1.1\r\nHost: x\r\n\r\n", Clock::now() + 5s));
  // 300 ms is ample for a loopback reply, yet well below the 1000 ms linger of the Silent case,
  // which must end in a timeout.
  auto reply = connection->ReadReply(Clock::now() + 300ms);
  if (c.status == 0) {
    ASSERT_FALSE(reply.has_value()) << reply->status;
    EXPECT_EQ(reply.error().message, c.error);
    return;
  }
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->status, c.status);
  EXPECT_EQ(reply->body, c.body);
}

// The chunked body joins chunks of 3 and 2 bytes, "abc" and "de", into "abcde". BodyUntilClose
// announces no length, so the close completes it; ClosedMidBody announces 50 bytes and sends 5, so
// the same close is a failure.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadReplyTest,
    testing::Values(
        ReplyCase{"ContentLength", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200,
                  "hello", "", 0ms},
        ReplyCase{"Chunked",
                  "HTTP/1.1 401 Unauthorized\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
                  401, "abcde", "", 0ms},
        ReplyCase{"BodyUntilClose", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end",
                  200, "until the end", "", 0ms},
        // An interim reply is a reply of its own; the caller reads on for the final one.
        ReplyCase{"InterimFirst", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", 100, "",
                  "", 0ms},
        ReplyCase{"NotHttp", "SSH-2.0-OpenSSH_9.2\r\n", 0, "", "the reply is not HTTP: bad version",
                  0ms},
        ReplyCase{"ClosedMidBody", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort", 0, "",
                  "the connection closed before a whole reply came", 0ms},
        ReplyCase{"ClosedWithoutReply", "", 0, "", "the connection closed without a reply", 0ms},
        ReplyCase{"Silent", "", 0, "", "no reply within the timeout", 1000ms}),
    [](const auto& param) { return param.param.name; });

// The server sends both replies in one write, so the first read may take in bytes of the second.
// The test fails if ReadReply drops what lies beyond the interim reply.
TEST(HttpConnectionTest, InterimAndFinalRepliesComeOneAfterTheOther) {
  CannedServer server(
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  auto connection = HttpConnection::Open(server.url(), Clock::now() + 5s);
  ASSERT_TRUE(connection.has_value());
  ASSERT_TRUE(connection->Write("POST / HTTP/1.1\r\nHost: x\r\n\r\n", Clock::now() + 5s));
  auto interim = connection->ReadReply(Clock::now() + 5s);
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(interim->status, 100);
  auto final_reply = connection->ReadReply(Clock::now() + 5s);
  ASSERT_TRUE(final_reply.has_value()) << final_reply.error().message;
  EXPECT_EQ(final_reply->status, 200);
  EXPECT_EQ(final_reply->body, "ok");
}

TEST(HttpConnectionTest, AReplyToHeadEndsWithItsHeaders) {
  // The server keeps the connection open: reading a body of the announced
  // length would wait out the deadline.
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 4096\r\n\r\n", 1000ms);
  auto connection = HttpConnection::Open(server.url(), Clock::now() + 5s);
  ASSERT_TRUE(connection.has_value());
  ASSERT_TRUE(connection->Write("HEAD /src/a.css HTTP/1.1\r\nHost: x\r\n\r\n", Clock::now() + 5s));
  // The deadline is shorter than the server's linger, so a read that wrongly waits for the body
  // fails with a timeout.
  auto reply = connection->ReadReply(Clock::now() + 500ms, true);
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "");
}

TEST(HttpConnectionTest, AClosedPortIsRefused) {
  int port;
  {
    CannedServer server("");  // takes a free port and gives it back
    port = std::stoi(server.url().port);
    // The connection lets the server's thread leave its poll at once. It is destroyed before the
    // server, being declared later, and its close ends the thread's wait for a request head;
    // otherwise the join in the server's destructor would hang.
    auto connection = HttpConnection::Open(server.url(), Clock::now() + 5s);
  }
  ServerUrl url{.host = "127.0.0.1", .port = std::to_string(port), .authority = ""};
  auto connection = HttpConnection::Open(url, Clock::now() + 5s);
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error().message,
            "connect 127.0.0.1:" + std::to_string(port) + ": connection refused");
}

}  // namespace
}  // namespace maintenance::ctl
