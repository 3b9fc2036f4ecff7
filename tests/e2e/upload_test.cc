// Page uploads in update mode, against the real program.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// SetUp starts the server with this token, and Bearer sends it unless told otherwise. The table in
// TokenIsChecked spells it out by hand, so both must change together.
constexpr std::string_view kToken = "s3cret";
// Upload's default content type and two cases of FormErrorsArePlainErrorReplies repeat this text
// literally. If they differ from it, the form no longer parses and uploads meant to succeed fail.
constexpr std::string_view kBoundary = "XyZzY-boundary";
// Replies are compared whole with these texts, so punctuation and blanks count, even the missing
// blank after "request." in some of them. Only kNotHtml ends with a line break.
constexpr std::string_view kTokenText =
    "Error: invalid token. Please check that the token equals the obtained or entered token.";
constexpr std::string_view kPathText =
    "Error: invalid request. Please provide the host and the pagename in the url.";
constexpr std::string_view kHostText =
    "Error: invalid request.The host name is not valid. Please insert a valid domain name or "
    "'standard'.";
constexpr std::string_view kPageText =
    "Error: invalid request.The page name is not valid. Please insert a valid page name included "
    "in 404, 500, 502, maintenance or 'index'.";
constexpr std::string_view kLanguageText =
    "Error: invalid request.The language is not valid. Please insert a valid two letter code or "
    "leave it empty.";
constexpr std::string_view kNotHtml =
    "The provided file format is not allowed. Please upload an .html file.\n";
constexpr std::string_view kDone = "Upload successfully completed.";

// Builds a form of exactly one part. An empty `filename` leaves the parameter out, which turns the
// part from a file into a plain field. The content goes in unescaped, so it must not hold a line
// break followed by two dashes and the boundary, which would end the part early.
std::string MultipartBody(std::string_view content, std::string_view field = "file",
                          std::string_view filename = "page.html") {
  std::string body = "--" + std::string(kBoundary) + "\r\n";
  body += "Content-Disposition: form-data; name=\"" + std::string(field) + "\"";
  if (!filename.empty()) body += "; filename=\"" + std::string(filename) + "\"";
  body += "\r\nContent-Type: text/html\r\n\r\n";
  body.append(content);
  body += "\r\n--" + std::string(kBoundary) + "--\r\n";
  return body;
}

// `authorization_lines` is pasted into the head as it is: zero or more whole header lines, each
// with its own CRLF. Content-Length comes from the body given, so a test that sends only part of
// the result leaves the server waiting for the rest. An empty `content_type` drops that header
// altogether.
std::string Upload(std::string_view target, std::string_view body,
                   std::string_view authorization_lines,
                   std::string_view content_type = "multipart/form-data; boundary=XyZzY-boundary") {
  std::string request = "POST ";
  request.append(target).append(" HTTP/1.1\r\nHost: upload.test\r\n");
  request.append(authorization_lines);
  if (!content_type.empty()) request.append("Content-Type: ").append(content_type).append("\r\n");
  request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
  request.append(body);
  return request;
}

std::string Bearer(std::string_view token = kToken) {
  return "Authorization: Bearer " + std::string(token) + "\r\n";
}

// GoogleTest makes a new fixture object for each test, so every test has its own assets and its
// own server, and pages stored by one are not seen by another. Cases looped over inside one test
// do share them.
class Uploads : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = Server::Start(assets_.str(), {"-u", "-t", std::string(kToken)});
    // A fatal failure here keeps the test body from running, which is why the tests use server_
    // without checking it.
    ASSERT_NE(server_, nullptr);
  }
  // An empty `authorization` means the right token, not a request without one. A test that needs
  // the header absent has to call Upload itself, as TokenIsChecked does.
  Response Post(std::string_view target, std::string_view content,
                std::string_view authorization = "") {
    std::string auth = authorization.empty() ? Bearer() : std::string(authorization);
    return Exchange(server_->port(), Upload(target, MultipartBody(content), auth));
  }
  // Files in `folder` of the assets, by name.
  std::vector<std::string> Files(const std::string& folder) {
    std::vector<std::string> names;
    // With the error code, a folder that does not exist gives an empty list instead of an
    // exception. An empty result therefore does not prove that the folder is there.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(assets_.path() / folder, ec)) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order; sorting lets the result be compared with a literal
    // list.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Declared before server_, so it is destroyed after it: the server object goes first, while its
  // assets folder still exists.
  AssetsTree assets_;
  std::unique_ptr<Server> server_;
};

