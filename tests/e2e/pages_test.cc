// Page serving against the real program: which page, from which folder,
// and the replies around it.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// Sends HTTP requests to a server process started on a tree of small files and checks the status,
// headers and body that come back. The Pages fixture holds one tree and one server for a whole
// suite, so its tests send requests and leave the files alone, while PageChoice reuses it to run a
// table of cases. Tests that rewrite, remove or redate files build a tree and a server of their
// own. Bodies such as "shop index" name their folder and page, so the reply itself tells which
// file was chosen.
constexpr std::string_view kNoPage =
    "Error: no page to serve for this request. Please check that the page exists in the host "
    "folder or in the standard folder.";

class Pages : public ::testing::Test {
 protected:
  // Runs once for the tests of Pages and once more for those of PageChoice, as googletest sets up
  // each suite separately. Both pointers are assigned anew each time, so the ones deleted by an
  // earlier teardown are not used again.
  static void SetUpTestSuite() {
    assets_ = new AssetsTree();
    // The plain standard pages that the tests expect, such as "standard index", are not in this
    // list: they come with the default AssetsTree. only-it.example has a translated index but no
    // index.html, which the static file cases depend on.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"standard/index.de.html", "standard index de\n"},
        {"standard/maintenance.it.html", "standard maintenance it\n"},
        {"standard/src/style.css", "standard css\n"},
        {"standard/src/img/index.html", "standard img index\n"},
        {"standard/src/noindex/logo.svg", "<svg/>"},
        {"shop.example/index.html", "shop index\n"},
        {"shop.example/index.it.html", "shop index it\n"},
        {"shop.example/404.html", "shop 404\n"},
        {"shop.example/src/style.css", "shop css\n"},
        {"only-it.example/index.it.html", "only-it index it\n"},
        {"only-it.example/src/style.css", "only-it css\n"},
        {"shop.example:8000/index.html", "port index\n"},
    };
    for (const auto& [path, content] : files) assets_->Write(path, content);
    // The static pointer takes over ownership until TearDownTestSuite. It is null if the start
    // gave no server, which PageChoice checks before it asks for the port.
    server_ = Server::Start(assets_->str()).release();
  }
  // The server goes first, so that the folder it serves outlives it.
  static void TearDownTestSuite() {
    delete server_;
    delete assets_;
  }
  static int port() { return server_->port(); }

  static AssetsTree* assets_;
  static Server* server_;
};
AssetsTree* Pages::assets_ = nullptr;
Server* Pages::server_ = nullptr;

struct PageCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  std::string name;
  std::string target;
  std::string host;
  std::string language;  // Accept-Language, none when empty
  int status;
  std::string body;

  // Found by googletest through the argument's type; without it a failing case would be shown as a
  // dump of the struct's bytes.
  friend void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }
};

// Pages already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class PageChoice : public Pages, public ::testing::WithParamInterface<PageCase> {};

TEST_P(PageChoice, SendsThePageOfPathHostAndLanguage) {
  const PageCase& c = GetParam();
  ASSERT_NE(server_, nullptr);
  // An empty language sends no Accept-Language line at all, rather than one with an empty value.
  // Extra headers are whole lines, each with its own line end.
  std::string extra = c.language.empty() ? "" : "Accept-Language: " + c.language + "\r\n";
  Response response = Exchange(port(), Get(c.target, c.host, extra));
  EXPECT_EQ(response.status, c.status);
  EXPECT_EQ(response.body, c.body);
}

