/*
 * Sends raw request bytes through the error backend's handler and compares whole replies, headers
 * included, with text built by small helpers. A fixture writes the assets tree with fixed file
 * times, and a table pairs requests with the replies they must get. The table runs once on files
 * just written, then twice more after a wait for the thread to keep them in memory, so that a
 * reply built in full and one sent with a kept head are held to the same bytes. A last test calls
 * the pure decision functions directly, with no tree.
 */
#include "maintenance/error_backend.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/assets_tree.h"
#include "tests/support/kept_file.h"
#include "web/testing/serve_bytes.h"
#include "web/testing/server_test_fixture.h"

// The error backend's decisions, as the bytes of their replies: the code's
// page and status, the format, the /src/ resources, the requests without a
// code, by host and language, served in process over a small assets tree.
namespace maintenance {
namespace {

// staticFile spells out this same moment as its Last-Modified, so the two must change together.
constexpr time_t kFileTime = 1704164645;  // Tue, 02 Jan 2024 03:04:05 GMT

// The handler is made anew by each serve call, so what carries over from one request to the next
// is the tree on disk and whatever the thread keeps of it.
class ErrorBackendTable : public ::testing::Test {
 protected:
  // The page bodies name their folder and page, so a reply shows which file the lookup chose. For
  // shop.example a 503 gives "shop maintenance.de" in German, "standard maintenance.it" in Italian
  // and "standard maintenance" with no language asked for.
  void SetUp() override {
    for (const char* page : {"index", "404", "500", "502", "maintenance"}) {
      write(std::string("standard/") + page + ".html", std::string("standard ") + page);
    }
    write("standard/maintenance.it.html", "standard maintenance.it");
    write("standard/src/style.css", "body{}");
    // A folder inside src: asked for as /src/img, without the final slash, it makes the static
    // server redirect, which the handler replaces with the 404 page.
    write("standard/src/img/index.html", "img index");
    write("shop.example/index.html", "shop index");
    write("shop.example/maintenance.de.html", "shop maintenance.de");
    // With a src of its own, this host is not served from the standard one: /src/style.css gets
    // the static server's 404 here, but the file for other.example.
    write("shop.example/src/shop.css", "shop{}");
    // Lies directly in the assets folder, two levels above standard/src, where
    // /src/../../secret.html would lead if its dots were followed. Cleaned, that path is
    // /secret.html, no longer under /src/.
    write("secret.html", "outside");
  }