TEST_F(Uploads, StoresThePageAndTheNextRequestGetsIt) {
  Response response = Post("/shop.example/maintenance/it", "<!DOCTYPE html><p>chiuso");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, kDone);
  EXPECT_EQ(response.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(assets_.Read("shop.example/maintenance.it.html"), "<!DOCTYPE html><p>chiuso");

  // Only the Italian page was stored. A reader asking for it-IT gets it, while one who names no
  // language falls back to the standard page, since shop.example has no maintenance.html.
  Response page =
      Exchange(server_->port(), Get("/maintenance", "shop.example", "Accept-Language: it-IT\r\n"));
  EXPECT_EQ(page.body, "<!DOCTYPE html><p>chiuso");
  Response other = Exchange(server_->port(), Get("/maintenance", "shop.example"));
  EXPECT_EQ(other.body, "standard maintenance\n");
}

TEST_F(Uploads, TokenIsChecked) {
  struct Case {
    std::string name;
    std::string authorization;
    int status;
  };
  // The token is what follows the first "Bearer " in the first Authorization header, up to the
  // next "Bearer " if there is one. So "Basic xBearer s3cret" passes, "Bearer s3cretBearer junk"
  // yields s3cret, and a second blank becomes part of the token and makes it wrong.
  const std::vector<Case> cases = {
      {"absent", "", 401},
      {"lower-case keyword", "Authorization: bearer s3cret\r\n", 401},
      {"wrong token", "Authorization: Bearer nope\r\n", 401},
      {"two blanks", "Authorization: Bearer  s3cret\r\n", 401},
      {"text before", "Authorization: Basic xBearer s3cret\r\n", 200},
      {"second bearer", "Authorization: Bearer s3cretBearer junk\r\n", 200},
      {"first header counts", "Authorization: Bearer nope\r\nAuthorization: Bearer s3cret\r\n",
       401},
      {"first header counts (good first)",
       "Authorization: Bearer s3cret\r\nAuthorization: Bearer nope\r\n", 200},
  };
  for (const Case& c : cases) {
    std::string request = Upload("/shop.example/index", MultipartBody("<html>"), c.authorization);
    Response response = Exchange(server_->port(), request);
    EXPECT_EQ(response.status, c.status) << c.name;
    if (c.status == 401) {
      EXPECT_EQ(response.body, kTokenText) << c.name;
      EXPECT_EQ(response.Header("Content-Type"), "text/plain; charset=utf-8") << c.name;
      EXPECT_FALSE(response.HasHeader("WWW-Authenticate")) << c.name;
    }
  }
  // The token comes before the path.
  Response bad_path = Post("/", "<html>", "Authorization: Bearer nope\r\n");
  // With the right token the same target gets 400 and kPathText, as TargetIsValidated shows, so
  // 401 here proves which check runs first.
  EXPECT_EQ(bad_path.status, 401);
}