// Language: "it-IT,it;q=0.9" selects "it" by the part before the dash, but "it,en;q=0.8" has no
// dash and is not a bare code, so index.html is expected. Page: /500 on shop.example falls back to
// the standard folder, as the shop has none. Static files follow the folder whose index would be
// chosen: only-it.example serves its own style.css for "it", but for "fr" it has no index to offer
// and the standard style.css is sent, although its own exists.
INSTANTIATE_TEST_SUITE_P(
    Table, PageChoice,
    ::testing::Values(
        PageCase{"RegionalLanguage", "/", "shop.example", "it-IT,it;q=0.9", 200, "shop index it\n"},
        PageCase{"BareLanguage", "/", "shop.example", "it", 200, "shop index it\n"},
        PageCase{"ListWithoutDashIsNoLanguage", "/", "shop.example", "it,en;q=0.8", 200,
                 "shop index\n"},
        PageCase{"UpperCaseIsNoLanguage", "/", "shop.example", "EN-us", 200, "shop index\n"},
        PageCase{"NoLanguage", "/", "shop.example", "", 200, "shop index\n"},
        PageCase{"HostErrorPage", "/404", "shop.example", "", 200, "shop 404\n"},
        PageCase{"StandardErrorPage", "/500", "shop.example", "it", 200, "standard 500\n"},
        PageCase{"StandardTranslation", "/maintenance", "shop.example", "it", 200,
                 "standard maintenance it\n"},
        PageCase{"UnknownHost", "/maintenance", "other.example", "", 200, "standard maintenance\n"},
        PageCase{"Page502", "/502", "other.example", "", 200, "standard 502\n"},
        PageCase{"TrailingSlashIsIndex", "/404/", "shop.example", "", 200, "shop index\n"},
        PageCase{"FileNameIsIndex", "/404.html", "shop.example", "", 200, "shop index\n"},
        PageCase{"CaseMatters", "/Maintenance", "other.example", "", 200, "standard index\n"},
        PageCase{"IndexByName", "/index", "other.example", "", 200, "standard index\n"},
        PageCase{"AnyOtherPath", "/anything/else", "other.example", "de", 200,
                 "standard index de\n"},
        PageCase{"HostCaseMatters", "/", "SHOP.example", "", 200, "standard index\n"},
        PageCase{"HostWithPort", "/", "shop.example:8000", "", 200, "port index\n"},
        PageCase{"PortNotStripped", "/404", "shop.example:9000", "", 200, "standard 404\n"},
        PageCase{"StandardAsHost", "/", "standard", "de", 200, "standard index de\n"},
        PageCase{"DotHost", "/", ".", "", 200, "standard index\n"},
        PageCase{"HostStatic", "/src/style.css", "shop.example", "", 200, "shop css\n"},
        PageCase{"TranslatedIndexServesStatic", "/src/style.css", "only-it.example", "it", 200,
                 "only-it css\n"},
        PageCase{"NoIndexForLanguageFallsBack", "/src/style.css", "only-it.example", "fr", 200,
                 "standard css\n"},
        PageCase{"SrcWithoutSlashIsAPage", "/src", "shop.example", "", 200, "shop index\n"},
        PageCase{"SrcFolderWithoutIndex", "/src/", "shop.example", "", 404, "404 page not found\n"},
        PageCase{"StaticDirectoryIndex", "/src/img/", "other.example", "", 200,
                 "standard img index\n"},
        PageCase{"StaticDirectoryWithoutIndex", "/src/noindex/", "other.example", "", 404,
                 "404 page not found\n"},
        PageCase{"StaticDirectoryWithoutIndexNoSlash", "/src/noindex", "other.example", "", 404,
                 "404 page not found\n"},
        PageCase{"MissingStatic", "/src/nothing.css", "shop.example", "", 404,
                 "404 page not found\n"},
        PageCase{"BackslashDotDot", "/a\\..\\b", "shop.example", "", 400, "invalid URL path\n"}),
    [](const ::testing::TestParamInfo<PageCase>& p) { return p.param.name; });

TEST_F(Pages, RedirectsToCanonicalForms) {
  struct Case {
    std::string target;
    std::string location;
  };
  // Relative locations resolve against the requested path: "./" for /x/index.html leads to /x/,
  // and "../style.css" for /src/style.css/ leads to /src/style.css. Paths with dot segments or
  // doubled slashes get the cleaned absolute path instead. The query has to survive the redirect.
  const std::vector<Case> cases = {
      {"/index.html", "./"},         {"/x/index.html", "./"},
      {"/index.html?a=1", "./?a=1"}, {"/src/index.html", "./"},
      {"/src/img", "img/"},          {"/src/style.css/", "../style.css"},
      {"/a/../404", "/404"},         {"/src//style.css", "/src/style.css"},
  };
  for (const Case& c : cases) {
    Response response = Exchange(port(), Get(c.target, "other.example"));
    EXPECT_EQ(response.status, 301) << c.target;
    EXPECT_EQ(response.Header("Location"), c.location) << c.target;
  }
}