  // A failed ASSERT returns from this function alone: SetUp goes on with the next file, and the
  // test is still marked as failed.
  void write(const std::string& relative, std::string_view content) {
    const std::filesystem::path path = tree_.Write(relative, content);
    // Access time first, then modification time. They are set after the content, since writing
    // would move the modification time again.
    const timespec times[2] = {{kFileTime, 0}, {kFileTime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    written_.push_back(path.string());
  }

  // Waits until this thread keeps every file written in memory, as it does
  // a few seconds after their last change; false past the deadline.
  bool keptInMemory() {
    // Must run on the thread that later calls serve, since files are kept per thread. The first
    // file that yields no handle ends the check.
    for (const std::string& path : written_) {
      if (test_support::KeptHandle(path) == nullptr) return false;
    }
    return true;
  }

  // The reply to `request`, its Date blanked.
  std::string serve(std::string_view request, int retry_after = 120) {
    // ErrorBackend reads only the two folder names and RetryAfterSeconds; the other fields just
    // complete the struct.
    web::Handler handler = ErrorBackend(Config{
        .AssetsFolderPath = tree_.str(),
        .StandardFolderName = "standard",
        .ErrorPageNames = {"404", "500", "502", "maintenance"},
        .IsOnUpdateMode = false,
        .Token = "",
        .RetryAfterSeconds = retry_after,
    });
    return web::server_test::StripDate(web::internal::ServeBytes(request, handler, {}));
  }

  test_support::AssetsTree tree_;
  std::vector<std::string> written_;
};

// A request as a proxy's error path sends it: the path rewritten to "/",
// `fields` ("Name: value\r\n" each) added.
std::string proxied(std::string_view fields, std::string_view host = "shop.example",
                    std::string_view method = "GET") {
  // Each of `fields` must bring its own line end, because the Connection header follows directly.
  // The path "/" is not under /src/, so a request without X-Original-URI gets a page or JSON.
  return std::string(method) + " / HTTP/1.1\r\nHost: " + std::string(host) + "\r\n" +
         std::string(fields) + "Connection: close\r\n\r\n";
}

// An error reply of a page.
std::string errorPage(std::string_view status, std::string_view body, bool retry = false,
                      bool head_only = false) {
  // The headers stand in the order in which sendError sets them. Retry-After is serve's default of
  // 120, so this does not fit a call with another value. Content-Length counts the body even with
  // `head_only`: a HEAD for "standard maintenance" says 20 and sends nothing after the head.
  return "HTTP/1.1 " + std::string(status) + "\r\nCache-Control: no-store\r\n" +
         (retry ? "Retry-After: 120\r\n" : "") +
         "Content-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nDate: *\r\nConnection: close\r\n\r\n" +
         (head_only ? "" : std::string(body));
}

// `body` is the complete JSON text, compared byte for byte, so it must have no spaces between its
// members.
std::string json(std::string_view status, std::string_view body, bool retry = false) {
  return "HTTP/1.1 " + std::string(status) + "\r\nCache-Control: no-store\r\n" +
         (retry ? "Retry-After: 120\r\n" : "") +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nDate: *\r\nConnection: close\r\n\r\n" + std::string(body);
}

// The status is 200 whatever X-Code said, and there is no Cache-Control or Retry-After: the static
// server writes this reply, not sendError.
std::string staticFile(std::string_view type, std::string_view body) {
  return "HTTP/1.1 200 OK\r\nLast-Modified: Tue, 02 Jan 2024 03:04:05 GMT\r\n"
         "Accept-Ranges: bytes\r\nContent-Type: " +
         std::string(type) + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nDate: *\r\nConnection: close\r\n\r\n" + std::string(body);
}

TEST_F(ErrorBackendTable, AnswersEachKindOfRequest) {
  struct Case {
    std::string_view what;
    std::string request;
    std::string reply;
  };
  const std::string unavailable = R"({"code":503,"message":"Service Unavailable"})";
  const std::string not_found_page = errorPage("404 Not Found", "standard 404");
  const std::vector<Case> cases = {
      // The code: its status, and the host's page for it in the visitor's language.
      {"503: the host's translation", proxied("X-Code: 503\r\nAccept-Language: de\r\n"),
       errorPage("503 Service Unavailable", "shop maintenance.de", true)},
      {"503: the standard translation", proxied("X-Code: 503\r\nAccept-Language: it-IT\r\n"),
       errorPage("503 Service Unavailable", "standard maintenance.it", true)},
      {"502", proxied("X-Code: 502\r\n"), errorPage("502 Bad Gateway", "standard 502")},
      {"504: the 502 page", proxied("X-Code: 504\r\n"),
       errorPage("504 Gateway Timeout", "standard 502")},
      {"500", proxied("X-Code: 500\r\n"), errorPage("500 Internal Server Error", "standard 500")},
      {"another 5xx: the 500 page", proxied("X-Code: 501\r\n"),
       errorPage("501 Not Implemented", "standard 500")},
      {"404", proxied("X-Code: 404\r\n"), not_found_page},
      {"another 4xx: the 404 page", proxied("X-Code: 429\r\n"),
       errorPage("429 Too Many Requests", "standard 404")},
      {"a code out of range", proxied("X-Code: 200\r\n"), not_found_page},
      {"a code of four digits", proxied("X-Code: 5030\r\n"), not_found_page},
      {"a code that is no number", proxied("X-Code: 5x3\r\n"), not_found_page},
      {"an empty code", proxied("X-Code: \r\n"), not_found_page},
      // The format.
      {"X-Format asks for JSON", proxied("X-Code: 503\r\nX-Format: application/json\r\n"),
       json("503 Service Unavailable", unavailable, true)},
      {"X-Format before Accept",
       proxied("X-Code: 503\r\nX-Format: text/html\r\nAccept: application/json\r\n"),
       errorPage("503 Service Unavailable", "standard maintenance", true)},
      {"JSON preferred by q-value",
       proxied("X-Code: 502\r\nAccept: text/html;q=0.9, application/json\r\n"),
       json("502 Bad Gateway", R"({"code":502,"message":"Bad Gateway"})")},
      {"a tie: HTML", proxied("X-Code: 502\r\nAccept: application/json, text/html\r\n"),
       errorPage("502 Bad Gateway", "standard 502")},
      {"JSON against text/*",
       proxied("X-Code: 404\r\nAccept: text/*;q=0.5, application/json;q=0.8\r\n"),
       json("404 Not Found", R"({"code":404,"message":"Not Found"})")},
      {"*/* counts for HTML", proxied("X-Code: 404\r\nAccept: application/json;q=0.5, */*\r\n"),
       not_found_page},
      {"a malformed q-value: HTML", proxied("X-Code: 404\r\nAccept: application/json;q=2\r\n"),
       not_found_page},
      // The page's resources, by the static server, from the host's src or the standard one.
      {"a style sheet of the standard src",
       proxied("X-Code: 503\r\nX-Original-URI: /src/style.css?v=1\r\n", "other.example"),
       staticFile("text/css; charset=utf-8", "body{}")},
      {"a style sheet of the host's src",
       proxied("X-Code: 502\r\nX-Original-URI: /src/shop.css\r\n"),
       staticFile("text/css; charset=utf-8", "shop{}")},
      {"a resource the src lacks: the static server's 404",
       proxied("X-Code: 503\r\nX-Original-URI: /src/style.css\r\n"),
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nContent-Length: 19\r\nDate: *\r\n"
       "Connection: close\r\n\r\n404 page not found\n"},
      {"where the static server would redirect: the 404 page",
       proxied("X-Code: 503\r\nX-Original-URI: /src/img\r\n", "other.example"), not_found_page},
      {"a path out of src is no resource",
       proxied("X-Code: 503\r\nX-Original-URI: /src/../../secret.html\r\n", "other.example"),
       errorPage("503 Service Unavailable", "standard maintenance", true)},
      {"an escaped prefix is no resource",
       proxied("X-Code: 503\r\nX-Original-URI: /%73rc/style.css\r\n", "other.example"),
       errorPage("503 Service Unavailable", "standard maintenance", true)},
      {"a bad escape is no resource",
       proxied("X-Code: 503\r\nX-Original-URI: /src/%zz.css\r\n", "other.example"),
       errorPage("503 Service Unavailable", "standard maintenance", true)},
      {"a control byte is no resource",
       proxied("X-Code: 503\r\nX-Original-URI: /src/style.css%0a\r\n", "other.example"),
       errorPage("503 Service Unavailable", "standard maintenance", true)},
      {"over 8 KiB is no resource",
       proxied("X-Code: 503\r\nX-Original-URI: /src/" + std::string(8192, 'a') + "\r\n",
               "other.example"),
       errorPage("503 Service Unavailable", "standard maintenance", true)},
      {"without X-Original-URI, the request's own path",
       "GET /src/style.css HTTP/1.1\r\nHost: other.example\r\nX-Code: 503\r\n"
       "Connection: close\r\n\r\n",
       staticFile("text/css; charset=utf-8", "body{}")},
      {"another path does not choose the page",
       proxied("X-Code: 503\r\nX-Original-URI: /404\r\n", "other.example"),
       errorPage("503 Service Unavailable", "standard maintenance", true)},
      // Without a code.
      {"the health check", "GET /healthz HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n"
       "Content-Length: 3\r\nDate: *\r\nConnection: close\r\n\r\nok\n"},
      {"the health check by HEAD", "HEAD /healthz HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n"
       "Content-Length: 3\r\nDate: *\r\nConnection: close\r\n\r\n"},
      {"any other request: as 404",
       "GET /some/page HTTP/1.1\r\nHost: shop.example\r\nConnection: close\r\n\r\n",
       not_found_page},
      {"the health check with a code is an error reply",
       "GET /healthz HTTP/1.1\r\nHost: h\r\nX-Code: 500\r\nConnection: close\r\n\r\n",
       errorPage("500 Internal Server Error", "standard 500")},
      // Methods and the host.
      {"HEAD: the head alone", proxied("X-Code: 503\r\n", "other.example", "HEAD"),
       errorPage("503 Service Unavailable", "standard maintenance", true, true)},
      {"POST: the page, never an upload, its body unread",
       "POST /shop.example/maintenance HTTP/1.1\r\nHost: shop.example\r\nX-Code: 502\r\n"
       "Content-Type: multipart/form-data; boundary=x\r\nContent-Length: 5\r\n"
       "Connection: close\r\n\r\nhello",
       errorPage("502 Bad Gateway", "standard 502")},
      {"the host without its port and case",
       proxied("X-Code: 503\r\nAccept-Language: de\r\n", "Shop.EXAMPLE:8080"),
       errorPage("503 Service Unavailable", "shop maintenance.de", true)},
  };
  // EXPECT rather than ASSERT, so that one failing row does not hide those after it.
  for (const Case& c : cases) EXPECT_EQ(serve(c.request), c.reply) << c.what;
  // Once the thread keeps the pages in memory, the head of a page's reply is
  // made once and sent again: the replies stay the same, byte for byte, the
  // first time and after, and a configuration of its own gets its own head.
  ASSERT_TRUE(keptInMemory());
  // One page serves several statuses within a pass: "standard 500" goes out for both 500 and 501.
  // Their kept heads must stay apart, which the keys "500 120" and "501 120" see to.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case& c : cases) EXPECT_EQ(serve(c.request), c.reply) << c.what << ", pass " << pass;
  }
  // The same page was sent above with 120 seconds; the key is now "503 60", so that head does not
  // fit. The line ends around the value keep a longer number such as 600 from matching.
  EXPECT_NE(serve(proxied("X-Code: 503\r\n"), 60).find("\r\nRetry-After: 60\r\n"),
            std::string::npos);
  EXPECT_EQ(serve(proxied("X-Code: 503\r\nAccept-Language: de\r\n")),
            errorPage("503 Service Unavailable", "shop maintenance.de", true));
}

TEST(ErrorBackendRules, PiecesOfTheDecision) {
  EXPECT_EQ(ErrorCode("503"), 503);
  // Blanks are trimmed before the length is checked, so five characters become the three required.
  EXPECT_EQ(ErrorCode(" 418 "), 418);
  EXPECT_EQ(ErrorCode("399"), 404);
  EXPECT_EQ(ErrorCode("600"), 404);
  // Three characters long, so the length check passes, but std::from_chars accepts no leading plus
  // sign.
  EXPECT_EQ(ErrorCode("+50"), 404);
  // A bracketed address is cut after its "]", so the colons inside are not taken for the start of
  // a port.
  EXPECT_EQ(ErrorBackendHost("[::1]:8080"), "[::1]");
  EXPECT_EQ(ErrorBackendHost("Shop.Example"), "shop.example");
  // A colon with no digits after it is dropped like a port.
  EXPECT_EQ(ErrorBackendHost("shop.example:"), "shop.example");
  EXPECT_EQ(StaticResource("/src/a/../b.css"), "/src/b.css");
  // Passes the check of the prefix as sent, then decodes to /src/../x and cleans to /x, which
  // fails the second check.
  EXPECT_EQ(StaticResource("/src/%2e%2e/x"), "");
  // The prefix includes its final slash, so the folder's bare name is no resource.
  EXPECT_EQ(StaticResource("/src"), "");
}

}  // namespace
}  // namespace maintenance
