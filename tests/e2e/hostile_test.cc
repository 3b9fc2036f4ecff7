// Hostile input against the real program: framing attacks that would smuggle
// a second request inside the first one's body, and paths, names and Host
// values that try to reach files outside the assets folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// The server every test here talks to, over an assets folder inside a
// temporary root whose other files must stay out of reach: <root>/secret.html
// and <root>/index.html.
class Paths : public ::testing::Test {
 protected:
  // GoogleTest calls this once per suite, and the suites derived from this class inherit it.
  // Paths, Framing and HostilePaths therefore run one after another, each with its own folder and
  // server, through the same two static pointers.
  static void SetUpTestSuite() {
    // Passing false leaves out the ready-made standard pages: the object's folder is the root
    // here, and the assets folder has to lie one level below it so that there is something outside
    // to reach.
    root_ = new AssetsTree(false);
    // The texts match the ones the tables below expect, for example "standard index\n" when a
    // request falls back to the standard folder.
    for (const char* page : {"index", "404", "500", "502", "maintenance"}) {
      root_->Write(std::string("assets/standard/") + page + ".html",
                   std::string("standard ") + page + "\n");
    }
    // The contents outside the assets folder differ from those inside, so a wrong reply tells
    // where it came from. With Host "..", a server that joined the name to its folder would send
    // "outside index" instead of "standard index".
    root_->Write("secret.html", "secret\n");
    root_->Write("index.html", "outside index\n");
    root_->Write("assets/standard/src/style.css", "standard css\n");
    root_->Write("assets/standard/src/sub/style.css", "sub css\n");
    root_->Write("assets/real.example/index.html", "real index\n");
    const fs::path assets = root_->path() / "assets";
    // A link to a host folder does not count as a host folder.
    fs::create_directory_symlink(assets / "real.example", assets / "linked.example");
    // Start returns null on failure, and release then stores null. Tests that use the shared
    // server assert that it is not null before they ask for its port.
    server_ = Server::Start(assets.string()).release();
  }
  // The server goes first, so that its process has ended before the folder it serves is removed.
  // Deleting a null server_ does nothing, which covers a failed start.
  static void TearDownTestSuite() {
    delete server_;
    delete root_;
  }
  // Static because the suite-wide set-up has no fixture object to store them in. This class owns
  // both objects from SetUpTestSuite to TearDownTestSuite.
  static AssetsTree* root_;
  static Server* server_;
};
AssetsTree* Paths::root_ = nullptr;
Server* Paths::server_ = nullptr;

// Any reply to this request shows that it was read out of another's body.
constexpr std::string_view kSmuggled = "GET /404 HTTP/1.1\r\nHost: example.test\r\n\r\n";

// One request whose length is stated wrongly or in two ways. The test sends head and body as they
// stand, so the chunked cases carry their own size lines and terminators.
struct FramingCase {
  // Becomes the last part of the test's name, so it must be unique within the table and hold
  // nothing but letters, digits or underscores.
  std::string name;
  std::string head;  // request line and fields, without the empty line
  std::string body;  // sent right after the head, followed by kSmuggled
  int status;
  std::string message;  // the reply's body, without its line feed

  // GoogleTest finds this by argument lookup and prints the case by name, where it would otherwise
  // dump the bytes of the struct.
  friend void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }
};

// Paths already derives from testing::Test, so the parameter comes from WithParamInterface.
// TestWithParam would add a second Test base.
class Framing : public Paths, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(Framing, IsRefusedAndClosedWithoutReadingASecondRequest) {
  const FramingCase& c = GetParam();
  ASSERT_NE(server_, nullptr);
  Connection connection(server_->port());
  // The last field in head brings its own line ending, so the added one makes the empty line. All
  // goes out in one Send, which puts the second request right behind the body. With lengths 5 and
  // 47, the first stops after "hello" while the second runs past the 41 bytes of kSmuggled as
  // well: the two readings disagree about where the next request begins.
  connection.Send(c.head + "\r\n" + c.body + std::string(kSmuggled));
  Response response = connection.Read();
  EXPECT_EQ(response.status, c.status);
  EXPECT_EQ(response.body, c.message + "\n");
  // Once the length of a body is in doubt, nothing tells where the next request starts, so the
  // connection cannot be used again.
  EXPECT_EQ(response.Header("Connection"), "close");
  // Nothing more: the connection ends without a second reply.
  EXPECT_EQ(connection.ReadAll(5s), "");
  // With a zero wait, -1 means that the process is still running: the refusal ended the connection
  // and not the server.
  EXPECT_EQ(server_->WaitExit(0ms), -1);
}