TEST_F(Pages, PageRepliesCarryFileHeaders) {
  Response response = Exchange(port(), Get("/", "shop.example"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.Header("Content-Type"), "text/html; charset=utf-8");
  // "shop index" is 10 bytes, and the newline makes 11.
  EXPECT_EQ(response.Header("Content-Length"), "11");
  EXPECT_EQ(response.Header("Accept-Ranges"), "bytes");
  EXPECT_FALSE(response.Header("Last-Modified").empty());
  EXPECT_FALSE(response.Header("Date").empty());

  Response css = Exchange(port(), Get("/src/style.css", "shop.example"));
  EXPECT_EQ(css.Header("Content-Type"), "text/css; charset=utf-8");

  // The server's own date is sent back unchanged, so this also checks that an equal date counts as
  // not modified.
  std::string last_modified = response.Header("Last-Modified");
  Response cached =
      Exchange(port(), Get("/", "shop.example", "If-Modified-Since: " + last_modified + "\r\n"));
  EXPECT_EQ(cached.status, 304);
  EXPECT_EQ(cached.body, "");

  // Both ends of a range are included, so 0-3 is four bytes.
  Response part = Exchange(port(), Get("/", "shop.example", "Range: bytes=0-3\r\n"));
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.Header("Content-Range"), "bytes 0-3/11");
  EXPECT_EQ(part.body, "shop");

  // A HEAD reply announces the 11 bytes of the page but sends none of them. The final true is
  // passed in this file only with HEAD requests.
  Response head = Exchange(port(), "HEAD / HTTP/1.1\r\nHost: shop.example\r\n\r\n", true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "11");
  EXPECT_EQ(head.body, "");
}