TEST_F(Uploads, TargetIsValidated) {
  struct Case {
    std::string target;
    int status;
    std::string_view body;
    std::string stored;  // file that must exist afterwards, relative to the assets
  };
  const std::string label65(65, 'a');
  // The longest host label accepted has 65 characters; the pair of 65 and 66 pins the limit from
  // both sides.
  const std::string label66(66, 'a');
  // A target without a second slash has no page name part and gets kPathText, while
  // "/shop.example/" has an empty one and gets kPageText. Segments after the language are ignored:
  // index/it/x/y stores index.it.html. Hosts, pages and languages must be in lower case.
  const std::vector<Case> cases = {
      {"/", 400, kPathText, ""},
      {"/shop.example", 400, kPathText, ""},
      {"/shop.example/", 400, kPageText, ""},
      {"/shop.example/index/", 200, kDone, "shop.example/index.html"},
      {"/shop.example/index/it/x/y", 200, kDone, "shop.example/index.it.html"},
      {"/Shop.example/index", 400, kHostText, ""},
      {"/shop.example:8000/index", 400, kHostText, ""},
      {"/-shop.example/index", 400, kHostText, ""},
      {"/shop-.example/index", 400, kHostText, ""},
      {"/shop..example/index", 400, kHostText, ""},
      {"/shop.example./index", 400, kHostText, ""},
      {"/localhost/index", 200, kDone, "localhost/index.html"},
      {"/10.0.0.1/404", 200, kDone, "10.0.0.1/404.html"},
      {"/" + label65 + ".example/index", 200, kDone, label65 + ".example/index.html"},
      {"/" + label66 + ".example/index", 400, kHostText, ""},
      {"/standard/maintenance/de", 200, kDone, "standard/maintenance.de.html"},
      {"/shop.example/about", 400, kPageText, ""},
      {"/shop.example/Index", 400, kPageText, ""},
      {"/shop.example/index/EN", 400, kLanguageText, ""},
      {"/shop.example/index/eng", 400, kLanguageText, ""},
  };
  for (const Case& c : cases) {
    Response response = Post(c.target, "<html><p>page");
    EXPECT_EQ(response.status, c.status) << c.target;
    EXPECT_EQ(response.body, c.body) << c.target;
    if (!c.stored.empty()) {
      EXPECT_EQ(assets_.Read(c.stored), "<html><p>page") << c.target;
    }
  }
  // A refused host name must not leave a folder behind.
  EXPECT_FALSE(fs::exists(assets_.path() / "Shop.example"));
}

TEST_F(Uploads, FormErrorsArePlainErrorReplies) {
  struct Case {
    std::string name;
    std::string body;
    std::string content_type;
    std::string message;
  };
  // Token and target are valid in each case, so only the form can be at fault. The last two are
  // well-formed multipart bodies: one has a part named "file" that is no file, the other a file
  // under another name, and both count as a missing file.
  const std::vector<Case> cases = {
      {"not multipart", "abc", "text/plain", "request Content-Type isn't multipart/form-data\n"},
      {"no content type", "abc", "", "request Content-Type isn't multipart/form-data\n"},
      {"no boundary", MultipartBody("<html>"), "multipart/form-data",
       "no multipart boundary param in Content-Type\n"},
      {"no file name", MultipartBody("<html>", "file", ""),
       "multipart/form-data; boundary=XyZzY-boundary", "http: no such file\n"},
      {"other field", MultipartBody("<html>", "page"),
       "multipart/form-data; boundary=XyZzY-boundary", "http: no such file\n"},
  };
  for (const Case& c : cases) {
    Response response =
        Exchange(server_->port(), Upload("/shop.example/index", c.body, Bearer(), c.content_type));
    EXPECT_EQ(response.status, 400) << c.name;
    EXPECT_EQ(response.body, c.message) << c.name;
    EXPECT_EQ(response.Header("Content-Type"), "text/plain; charset=utf-8") << c.name;
    EXPECT_EQ(response.Header("X-Content-Type-Options"), "nosniff") << c.name;
  }
}

TEST_F(Uploads, OnlyHtmlIsAccepted) {
  struct Case {
    std::string name;
    std::string content;
    bool accepted;
  };
  // Blanks and line breaks before the first tag are skipped and case does not matter, but a
  // byte-order mark is not skipped. A line break right after "<html" does not end the tag, so that
  // page is refused.
  const std::vector<Case> cases = {
      {"doctype after blank lines", "\n\n  <!DOCTYPE html><p>x", true},
      {"mixed-case tag", "<HtMl><p>x", true},
      {"byte-order mark", "\xEF\xBB\xBF<html>", false},
      {"xml", "<?xml version=\"1.0\"?><html/>", false},
      {"plain text", "just text", false},
      {"tag then line break", "<html\n<p>x", false},
  };
  assets_.Write("shop.example/index.html", "old page");
  for (const Case& c : cases) {
    Response response = Post("/shop.example/index", c.content);
    if (c.accepted) {
      EXPECT_EQ(response.status, 200) << c.name;
      EXPECT_EQ(assets_.Read("shop.example/index.html"), c.content) << c.name;
      // Puts the old page back, so that a refused case that follows can show that it left the page
      // alone.
      assets_.Write("shop.example/index.html", "old page");
    } else {
      EXPECT_EQ(response.status, 400) << c.name;
      EXPECT_EQ(response.body, kNotHtml) << c.name;
      EXPECT_EQ(assets_.Read("shop.example/index.html"), "old page") << c.name;
    }
  }
  // Neither accepted nor refused uploads may leave a temporary page beside the real one.
  EXPECT_EQ(Files("shop.example"), std::vector<std::string>{"index.html"});
}