const std::string kPost = "POST /maintenance HTTP/1.1\r\nHost: example.test\r\n";
// The page a POST gets without update mode, whose handler reads no body:
// a body whose framing is broken is not looked at before the reply, and
// the connection closes after it, before anything behind the body is read.
const std::string kUnread = "standard maintenance";

INSTANTIATE_TEST_SUITE_P(
    Attacks, Framing,
    ::testing::Values(
        FramingCase{"DifferingContentLengths",
                    kPost + "Content-Length: 5\r\nContent-Length: 47\r\n", "hello", 400,
                    "400 Bad Request: multiple Content-Length"},
        FramingCase{"ContentLengthList", kPost + "Content-Length: 5, 47\r\n", "hello", 400,
                    "400 Bad Request: multiple Content-Length"},
        FramingCase{"ContentLengthWithSign", kPost + "Content-Length: +5\r\n", "hello", 400,
                    "400 Bad Request: bad Content-Length"},
        FramingCase{"ContentLengthOverflow", kPost + "Content-Length: 99999999999999999999\r\n",
                    "hello", 400, "400 Bad Request: bad Content-Length"},
        FramingCase{"ContentLengthThenChunked",
                    kPost + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n", 400,
                    "400 Bad Request: bad Transfer-Encoding"},
        FramingCase{"ChunkedThenContentLength",
                    kPost + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n", 400,
                    "400 Bad Request: bad Content-Length"},
        FramingCase{"ChunkedTwice", kPost + "Transfer-Encoding: chunked, chunked\r\n", "0\r\n\r\n",
                    400, "400 Bad Request: unsupported transfer encoding"},
        FramingCase{"ChunkedInTwoFields",
                    kPost + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
                    "0\r\n\r\n", 400, "400 Bad Request: bad Transfer-Encoding"},
        FramingCase{"ChunkedMisspelt", kPost + "Transfer-Encoding: xchunked\r\n", "0\r\n\r\n", 400,
                    "400 Bad Request: unsupported transfer encoding"},
        FramingCase{"SpaceBeforeColon", kPost + "Transfer-Encoding : chunked\r\n", "0\r\n\r\n", 400,
                    "400 Bad Request: bad field"},
        FramingCase{"ChunkSizeNotHex", kPost + "Transfer-Encoding: chunked\r\n", "zz\r\n", 200,
                    kUnread},
        FramingCase{"ChunkSizeNegative", kPost + "Transfer-Encoding: chunked\r\n",
                    "-5\r\nhello\r\n0\r\n\r\n", 200, kUnread},
        FramingCase{"ChunkSizeOverflow", kPost + "Transfer-Encoding: chunked\r\n",
                    "10000000000000005\r\nhello\r\n0\r\n\r\n", 200, kUnread},
        FramingCase{"ChunkLongerThanItsSize", kPost + "Transfer-Encoding: chunked\r\n",
                    "2\r\nhello\r\n0\r\n\r\n", 200, kUnread},
        FramingCase{"ChunkSizeWithBareLineFeed", kPost + "Transfer-Encoding: chunked\r\n",
                    "5\nhello\r\n0\r\n\r\n", 200, kUnread},
        // A chunk line ends at its first line break, even inside quotes: the
        // request behind it is never read as part of the extension.
        FramingCase{"ChunkExtensionQuoteOpenAtLineEnd", kPost + "Transfer-Encoding: chunked\r\n",
                    "5;name=\"abc; def\r\n", 200, kUnread},
        FramingCase{"ChunkExtensionQuotedLineFeed", kPost + "Transfer-Encoding: chunked\r\n",
                    "5;name=\"abc\n", 200, kUnread},
        FramingCase{"LastChunkExtensionQuoteOpen", kPost + "Transfer-Encoding: chunked\r\n",
                    "0;name=\"abc\r\n\r\n", 200, kUnread},
        FramingCase{"TrailerWithBareLineFeed", kPost + "Transfer-Encoding: chunked\r\n",
                    "0\r\nX: 1\n\r\n", 200, kUnread},
        FramingCase{"FoldedTransferEncoding",
                    kPost + "Content-Length: 5\r\nX-Pad: a\r\n Transfer-Encoding: chunked\r\n",
                    "hello", 400, "400 Bad Request: obsolete line folding"},
        FramingCase{"FoldedFirstField", "POST /maintenance HTTP/1.1\r\n Host: example.test\r\n", "",
                    400, "400 Bad Request: obsolete line folding"},
        FramingCase{"BareCarriageReturnInValue",
                    kPost + "Content-Length: 5\r\nX-Pad: a\rContent-Length: 47\r\n", "hello", 400,
                    "400 Bad Request: bad line ending"},
        FramingCase{"BareCarriageReturnInRequestLine",
                    "POST /maintenance\rHTTP/1.1\r\nHost: example.test\r\n", "", 400,
                    "400 Bad Request: bad target"},
        FramingCase{"NulInValue", kPost + std::string("X-Pad: a\0b\r\n", 12), "", 400,
                    "400 Bad Request: bad value"},
        FramingCase{"ChunkedOverHttp10",
                    "POST /maintenance HTTP/1.0\r\nConnection: keep-alive\r\n"
                    "Transfer-Encoding: chunked\r\n",
                    "0\r\n\r\n", 400, "400 Bad Request: unsupported transfer encoding"},
        FramingCase{"OversizedRequestLine",
                    "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\nHost: example.test\r\n", "",
                    431, "431 Request Header Fields Too Large"},
        FramingCase{"OversizedField",
                    kPost + "Content-Length: 5\r\nX-Pad: " + std::string(70000, 'a') + "\r\n",
                    "hello", 431, "431 Request Header Fields Too Large"}),
    [](const ::testing::TestParamInfo<FramingCase>& p) { return p.param.name; });

