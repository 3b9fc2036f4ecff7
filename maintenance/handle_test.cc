/*
 * Compares whole replies byte for byte, so a changed header or header order fails a case just as a
 * wrongly chosen page does. Each request goes through serve, which wraps a new Handle in the
 * router, runs one raw request and blanks the date. SetUp writes the files again before each test,
 * and most files' text names the folder and page they stand for, so a reply's body shows which
 * candidate won. The first table only reads the tree, the second uploads into it and reads the
 * page back, and the last test points the handler at a folder that does not exist.
 */
#include "maintenance/handle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/assets_tree.h"
#include "web/serve/router.h"
#include "web/testing/serve_bytes.h"
#include "web/testing/server_test_fixture.h"

// The handler's decisions, by method, path, host folder and language, as
// the bytes of their replies: served in process over a small assets tree
// whose files carry a fixed date. standard/502.html is left out, so that one
// page is found in no folder.
namespace maintenance {
namespace {

// The same instant twice, as the Last-Modified text and as seconds since 1970, so the two must
// change together: 1704067200 is the start of 2024 in UTC, and 97445 seconds more are one day, 3
// hours, 4 minutes and 5 seconds.
constexpr std::string_view kFileDate = "Tue, 02 Jan 2024 03:04:05 GMT";
constexpr time_t kFileTime = 1704164645;

class HandleTable : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* page : {"index", "404", "500", "maintenance"}) {
      write(std::string("standard/") + page + ".html", std::string("standard ") + page);
    }
    write("standard/index.it.html", "standard index.it");
    write("standard/src/style.css", "body{}");
    write("standard/src/img/index.html", "img index");
    write("standard/src/empty/.keep", "");
    write("shop.example/index.html", "shop index");
    // The host has this page in German only: a request for "de" finds it, while one for "it" finds
    // neither a translation nor a default here and falls through to the standard folder.
    write("shop.example/maintenance.de.html", "shop maintenance.de");
    write("shop.example/src/a.css", "a{}");
    // A host folder with static files but no page, which is a different case from a host with no
    // folder at all.
    write("bare.example/src/b.css", "b{}");
  }

  void write(const std::string& relative, std::string_view content) {
    const std::filesystem::path path = tree_.Write(relative, content);
    // The first entry is the access time and the second the modification time, the one that
    // Last-Modified reports. A failed ASSERT leaves only this function, so SetUp goes on with its
    // other files, but the test is still marked as failed.
    const timespec times[2] = {{kFileTime, 0}, {kFileTime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }

  // The reply to `request`, its Date blanked.
  std::string serve(std::string_view request, bool update_mode = false,
                    const std::string& assets = "") {
    // An empty `assets` stands for the fixture's own tree. The handler is built anew for each
    // request, so nothing it holds carries over from one case to the next.
    web::Handler handler = web::Route(Handle(Config{
        .AssetsFolderPath = assets.empty() ? tree_.str() : assets,
        .StandardFolderName = "standard",
        .ErrorPageNames = {"404", "500", "502", "maintenance"},
        .IsOnUpdateMode = update_mode,
        .Token = "secret",
    }));
    return web::server_test::StripDate(web::internal::ServeBytes(request, handler, {}));
  }

  test_support::AssetsTree tree_;
};

// A 200 reply of a file.
std::string file(std::string_view type, std::string_view body) {
  // The length is counted from `body`, so a case gives only the type and the text. Last-Modified
  // and Accept-Ranges appear for files alone; the error texts and the JSON reply below have
  // neither.
  return "HTTP/1.1 200 OK\r\nLast-Modified: " + std::string(kFileDate) +
         "\r\nAccept-Ranges: bytes\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nDate: *\r\nConnection: close\r\n\r\n" + std::string(body);
}
std::string page(std::string_view body) { return file("text/html; charset=utf-8", body); }

TEST_F(HandleTable, AnswersEachKindOfRequest) {
  struct Case {
    std::string_view what;
    std::string request;
    std::string reply;
  };
  // `extra` is put in as it stands, so each header line in it must bring its own CRLF.
  auto get = [](std::string_view target, std::string_view host, std::string_view extra = "") {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n" +
           std::string(extra) + "Connection: close\r\n\r\n";
  };
  // The reply for a missing static file, which differs from the handler's own error texts by its
  // nosniff header and its closing line feed. That line feed counts: 18 characters and one more
  // make the length of 19.
  const std::string plain404 =
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nContent-Length: 19\r\nDate: *\r\n"
      "Connection: close\r\n\r\n404 page not found\n";
  // Locations are relative to the request's path: "img/" asked from /src/img leads to /src/img/,
  // and "./" from /index.html leads to /.
  auto redirect = [](std::string_view location) {
    return "HTTP/1.1 301 Moved Permanently\r\nLocation: " + std::string(location) +
           "\r\nContent-Length: 0\r\nDate: *\r\nConnection: close\r\n\r\n";
  };
  // Pages fall back from the host's folder to the standard one file by file, but static files do
  // not. shop.example has an index, so /src/style.css is looked for in its own src alone and gives
  // 404; bare.example has no page, so it gets the standard src although it has a src folder too.
  // An unknown path is answered with the index and status 200, while a request that accepts JSON
  // gets 404 and "{}" even for "/", where an index exists.
  const std::vector<Case> cases = {
      {"the host's index", get("/", "shop.example"), page("shop index")},
      {"the host's index, no translation", get("/", "shop.example", "Accept-Language: de-DE\r\n"),
       page("shop index")},
      {"the host's translation", get("/maintenance", "shop.example", "Accept-Language: de\r\n"),
       page("shop maintenance.de")},
      {"the standard page the host lacks",
       get("/maintenance", "shop.example", "Accept-Language: it\r\n"),
       page("standard maintenance")},
      {"no host folder: the standard translation",
       get("/", "other.example", "Accept-Language: it\r\n"), page("standard index.it")},
      {"an error page by its path", get("/404", "other.example"), page("standard 404")},
      {"any other path: the index", get("/no/such/page", "other.example"), page("standard index")},
      {"a query does not count", get("/500?x=1", "shop.example"), page("standard 500")},
      {"a page no folder has", get("/502", "shop.example"),
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
       "121\r\nDate: *\r\nConnection: close\r\n\r\n"
       "Error: no page to serve for this request. Please check that the page exists in the host "
       "folder or in the standard folder."},
      {"a JSON probe", get("/", "shop.example", "Accept: application/json\r\n"),
       "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
       "Date: *\r\nConnection: close\r\n\r\n{}"},
      {"the standard static file", get("/src/style.css", "other.example"),
       file("text/css; charset=utf-8", "body{}")},
      {"the host's static file", get("/src/a.css", "shop.example"),
       file("text/css; charset=utf-8", "a{}")},
      {"a host with its own index gets its own src only", get("/src/style.css", "shop.example"),
       plain404},
      {"a host without pages gets the standard src", get("/src/style.css", "bare.example"),
       file("text/css; charset=utf-8", "body{}")},
      {"a static folder without its slash", get("/src/img", "other.example"), redirect("img/")},
      {"a static folder's index", get("/src/img/", "other.example"), page("img index")},
      {"a static folder without an index", get("/src/empty/", "other.example"), plain404},
      {"a page's index.html", get("/index.html", "shop.example"), redirect("./")},
  };
  for (const Case& c : cases) EXPECT_EQ(serve(c.request), c.reply) << c.what;
}

TEST_F(HandleTable, TakesUploadsInUpdateModeOnly) {
  // A form with one file part. The CRLF before "--b--" belongs to the closing boundary, not to the
  // file, so the stored page must equal `html` exactly. The Host is "x" on purpose of no folder:
  // the target's first element names the folder that takes the upload.
  auto post = [](std::string_view target, std::string_view token, std::string_view html) {
    const std::string body =
        "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.html\"\r\n\r\n" +
        std::string(html) + "\r\n--b--\r\n";
    return "POST " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
           std::string(token) +
           "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  };
  // The handler's own texts end without a line feed and carry no nosniff header, unlike plain404
  // above.
  auto plain = [](int status, std::string_view reason, std::string_view body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nDate: *\r\nConnection: close\r\n\r\n" +
           std::string(body);
  };
  const std::string html = "<!DOCTYPE html><html><body>new</body></html>";
  struct Case {
    std::string_view what;
    bool update_mode;
    std::string request;
    std::string reply;
    std::string stored;  // the page file of shop.example afterwards
  };
  // Outside update mode the token is not looked at: the POST is treated like a GET of an unknown
  // path, and as host "x" has no folder, the standard index comes back. In update mode a wrong
  // token gives 401 and must leave no file behind.
  const std::vector<Case> cases = {
      {"not in update mode: a POST is a page request", false,
       post("/shop.example/maintenance", "secret", html), page("standard index"), ""},
      {"a wrong token", true, post("/shop.example/maintenance", "wrong", html),
       plain(401, "Unauthorized",
             "Error: invalid token. Please check that the token equals the obtained or entered "
             "token."),
       ""},
      {"the page stored", true, post("/shop.example/maintenance", "secret", html),
       plain(200, "OK", "Upload successfully completed."), html},
  };
  for (const Case& c : cases) {
    // Removed before each case, so that a page stored by an earlier one cannot pass for this one's
    // result.
    tree_.Remove("shop.example/maintenance.html");
    EXPECT_EQ(serve(c.request, c.update_mode), c.reply) << c.what;
    EXPECT_EQ(tree_.Read("shop.example/maintenance.html"), c.stored) << c.what;
  }
}

// EXPECT_EXIT runs the request in a child process, so the exit with status 1 ends only that child,
// and its standard error is matched against the pattern. The anchors require the output to begin
// with the plain logger's date and to end with the message's line feed, so a coloured component
// line in front would fail.
TEST_F(HandleTable, EndsTheProcessWhenTheAssetsFolderCannotBeRead) {
  // No request can be answered any more; a supervisor restarts the service.
  EXPECT_EXIT(serve("GET / HTTP/1.1\r\nHost: shop.example\r\n\r\n", false, tree_.str() + "/gone"),
              ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} open .*/gone: no such file "
              "or directory\n$");
}

}  // namespace
}  // namespace maintenance