TEST_F(Uploads, EmptyFileLeavesTheHostFolderAndNoPage) {
  Response response = Post("/empty.example/index", "");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "EOF\n");
  // The host folder is made although the upload fails. This needs its own check because Files also
  // returns an empty list for a missing folder.
  EXPECT_TRUE(fs::is_directory(assets_.path() / "empty.example"));
  EXPECT_TRUE(Files("empty.example").empty());
}

TEST_F(Uploads, ShorterPageReplacesLongerOneExactly) {
  // The second page is shorter, so if the first were written over in place without being cut, its
  // tail would remain and the comparison below would fail.
  ASSERT_EQ(Post("/shop.example/502", "<html>a much longer page than the next one").status, 200);
  ASSERT_EQ(Post("/shop.example/502", "<html>short").status, 200);
  EXPECT_EQ(assets_.Read("shop.example/502.html"), "<html>short");
}

TEST_F(Uploads, LargePageIsStoredByteForByte) {
  std::string content = "<!DOCTYPE html>\n";
  content.reserve(40u << 20);
  // The content goes past the 32 MiB form budget. Numbered lines make a lost or repeated stretch
  // show, and the bytes 0x01 and 0xFF show any treatment as text.
  for (size_t i = 0; content.size() < (40u << 20); ++i) {
    content += "<p>line " + std::to_string(i) + " \x01\xff</p>\n";
  }
  Response response = Post("/big.example/index", content);
  EXPECT_EQ(response.status, 200);
  std::string stored = assets_.Read("big.example/index.html");
  EXPECT_EQ(stored.size(), content.size());
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of 40 MiB; the size
  // check above still gives a useful number.
  EXPECT_TRUE(stored == content);
}

// Twelve uploads just under a form's 32 MiB each, at once: what they hold in
// memory all together is bounded, the rest waits in the temporary folder,
// and every page is stored whole.
TEST_F(Uploads, ManyAtOnceShareOneMemoryBudget) {
#ifdef MAINTENANCE_SANITIZED
  GTEST_SKIP() << "memory is not measured under the sanitizers";
#endif
  constexpr int kUploads = 12;
  // Memory that the server takes on for its first requests should count as idle, not as the cost
  // of the uploads.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Exchange(server_->port(), Get("/")).status, 200);
  const long idle = ResidentKiB(server_->pid());
  std::vector<std::string> pages;
  std::vector<std::string> requests;
  for (int i = 0; i < kUploads; ++i) {
    // The sizes come out at 31 MiB or one byte less: "<html>" and the number take 7 bytes for 0 to
    // 9 and 8 bytes for 10 and 11, against the 8 subtracted. Each page has its own filler letter,
    // 'a' to 'l', so bytes mixed between uploads would show.
    pages.push_back("<html>" + std::to_string(i) + std::string((31u << 20) - 8, 'a' + i));
    requests.push_back(Upload("/host" + std::to_string(i) + ".example/index",
                              MultipartBody(pages.back()), Bearer()));
  }
  // Everything but the last bytes of each, so that all wait at once.
  std::vector<std::unique_ptr<Connection>> connections;
  for (int i = 0; i < kUploads; ++i)
    connections.push_back(std::make_unique<Connection>(server_->port()));
  std::vector<std::thread> senders;
  for (int i = 0; i < kUploads; ++i) {
    // Each upload has a thread of its own because a send can block until the server reads; sent in
    // turn, one stalled upload would hold up the others. `i` is captured by value since the loop
    // goes on changing it.
    senders.emplace_back([&, i] {
      // The last 100 bytes hold the whole closing boundary, 22 bytes with its line breaks, and the
      // end of the page, so no form is complete yet.
      connections[i]->Send(std::string_view(requests[i]).substr(0, requests[i].size() - 100));
    });
  }
  for (std::thread& sender : senders) sender.join();
  // The senders are done once the kernel has taken their bytes, which the server may still be
  // reading. Sampling for another second and keeping the highest value catches the peak.
  long holding = ResidentKiB(server_->pid());
  for (auto until = std::chrono::steady_clock::now() + 1s;
       std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    holding = std::max(holding, ResidentKiB(server_->pid()));
  }
  for (int i = 0; i < kUploads; ++i) {
    connections[i]->Send(std::string_view(requests[i]).substr(requests[i].size() - 100));
  }
  for (int i = 0; i < kUploads; ++i) {
    Response response = connections[i]->Read(false, 60s);
    EXPECT_EQ(response.status, 200) << i << ": " << response.body;
    // Storing the pages may need more memory than waiting did, so the peak is followed through the
    // replies too.
    holding = std::max(holding, ResidentKiB(server_->pid()));
  }
  std::printf("RSS %ld KiB idle, %ld KiB at the most with %d uploads\n", idle, holding, kUploads);
  // The limit is 102400 KiB, or 100 MiB, while the twelve pages together are about 372 MiB.
  // Holding them all in memory would fail clearly.
  EXPECT_LT(holding - idle, 100 << 10) << "KiB more than idle while the uploads wait";
  for (int i = 0; i < kUploads; ++i) {
    EXPECT_TRUE(assets_.Read("host" + std::to_string(i) + ".example/index.html") == pages[i]) << i;
  }
}