// A complete request and its expected outcome. Unlike FramingCase, nothing is added to the request
// before it is sent.
struct PathCase {
  std::string name;
  std::string request;
  int status;
  std::string expected;  // the body, or the Location of a redirect

  friend void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }
};

class HostilePaths : public Paths, public ::testing::WithParamInterface<PathCase> {};

TEST_P(HostilePaths, StayInsideTheAssetsFolder) {
  const PathCase& c = GetParam();
  ASSERT_NE(server_, nullptr);
  // A new connection per case keeps the cases independent. A redirect is not followed: its target
  // is compared as text.
  Response response = Exchange(server_->port(), c.request);
  EXPECT_EQ(response.status, c.status);
  // The choice follows the status received, not the one expected, so an unexpected redirect shows
  // its Location in the failure message. The body of a redirect is not compared.
  EXPECT_EQ(response.status == 301 ? response.Header("Location") : response.body, c.expected);
  EXPECT_EQ(server_->WaitExit(0ms), -1);
}

// The assets folder has no example.test folder, so these requests are answered from the standard
// folder.
std::string GetPath(std::string_view target) { return Get(target, "example.test"); }

// Longer than the 255 bytes that usual Linux file systems allow in one name, so opening a file by
// this name fails with an error other than "not found". The table expects 500 for it as a static
// file, and the standard index as a page or host.
const std::string kLong(5000, 'a');

// Escapes are decoded before the path is cleaned: "/src/..%2f..%2fsecret.html" becomes
// "/src/../../secret.html" and then "/secret.html", a path inside the site. A backslash is an
// ordinary character on Linux, so those names are not cleaned but refused or not found. The linked
// host would give "real index" if the link were followed; the standard page shows that it was not.
INSTANTIATE_TEST_SUITE_P(
    Table, HostilePaths,
    ::testing::Values(
        // The router cleans every path before the handler sees it.
        PathCase{"DotDot", GetPath("/../secret.html"), 301, "/secret.html"},
        PathCase{"DotDotInStatic", GetPath("/src/../../secret.html"), 301, "/secret.html"},
        PathCase{"EscapedDotDot", GetPath("/%2e%2e/secret.html"), 301, "/secret.html"},
        PathCase{"EscapedSlashAndDotDot", GetPath("/src/..%2f..%2fsecret.html"), 301,
                 "/secret.html"},
        PathCase{"EscapedSlashStaysInside", GetPath("/src/sub%2fstyle.css"), 200, "sub css\n"},
        PathCase{"NulInStaticName", GetPath("/src/style.css%00.png"), 500,
                 "500 Internal Server Error\n"},
        PathCase{"NulInPage", GetPath("/maintenance%00"), 200, "standard index\n"},
        PathCase{"BackslashDotDotPage", GetPath("/x\\..\\..\\secret.html"), 400,
                 "invalid URL path\n"},
        PathCase{"BackslashDotDotStatic", GetPath("/src/..\\..\\secret.html"), 404,
                 "404 page not found\n"},
        PathCase{"EscapedBackslashStatic", GetPath("/src/%5c..%5c..%5csecret.html"), 404,
                 "404 page not found\n"},
        PathCase{"LongPageSegment", GetPath("/" + kLong), 200, "standard index\n"},
        PathCase{"LongStaticName", GetPath("/src/" + kLong + ".css"), 500,
                 "500 Internal Server Error\n"},
        // Host values are folder names compared with a listing, never paths.
        PathCase{"HostDotDot", Get("/", ".."), 200, "standard index\n"},
        PathCase{"HostDot", Get("/", "."), 200, "standard index\n"},
        PathCase{"HostEscapedDotDot", Get("/", "%2e%2e"), 200, "standard index\n"},
        PathCase{"HostDotDotStatic", Get("/src/style.css", ".."), 200, "standard css\n"},
        PathCase{"HostWithSlash", Get("/", "../x"), 400,
                 "400 Bad Request: malformed Host header\n"},
        PathCase{"HostWithInnerSlash", Get("/", "a/b"), 400,
                 "400 Bad Request: malformed Host header\n"},
        PathCase{"HostWithBackslash", Get("/", "..\\x"), 400,
                 "400 Bad Request: malformed Host header\n"},
        PathCase{"HostLong", Get("/", kLong), 200, "standard index\n"},
        PathCase{"AbsoluteTargetHostDotDot", "GET http://../ HTTP/1.1\r\nHost: x\r\n\r\n", 200,
                 "standard index\n"},
        PathCase{"HostFolder", Get("/", "real.example"), 200, "real index\n"},
        // Links that lead out of the assets folder: tests/e2e/sandbox_test.cc.
        PathCase{"LinkedHostFolder", Get("/", "linked.example"), 200, "standard index\n"}),
    [](const ::testing::TestParamInfo<PathCase>& p) { return p.param.name; });

