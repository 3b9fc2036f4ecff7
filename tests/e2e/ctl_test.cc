// The companion tool against the real service on loopback: lint of asset
// trees, uploads in update mode, and the health probe.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// CtlUpload starts the service with this token through -t. The tests hand the same value to the
// tool with a line ending after it, so they also rely on the tool dropping that ending before it
// sends the token.
constexpr std::string_view kToken = "s3cret";

// There is no slash at the end: the probe tests append the path themselves when they build the
// expected output, as in url + "/: 200 OK".
std::string UrlOf(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// Runs on the assets in the source tree, so a change to those pages can fail this test without any
// change to the tool. Warnings count too, because the summary line must show zero of both.
TEST(CtlLint, ShippedAssetsHaveNoErrors) {
  RunResult r = RunCtl({"lint", std::string(MAINTENANCE_SOURCE_DIR) + "/assets"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.ends_with("\n0 errors, 0 warnings\n")) << r.out;
  // The leading line feed pins the row to the start of a line, and the runs of spaces are part of
  // the match. Changing the table's column widths or the order of the pages in a row breaks this
  // check.
  EXPECT_NE(r.out.find("\nstandard  it    index.it.html  404.it.html"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

// Each of the three changes to the tree causes one finding: the removed page and the missing
// shop.css are the two errors, and the upper-case language is the one warning. The findings are
// expected in path order, not by severity. Only the end of the output is compared, so what lint
// prints before the findings is left open.
TEST(CtlLint, BrokenAssetsFailWithEveryFinding) {
  AssetsTree assets;
  assets.Remove("standard/maintenance.html");
  assets.Write("standard/index.EN.html", "<p>x</p>");
  assets.Write("shop.example/index.html", "<link rel=stylesheet href=\"/src/shop.css\">");
  RunResult r = RunCtl({"lint", assets.str()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.ends_with(
      "warning: standard/index.EN.html never matches a request: \"EN\" is not a language: "
      "languages are two lower-case letters; index.en.html would match\n"
      "error: standard/maintenance.html is missing; the service refuses to start without it\n"
      "error: shop.example/src has no shop.css, which shop.example/index.html refers to as "
      "/src/shop.css\n"
      "2 errors, 1 warning\n"))
      << r.out;
  // The service agrees that this folder cannot be served.
  EXPECT_EQ(e2e::Run({"-f", assets.str()}).status, 1);
}

// A wrong command line ends with 2 and writes to the error stream alone, which keeps it apart from
// the 1 that lint gives for bad assets. Help that was asked for is no error: it goes to standard
// output and ends with 0.
TEST(CtlLint, UsageErrorsExitWithTwo) {
  RunResult r = RunCtl({"lint", "a", "b"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "maintenancectl: lint takes at most one argument, the assets folder\n"
            "Run 'maintenancectl lint --help' for usage.\n");
  r = RunCtl({"lint", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("Usage: maintenancectl lint [ASSETS]\n")) << r.out;
}

class CtlUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = Server::Start(assets_.str(), {"-u", "-t", std::string(kToken)});
    // A fatal failure in SetUp makes googletest skip the test body, so the tests can use server_
    // without checking it for null.
    ASSERT_NE(server_, nullptr);
  }
  // Writes a page to send, outside the assets folder.
  std::string Page(const std::string& name, std::string_view content) {
    files_.Write(name, content);
    return (files_.path() / name).string();
  }
  // The language header is sent with every request. A caller that wants the page without a
  // translation passes a language that has no file, as the /src/ check below does with "en".
  Response GetPage(std::string_view target, std::string_view host, std::string_view language) {
    return Exchange(server_->port(),
                    Get(target, host, "Accept-Language: " + std::string(language) + "\r\n"));
  }

  AssetsTree assets_;
  // The false leaves out the standard pages: this tree only holds files to send.
  AssetsTree files_{false};
  // Declared last, so it is destroyed first: the service goes before the folders that it works on.
  std::unique_ptr<Server> server_;
};

// The name under which the page is stored comes from the arguments, not from the local file:
// wartung.html sent as "maintenance" with "de" becomes maintenance.de.html in the host's folder.
// The token goes in through standard input.
TEST_F(CtlUpload, StoredPageIsServedNext) {
  const std::string page = "<!DOCTYPE html><title>Wartung</title><p>Bis gleich</p>\n";
  RunResult r = RunCtl({"upload", "--server", UrlOf(server_->port()), "shop.example", "maintenance",
                        "de", Page("wartung.html", page)},
                       std::string(kToken) + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Upload successfully completed.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(assets_.Read("shop.example/maintenance.de.html"), page);
  Response got = GetPage("/maintenance", "shop.example", "de-DE,de;q=0.9");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, page);
}

// A host's index page makes the requests that get it take /src/ from the
// host's own folder, which uploads cannot fill: after storing one, the tool
// asks the service for the page's /src/ resources as those requests would.
const std::string kStyledPage =
    "<!DOCTYPE html><link rel=stylesheet href=\"/src/style.css\">"
    "<img src=\"/src/icon.svg?v=2\"><link rel=icon href=\"/src/icon.svg\"><p>Back soon</p>\n";

// The page names /src/icon.svg twice, once with ?v=2, but the report must list it once and without
// the query. So three references give two lines, in the order in which the page first names them.
TEST_F(CtlUpload, HostIndexWithoutItsSrcFilesIsStoredAndReported) {
  // The standard folder has the files, so only a request that gets the new
  // page (with its language, for a translation) misses them.
  assets_.Write("standard/src/style.css", "p{}");
  assets_.Write("standard/src/icon.svg", "<svg/>");
  for (const std::string lang : {"", "it"}) {
    SCOPED_TRACE("lang " + lang);
    std::vector<std::string> args{"upload", "--server", UrlOf(server_->port()), "shop.example",
                                  "index"};
    // The language is an optional argument between the page name and the file, so it must be added
    // before the file's path. Without one the argument is left out, not passed as an empty string.
    if (!lang.empty()) args.push_back(lang);
    args.push_back(Page("index.html", kStyledPage));
    RunResult r = RunCtl(args, std::string(kToken) + "\n");
    // 3 stands for a page that was stored but needs more work, so a script can tell it from 1,
    // where the upload itself failed. The success line is therefore still expected on standard
    // output.
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "Upload successfully completed.\n");
    const std::string as = lang.empty() ? "shop.example" : "shop.example (Accept-Language: it)";
    EXPECT_EQ(r.err,
              "maintenancectl upload: the page is stored, but /src/ resources that it "
              "refers to fail for " +
                  as +
                  ":\n"
                  "  /src/style.css: 404 Not Found\n"
                  "  /src/icon.svg: 404 Not Found\n"
                  "Requests for shop.example that get this page take /src/ from the host's own "
                  "folder, <assets>/shop.example/src/, not from standard/src/: put the files "
                  "there, or make the page refer to them by absolute URLs of another place.\n");
    EXPECT_EQ(assets_.Read(lang.empty() ? "shop.example/index.html" : "shop.example/index.it.html"),
              kStyledPage);
    // As the service itself serves it.
    EXPECT_EQ(GetPage("/src/style.css", "shop.example", lang.empty() ? "en" : lang).status, 404);
    // The next round must start without the index.html stored here. Then index.it.html is the
    // host's only index page, and just a request with the Italian language gets it.
    assets_.Remove("shop.example");
  }
}

TEST_F(CtlUpload, HostIndexWhoseSrcFilesAreThereSucceeds) {
  assets_.Write("shop.example/src/style.css", "p{}");
  assets_.Write("shop.example/src/icon.svg", "<svg/>");
  // A folder of the host's src is a resource too, through the service's redirect to "docs/".
  assets_.Write("shop.example/src/docs/index.html", "<p>docs</p>");
  RunResult r = RunCtl({"upload", "--server", UrlOf(server_->port()), "shop.example", "index", "de",
                        Page("index.html", kStyledPage + "<a href=/src/docs>docs</a>")},
                       std::string(kToken) + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  // The count is of distinct resources, not of references: style.css, icon.svg (named twice) and
  // the docs folder make 3.
  EXPECT_EQ(r.out,
            "Upload successfully completed.\n"
            "Checked as shop.example (Accept-Language: de): the page's 3 /src/ resources load from "
            "the host's own folder.\n");
  EXPECT_EQ(r.err, "");
}

// The same page ends with 3 when it is stored as a host's index. Here the first two targets are a
// host's other pages, and the last is an index page but of the standard folder, so each must end
// with a plain success.
TEST_F(CtlUpload, OtherPagesAreNotChecked) {
  // No /src/ file exists anywhere: a check would fail.
  const std::pair<std::string, std::string> targets[] = {
      {"shop.example", "maintenance"}, {"shop.example", "404"}, {"standard", "index"}};
  for (const auto& [host, page] : targets) {
    SCOPED_TRACE(host + " " + page);
    RunResult r = RunCtl(
        {"upload", "--server", UrlOf(server_->port()), host, page, Page("p.html", kStyledPage)},
        std::string(kToken) + "\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Upload successfully completed.\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(CtlUpload, TokenFromAFileAndALargePageStreamed) {
  AssetsTree secrets(false);
  secrets.Write("token", std::string(kToken) + "\r\n");
  // Larger than the form's memory budget would matter for, and not a multiple of any buffer.
  std::string page = "<html><body>";
  while (page.size() < 3 * 1024 * 1024 + 7) page += "<p>Back in a moment.</p>\n";
  // The page starts with 12 bytes and grows by 25 at a time until it reaches 3,145,735, so it ends
  // at 3,145,737 bytes. Standard input is empty, so the token can only come from the file, where
  // it is followed by a carriage return and a line feed.
  RunResult r =
      RunCtl({"upload", "--server=" + UrlOf(server_->port()), "--token-file",
              (secrets.path() / "token").string(), "standard", "index", Page("big.html", page)},
             "", 30s);
  EXPECT_EQ(r.status, 0) << r.err;
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both pages of 3 MiB on a mismatch.
  EXPECT_TRUE(assets_.Read("standard/index.html") == page) << "stored page differs";
}

TEST_F(CtlUpload, WrongTokenIsReportedAndNothingStored) {
  RunResult r = RunCtl({"upload", "--server", UrlOf(server_->port()), "shop.example", "index",
                        Page("p.html", "<html><p>x</p>")},
                       "wrong\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "maintenancectl upload: the service answered 401 Unauthorized: Error: invalid token. "
            "Please check that the token equals the obtained or entered token.\n");
  // The token that was tried must not show up in the message, which may end in a log. A new
  // wording of the error has to keep to this.
  EXPECT_EQ(r.err.find("wrong"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(assets_.path() / "shop.example"));
}

TEST_F(CtlUpload, RefusedBeforeAnythingIsSent) {
  // Nothing listens here: a refusal must come before any attempt to connect,
  // and before the token is asked for.
  const std::string nowhere = UrlOf(FreePort());
  // Three local files: one that is acceptable, one with the wrong extension and one with the right
  // extension but no content. The target cases use the first, so that only their host, page or
  // language can be the reason for the refusal.
  const std::string html = Page("p.html", "<html><p>x</p>");
  const std::string text = Page("p.txt", "Back soon.");
  const std::string empty = Page("empty.html", "");
  struct Case {
    // The arguments after the server's URL: host, page, a language if there is one, and the file.
    std::vector<std::string> target;
    std::string message;
  };
  const Case cases[] = {
      {{"Shop.example", "index", html},
       "The host name is not valid. Please insert a valid domain name or 'standard'."},
      {{"shop.example:8000", "index", html},
       "The host name is not valid. Please insert a valid domain name or 'standard'."},
      {{"shop.example", "about", html},
       "The page name is not valid. Please insert a valid page name included in 404, 500, 502, "
       "maintenance or 'index'."},
      {{"shop.example", "index", "EN", html},
       "The language is not valid. Please insert a valid two letter code or leave it empty."},
      {{"shop.example", "index", text},
       text + ": The provided file format is not allowed. Please upload an .html file."},
      {{"shop.example", "index", empty}, empty + ": the file is empty"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"upload", "--server", nowhere};
    args.insert(args.end(), c.target.begin(), c.target.end());
    RunResult r = RunCtl(args);
    EXPECT_EQ(r.status, 1) << c.message;
    // The exact match also proves the order of the checks, since a failed connection would give
    // another message. Errors about the file start with its path, while those about the host, page
    // or language do not.
    EXPECT_EQ(r.err, "maintenancectl upload: " + c.message + "\n");
  }
}

// Without -u the service answers the upload request with an ordinary page and status 200. The
// status alone would look like success, so the tool has to examine the reply as well.
TEST(CtlUploadOutsideUpdateMode, APageInReplyIsNotSuccess) {
  AssetsTree assets;
  auto server = Server::Start(assets.str());
  ASSERT_NE(server, nullptr);
  assets.Write("p.html", "<html><p>new</p>");
  RunResult r = RunCtl({"upload", "--server", UrlOf(server->port()), "shop.example", "index",
                        (assets.path() / "p.html").string()},
                       "anything\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "maintenancectl upload: the service answered 200 with a page instead of storing the "
            "upload; is it running in update mode?\n");
  EXPECT_FALSE(std::filesystem::exists(assets.path() / "shop.example"));
}

TEST(CtlUploadUsage, TokenOnTheCommandLineIsRefused) {
  RunResult r = RunCtl({"upload", "--token", "s3cret", "shop.example", "index", "p.html"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "maintenancectl: --token is not taken: a token on the command line can be read by "
            "other users; use --token-file FILE or standard input\n"
            "Run 'maintenancectl upload --help' for usage.\n");
}

// The service looks for its pages while it runs: a page removed after the start turns the answer
// into a 404. The probe takes that as a failure although the service did reply.
TEST(CtlProbe, RunningServiceAnswers) {
  AssetsTree assets;
  auto server = Server::Start(assets.str());
  ASSERT_NE(server, nullptr);
  const std::string url = UrlOf(server->port());
  RunResult r = RunCtl({"probe", "--server", url});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, url + "/: 200 OK\n");

  // Without its standard pages the service can no longer serve a page.
  assets.Remove("standard/index.html");
  r = RunCtl({"probe", "--server", url, "--host", "shop.example"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "maintenancectl probe: " + url + "/: answered 404 Not Found\n");
}

// --health asks for /healthz, which only the error-backend mode tells apart
// from /: there / without a code is the 404 page, and /healthz 200.
TEST(CtlProbe, HealthAsksForTheHealthCheck) {
  AssetsTree assets;
  // Both services share one assets folder and differ only in the environment variable, so a
  // difference in their answers comes from the mode.
  auto plain = Server::Start(assets.str());
  ASSERT_NE(plain, nullptr);
  auto backend = Server::Start(assets.str(), {},
                               StartOptions{.environment = {{"MAINTENANCE_ERROR_BACKEND", "on"}}});
  ASSERT_NE(backend, nullptr);
  // The server pointers are borrowed: plain and backend own the services and outlive the cases.
  struct Case {
    std::string_view what;
    const Server* server;
    std::vector<std::string> options;
    int status;
    std::string path;  // the URL's path in the output
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"the normal mode, /", plain.get(), {}, 0, "/", "200 OK"},
      {"the normal mode, /healthz: the index page",
       plain.get(),
       {"--health"},
       0,
       "/healthz",
       "200 OK"},
      {"the error backend, /: its 404 page", backend.get(), {}, 1, "/", "404 Not Found"},
      {"the error backend, /healthz", backend.get(), {"--health"}, 0, "/healthz", "200 OK"},
      {"the error backend, /healthz for any host",
       backend.get(),
       {"--host", "Shop.Example:8443", "--health"},
       0,
       "/healthz",
       "200 OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string url = UrlOf(c.server->port());
    std::vector<std::string> args = {"probe", "--server", url};
    args.insert(args.end(), c.options.begin(), c.options.end());
    RunResult r = RunCtl(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    // A probe writes to one stream only: success to standard output, failure to the error stream
    // with the tool's name in front.
    if (c.status == 0) {
      EXPECT_EQ(r.out, url + c.path + ": " + c.answer + "\n");
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "maintenancectl probe: " + url + c.path + ": answered " + c.answer + "\n");
    }
  }
}

// With nothing listening, the system refuses the connection at once, so this gives a connect error
// and not the timeout of the next test.
TEST(CtlProbe, ClosedPortFails) {
  const int port = FreePort();
  RunResult r = RunCtl({"probe", "--server", UrlOf(port)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "maintenancectl probe: " + UrlOf(port) +
                       "/: connect 127.0.0.1:" + std::to_string(port) + ": connection refused\n");
}

TEST(CtlProbe, SilentPeerFailsWithinTheTimeout) {
  // A socket that accepts connections into its backlog but never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so bind picks a free one and getsockname reads back which it was. It comes
  // in network byte order, hence the ntohs below.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The system completes connections to a listening socket even if accept is never called. The
  // probe therefore connects and sends its request, and only the wait for a reply can end it.
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url = UrlOf(ntohs(address.sin_port));

  auto start = std::chrono::steady_clock::now();
  RunResult r = RunCtl({"probe", "--server", url, "--timeout", "0.3"});
  auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "maintenancectl probe: " + url + "/: no reply within the timeout\n");
  // Ten times the timeout asked for: room for starting the process on a busy machine, yet short
  // enough to catch a probe that ignores --timeout and waits much longer.
  EXPECT_LT(took, 3s);
}

}  // namespace
}  // namespace e2e