TEST_F(Pages, JsonClientsGetAnEmptyNotFound) {
  // The loop variable is a std::string rather than a pointer so that the + below can join it to
  // the literal.
  for (const std::string method : {"GET", "POST", "DELETE"}) {
    Response response =
        Exchange(port(), method +
                             " /maintenance HTTP/1.1\r\nHost: shop.example\r\nAccept: "
                             "application/json\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(response.status, 404) << method;
    EXPECT_EQ(response.Header("Content-Type"), "application/json") << method;
    EXPECT_EQ(response.body, "{}") << method;
  }
  // Naming text/html beside JSON is enough to get the page again; the empty object is for requests
  // that accept JSON alone.
  Response page =
      Exchange(port(), Get("/", "shop.example", "Accept: application/json, text/html\r\n"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "shop index\n");
}

TEST_F(Pages, PostOutsideUpdateModeGetsThePage) {
  // The suite's server is started without extra arguments, so the three bytes of the body are not
  // stored and the path picks a page as it would for GET.
  Response response = Exchange(
      port(), "POST /maintenance HTTP/1.1\r\nHost: shop.example\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "standard maintenance\n");
}

TEST_F(Pages, RequestWithoutHostUsesTheStandardFolder) {
  // HTTP/1.0 is used because HTTP/1.1 requires a Host header.
  Response response = Exchange(port(), "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "standard index\n");
}

TEST(PagesOnDisk, ChangesAreSeenByTheNextRequest) {
  AssetsTree assets;
  auto server = Server::Start(assets.str());
  ASSERT_NE(server, nullptr);
  // Makes a new exchange at every call, so each expectation below sees the folder as the step
  // before it left it.
  auto body = [&] { return Exchange(server->port(), Get("/", "new.example")).body; };
  EXPECT_EQ(body(), "standard index\n");
  assets.Write("new.example/index.html", "new index\n");
  EXPECT_EQ(body(), "new index\n");
  assets.Write("new.example/index.html", "replaced\n");
  EXPECT_EQ(body(), "replaced\n");
  assets.Remove("new.example/index.html");
  EXPECT_EQ(body(), "standard index\n");

  // With no page anywhere: the fixed text, sniffed as plain text.
  assets.Remove("standard/index.html");
  Response response = Exchange(server->port(), Get("/", "new.example"));
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, kNoPage);
  // The two literals of kNoPage are 88 and 33 bytes long. A change of wording must also change
  // this number and the Content-Length below.
  EXPECT_EQ(response.body.size(), 121u);
  EXPECT_EQ(response.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(response.Header("Content-Length"), "121");
}

TEST(PagesOnDisk, ExitsWhenTheAssetsFolderIsGone) {
  AssetsTree assets;
  auto server = Server::Start(assets.str());
  ASSERT_NE(server, nullptr);
  // Removed only after the start, so that the failure comes from serving a request and not from
  // starting up.
  std::filesystem::remove_all(assets.path());
  Connection connection(server->port());
  connection.Send(Get("/", "shop.example"));
  // The bytes read are dropped, since no reply is promised here; the exit status and the log line
  // are what count.
  connection.ReadAll(5s);
  EXPECT_EQ(server->WaitExit(), 1);
  // MatchesRegex has to match all of the error output, so nothing may come before the timestamp or
  // after the final newline.
  EXPECT_THAT(server->Stderr(),
              ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                      "open .*: no such file or directory\n"));
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

TEST(FileReplies, RangesAndConditionalsOverTheWire) {
  AssetsTree assets;
  // Each digit equals its own offset, so an expected range can be read off directly: 2-4 is "234".
  assets.Write("shop.example/index.html", "0123456789");
  assets.Write("empty.example/index.html", "");
  auto server = Server::Start(assets.str());
  ASSERT_NE(server, nullptr);
  auto get = [&](std::string_view host, std::string_view headers) {
    return Exchange(server->port(), Get("/", host, headers));
  };

  Response one = get("shop.example", "Range: bytes=2-4\r\n");
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.Header("Content-Range"), "bytes 2-4/10");
  EXPECT_EQ(one.body, "234");

  // A range without a start counts from the end: the last 3 of 10 bytes are offsets 7 to 9.
  Response suffix = get("shop.example", "Range: bytes=-3\r\n");
  EXPECT_EQ(suffix.status, 206);
  EXPECT_EQ(suffix.body, "789");

  // The second pair asks for 5 + 5 = 10 bytes, as many as the page holds, and is still answered in
  // parts.
  for (std::string_view ranges : {"bytes=0-1,5-6", "bytes=0-4,2-6"}) {  // apart, overlapping
    Response several = get("shop.example", "Range: " + std::string(ranges) + "\r\n");
    EXPECT_EQ(several.status, 206) << ranges;
    std::string type = several.Header("Content-Type");
    // With position 0, rfind tests only the start of the string. The check is fatal because the
    // next line takes the boundary from after the "=" of this prefix.
    ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
    std::string boundary = type.substr(type.find('=') + 1);
    EXPECT_NE(several.body.find("--" + boundary + "\r\n"), std::string::npos);
    EXPECT_NE(several.body.find("Content-Range: bytes 0-"), std::string::npos);
    EXPECT_NE(several.body.find("--" + boundary + "--"), std::string::npos);
    // The length covers the delimiters and the part headers too, not only the bytes of the ranges.
    EXPECT_EQ(several.Header("Content-Length"), std::to_string(several.body.size()));
  }

  Response malformed = get("shop.example", "Range: bytes=x-y\r\n");
  EXPECT_EQ(malformed.status, 416);
  EXPECT_EQ(malformed.body, "invalid range\n");

  // The range is well formed but starts past the end, so the reply gives the real size, 10, for
  // the client to try again.
  Response beyond = get("shop.example", "Range: bytes=20-30\r\n");
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.Header("Content-Range"), "bytes */10");
  EXPECT_EQ(beyond.body, "invalid range: failed to overlap\n");
  EXPECT_EQ(beyond.Header("Content-Type"), "text/plain; charset=utf-8");

  // No range can overlap a page of zero bytes, yet the reply is a plain 200 and not a 416.
  Response empty = get("empty.example", "Range: bytes=0-4\r\n");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");

  Response whole = get("shop.example", "");
  std::string last_modified = whole.Header("Last-Modified");
  ASSERT_FALSE(last_modified.empty());
  EXPECT_EQ(get("shop.example", "If-Modified-Since: " + last_modified + "\r\n").status, 304);
  // The page was written long after 1970, so the condition fails and the request is refused with
  // 412.
  EXPECT_EQ(get("shop.example", "If-Unmodified-Since: Thu, 01 Jan 1970 00:00:01 GMT\r\n").status,
            412);
  // The star matches whatever exists, which for GET means not modified.
  EXPECT_EQ(get("shop.example", "If-None-Match: *\r\n").status, 304);
  EXPECT_EQ(get("shop.example", "If-Match: \"abc\"\r\n").status, 412);
  // If-Range no longer matches the page, so the range is ignored and the whole page is sent;
  // joining two bytes of a new page to an old copy would corrupt it.
  Response stale_if_range =
      get("shop.example", "Range: bytes=0-1\r\nIf-Range: Thu, 01 Jan 1970 00:00:01 GMT\r\n");
  EXPECT_EQ(stale_if_range.status, 200);
  EXPECT_EQ(stale_if_range.body, "0123456789");

  Response head = Exchange(
      server->port(), "HEAD / HTTP/1.1\r\nHost: shop.example\r\nRange: bytes=0-1\r\n\r\n", true);
  // Range has a meaning only for GET, so HEAD reports the full page: 200 and 10, not 206 and 2.
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "10");
}

// A page dated ahead of the clock (2100) is sent as modified at the reply's
// own Date. A client that sends that date back is sent the page again once
// it is rewritten, dated 2100 again, and so is one that kept the 2100 date.
TEST(FileReplies, PageDatedAheadOfTheClock) {
  constexpr std::string_view k2100 = "Fri, 01 Jan 2100 00:00:00 GMT";
  AssetsTree assets;
  const auto write_dated_2100 = [&](std::string_view content) {
    const std::filesystem::path page = assets.Write("shop.example/index.html", content);
    // Access time, then modification time; 4102444800 seconds after 1970 is the date in k2100.
    // Writing sets the time to now, so it has to be set again after each write.
    const timespec times[2] = {{4102444800, 0}, {4102444800, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, page.c_str(), times, 0), 0);
  };
  write_dated_2100("first\n");
  auto server = Server::Start(assets.str());
  ASSERT_NE(server, nullptr);
  auto get = [&](const std::string& headers) {
    return Exchange(server->port(), Get("/", "shop.example", headers));
  };

  Response first = get("");
  EXPECT_EQ(first.body, "first\n");
  const std::string kept = first.Header("Last-Modified");
  EXPECT_EQ(kept, first.Header("Date"));
  EXPECT_NE(kept, k2100);

  // A rewrite within the second that the page was sent in would look
  // unmodified to a date of whole seconds: it comes once the clock moved on.
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (get("").Header("Date") == kept && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  write_dated_2100("second\n");
  // The rewritten page is again dated by the reply's clock, now at least a second past the kept
  // date, so it counts as modified.
  Response rewritten = get("If-Modified-Since: " + kept + "\r\n");
  EXPECT_EQ(rewritten.status, 200);
  EXPECT_EQ(rewritten.body, "second\n");
  EXPECT_EQ(rewritten.Header("Last-Modified"), rewritten.Header("Date"));

  // The file's time equals the date sent, so comparing those two alone would give 304.
  Response file_date = get("If-Modified-Since: " + std::string(k2100) + "\r\n");
  EXPECT_EQ(file_date.status, 200);
  EXPECT_EQ(file_date.body, "second\n");
}

}  // namespace
}  // namespace e2e