// Given to the server and sent with each upload, so that a refusal comes from the target and not
// from a missing authorization.
constexpr std::string_view kToken = "hostile-token";
constexpr std::string_view kBadHost =
    "Error: invalid request.The host name is not valid. Please insert a valid domain name or "
    "'standard'.";
// Also the reply to "/a%2fb/index": decoded, it reads as host "a" and page "b", and the page is
// what fails.
constexpr std::string_view kBadPage =
    "Error: invalid request.The page name is not valid. Please insert a valid page name included "
    "in 404, 500, 502, maintenance or 'index'.";
// Concerns the third part of the target, after a valid host and page, as in
// "/standard/index/..\\x".
constexpr std::string_view kBadLanguage =
    "Error: invalid request.The language is not valid. Please insert a valid two letter code or "
    "leave it empty.";

// Upload targets are cleaned by the router and then must name a valid host,
// page and language: none of them writes anything, inside or outside.
TEST_F(Paths, UploadTargetsStayInsideTheAssetsFolder) {
  AssetsTree& root = *root_;
  // The suite's shared server runs without "-u", so uploads need a second one. It serves the same
  // folder and is stopped when this test ends.
  auto updater =
      Server::Start((root.path() / "assets").string(), {"-u", "-t", std::string(kToken)});
  ASSERT_NE(updater, nullptr);
  // Taken from the root and not from the assets folder, so that a file created beside the assets
  // would show up too. Names are compared, not contents.
  const std::vector<std::string> before = ListTree(root.path());
  struct Case {
    std::string target;
    int status;
    std::string expected;  // the body, or the Location of a redirect
  };
  // The 301 cases contain a "." or ".." segment once decoded, and are redirected before an upload
  // is considered, even when the cleaned target would be valid, as with "/./standard/index". A
  // name such as "..x" merely starts with dots: cleaning leaves it alone and the host check
  // refuses it.
  const std::vector<Case> cases = {
      {"/../x/index", 301, "/x/index"},
      {"/%2e%2e/index", 301, "/index"},
      {"/..%2fx/index", 301, "/x/index"},
      {"/standard/index/%2e%2e", 301, "/standard"},
      {"/./standard/index", 301, "/standard/index"},
      {"/.hidden/index", 400, std::string(kBadHost)},
      {"/..x/index", 400, std::string(kBadHost)},
      {"/x\\..\\..\\y/index", 400, std::string(kBadHost)},
      {"/standard%00/index", 400, std::string(kBadHost)},
      {"/" + kLong + "/index", 400, std::string(kBadHost)},
      {"/a%2fb/index", 400, std::string(kBadPage)},
      {"/standard/..\\..\\index", 400, std::string(kBadPage)},
      {"/standard/index%00", 400, std::string(kBadPage)},
      {"/standard/index/..\\x", 400, std::string(kBadLanguage)},
  };
  for (const Case& c : cases) {
    // Content and token are the same for all cases, which leaves the target as the one thing that
    // varies.
    Response response = Exchange(updater->port(), UploadRequest(c.target, kToken, "<html>x"));
    EXPECT_EQ(response.status, c.status) << c.target;
    EXPECT_EQ(response.status == 301 ? response.Header("Location") : response.body, c.expected)
        << c.target;
  }
  // Compared once after the whole table, so a difference does not tell which target caused it; the
  // per-case checks above narrow that down.
  EXPECT_EQ(ListTree(root.path()), before);
}

}  // namespace
}  // namespace e2e