TEST_F(Uploads, InterruptedUploadKeepsTheOldPage) {
  assets_.Write("shop.example/index.html", "old page");
  std::string body = MultipartBody("<html>" + std::string(1 << 20, 'x'));
  std::string request = Upload("/shop.example/index", body, Bearer());
  {
    Connection connection(server_->port());
    connection.Send(std::string_view(request).substr(0, request.size() / 2));
  }  // the client goes away in the middle of the body
  // The server notices, and then still answers.
  for (int i = 0; i < 50 && Files("shop.example").size() != 1; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(Exchange(server_->port(), Get("/", "shop.example")).body, "old page");
  EXPECT_EQ(assets_.Read("shop.example/index.html"), "old page");
  EXPECT_EQ(Files("shop.example"), std::vector<std::string>{"index.html"});
}

TEST_F(Uploads, ReadersSeeOneWholeVersionWhileThePageIsRewritten) {
  // The two versions differ in both length and letter, so a body cut short or joined from both
  // equals neither.
  const std::string a = "<html>" + std::string(256 << 10, 'a');
  const std::string b = "<html>" + std::string(128 << 10, 'b');
  // The first version must be in place before the reader starts, or it would get the standard page
  // and count it as torn.
  ASSERT_EQ(Post("/race.example/index", a).status, 200);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      std::string body = Exchange(server_->port(), Get("/", "race.example")).body;
      if (body != a && body != b) ++torn;
      ++reads;
    }
  });
  for (int i = 0; i < 20; ++i) {
    // The first round stores `b` over `a`, so each upload really changes the page. EXPECT is
    // needed here: a failing ASSERT would return with the reader still joinable, and destroying
    // such a thread ends the whole test program.
    EXPECT_EQ(Post("/race.example/index", i % 2 ? a : b).status, 200);
  }
  done = true;
  reader.join();
  // Without at least one read, the count of torn pages would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(Files("race.example"), std::vector<std::string>{"index.html"});
}

TEST_F(Uploads, RefusedBeforeTheBodyIsSent) {
  Connection connection(server_->port());
  // None of the 100000 announced bytes is ever sent, so a server that read the body before
  // checking the token would leave the client without its answer.
  connection.Send(
      "POST /shop.example/index HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer nope\r\n"
      "Expect: 100-continue\r\nContent-Type: multipart/form-data; boundary=b\r\n"
      "Content-Length: 100000\r\n\r\n");
  Response response = connection.Read();
  EXPECT_EQ(response.status, 401);
  EXPECT_EQ(response.body, kTokenText);
}

TEST_F(Uploads, GetIsStillServedAndJsonStillProbed) {
  EXPECT_EQ(Exchange(server_->port(), Get("/404", "x.example")).body, "standard 404\n");
  // Token and target are good, yet the Accept header brings the empty JSON object with 404 instead
  // of the form error that a POST without a Content-Type gets in FormErrorsArePlainErrorReplies.
  Response json =
      Exchange(server_->port(), "POST /x.example/index HTTP/1.1\r\nHost: h\r\n" + Bearer() +
                                    "Accept: application/json\r\n"
                                    "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(json.status, 404);
  EXPECT_EQ(json.body, "{}");
}

}  // namespace
}  // namespace e2e
