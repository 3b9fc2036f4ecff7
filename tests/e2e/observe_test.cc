// The access log and the metrics listener, switched on by their variables:
// one line per exchange with what was sent and nothing a client could use
// to forge a line; counters that move as requests are answered, on a port
// of their own while the main port answers as before; and values that stop
// the start.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

constexpr std::string_view kToken = "observe-token";

// Waits up to 5 s for the server's standard error to hold `count` access
// lines (written by a thread of their own every few milliseconds).
std::vector<std::string> AccessLines(Server& server, size_t count) {
  std::vector<std::string> lines;
  for (int i = 0; i < 100; ++i) {
    lines.clear();
    std::istringstream err(server.Stderr());
    for (std::string line; std::getline(err, line);) {
      if (line.find("[access]") != std::string::npos) lines.push_back(line);
    }
    if (lines.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return lines;
}

// The samples of an exposition: "name{labels}" to value.
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

class Observed : public ::testing::Test {
 protected:
  void SetUp() override {
    assets_.Write("standard/src/style.css", "body{}\n");
    assets_.Write("shop.example/index.html", "<!DOCTYPE html><html>shop</html>\n");
    metrics_port_ = FreePort();
    server_ = Server::Start(
        assets_.path().string(), {"-u", "-t", std::string(kToken)},
        StartOptions{.environment = {
                         {"MAINTENANCE_ACCESS_LOG", "on"},
                         {"MAINTENANCE_METRICS", "127.0.0.1:" + std::to_string(metrics_port_)},
                         {"NO_COLOR", "1"},
                         {"MAINTENANCE_SANDBOX", "off"},
                     }});
    ASSERT_NE(server_, nullptr);
  }

  std::map<std::string, double> Scrape() {
    Response r = Exchange(metrics_port_, "GET /metrics HTTP/1.1\r\nHost: m\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return Samples(r.body);
  }

  AssetsTree assets_;
  int metrics_port_ = 0;
  std::unique_ptr<Server> server_;
};

TEST_F(Observed, CountersMoveWithRequestsAndTheMainPortAnswersAsBefore) {
  auto before = Scrape();
  // The version label is the one --version shows.
  std::string info;
  for (const auto& [name, value] : before) {
    if (name.starts_with("maintenance_build_info{version=\"")) info = name;
  }
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(before[info], 1);
  const std::string version = info.substr(info.find('"') + 1, info.rfind('"') - info.find('"') - 1);
  EXPECT_FALSE(version.empty());
  EXPECT_NE(e2e::Run({"-v"}).out.find(version), std::string::npos);
  EXPECT_GT(before["process_start_time_seconds"], 1.6e9);

  Response page = Exchange(server_->port(), Get("/", "shop.example"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<!DOCTYPE html><html>shop</html>\n");
  EXPECT_EQ(Exchange(server_->port(), Get("/src/style.css")).status, 200);
  EXPECT_EQ(Exchange(server_->port(), Get("/src/missing.css")).status, 404);
  EXPECT_EQ(
      Exchange(server_->port(), Get("/x", "example.test", "Accept: application/json\r\n")).body,
      "{}");
  EXPECT_EQ(
      Exchange(server_->port(), UploadRequest("/shop.example/maintenance", "wrong", "x")).status,
      401);
  EXPECT_EQ(
      Exchange(server_->port(), UploadRequest("/shop.example/maintenance", std::string(kToken),
                                              "<!DOCTYPE html><html>closed</html>"))
          .status,
      200);
  EXPECT_EQ(Exchange(server_->port(), "GET / HTTP/1.1\r\nHost: a b\r\n\r\n").status, 400);
  // Every client connection was closed by the client: none is left open
  // but the scrape's own, which goes to the other listener.
  auto after = Scrape();
  auto moved = [&](const std::string& name) { return after[name] - before[name]; };
  EXPECT_EQ(moved("maintenance_requests_total{kind=\"page\",code=\"2xx\"}"), 1);
  EXPECT_EQ(moved("maintenance_requests_total{kind=\"static\",code=\"2xx\"}"), 1);
  EXPECT_EQ(moved("maintenance_requests_total{kind=\"static\",code=\"4xx\"}"), 1);
  EXPECT_EQ(moved("maintenance_requests_total{kind=\"json_probe\",code=\"4xx\"}"), 1);
  EXPECT_EQ(moved("maintenance_requests_total{kind=\"upload\",code=\"4xx\"}"), 1);
  EXPECT_EQ(moved("maintenance_requests_total{kind=\"upload\",code=\"2xx\"}"), 1);
  EXPECT_EQ(moved("maintenance_requests_total{kind=\"refused\",code=\"4xx\"}"), 1);
  EXPECT_EQ(moved("maintenance_uploads_total{outcome=\"stored\"}"), 1);
  EXPECT_EQ(moved("maintenance_uploads_total{outcome=\"refused\"}"), 1);
  EXPECT_EQ(moved("maintenance_uploads_total{outcome=\"failed\"}"), 0);
  EXPECT_GE(moved("maintenance_sent_bytes_total"), static_cast<double>(page.raw.size()));

  // The gauges follow the connections that are open.
  Connection held(server_->port());
  held.Send(Get("/"));
  EXPECT_EQ(held.Read().status, 200);
  Connection partial(server_->port());
  partial.Send("GET / HTTP/1.1\r\n");
  // Connections closed by the client end on the server a moment later, a
  // refused one after lingering for half a second.
  std::map<std::string, double> open;
  for (int i = 0; i < 60; ++i) {
    open = Scrape();
    if (open["maintenance_open_connections"] == 2 && open["maintenance_idle_connections"] == 2)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(open["maintenance_open_connections"], 2);
  EXPECT_EQ(open["maintenance_idle_connections"], 2);

  EXPECT_EQ(Exchange(metrics_port_, "GET /other HTTP/1.1\r\nHost: m\r\n\r\n").status, 404);
  EXPECT_EQ(Exchange(metrics_port_, "POST /metrics HTTP/1.1\r\nHost: m\r\n\r\n").status, 404);
}

TEST_F(Observed, EachExchangeIsOneLineWithWhatWasSentAndNothingForged) {
  Exchange(server_->port(), Get("/maintenance?q=%0Aforged=1", "shop.example"));
  Exchange(server_->port(), Get("/src/style.css"));
  Exchange(server_->port(), Get("/a/../b"));
  Exchange(server_->port(), UploadRequest("/shop.example/maintenance", "wrong-token", "x"));
  // A field value that carries a control byte and quotes.
  Exchange(server_->port(), "GET /\"x\" HTTP/1.1\r\nHost: shop.example\r\nUser-Agent: z\r\n\r\n");
  Exchange(server_->port(),
           std::string("GET / HTTP/1.1\r\nHost: ") + std::string(2 << 20, 'h') + "\r\n\r\n");
  const std::vector<std::string> lines = AccessLines(*server_, 6);
  ASSERT_EQ(lines.size(), 6u) << server_->Stderr();
  const std::regex shape(
      R"(^\S+ INF \[vy-maintenance\] \[access\] request bytes=\d+ client=127\.0\.0\.1:\d+ .*duration=\d+\.\d{3}ms .*status=\d{3}.*$)");
  for (const std::string& line : lines) {
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << "NO_COLOR keeps colours out";
    EXPECT_EQ(line.find("wrong-token"), std::string::npos) << line;
  }
  EXPECT_NE(lines[0].find("file=standard/maintenance.html"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("host=shop.example"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("method=GET"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("sent=page"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("target=/maintenance?q=%0Aforged=1"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("file=standard/src/style.css"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("sent=static status=200"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("sent=redirect status=301 target=/a/../b"), std::string::npos)
      << lines[2];
  EXPECT_NE(lines[3].find("outcome=\"refused: invalid token\" sent=upload status=401"),
            std::string::npos)
      << lines[3];
  EXPECT_NE(lines[4].find("target=\"/\\\"x\\\"\""), std::string::npos) << lines[4];
  EXPECT_NE(lines[5].find("sent=refused-431 status=431"), std::string::npos) << lines[5];
  EXPECT_EQ(lines[5].find("method="), std::string::npos) << "a refused head is not parsed";
}

struct BadSetting {
  std::string variable;
  std::string value;
  std::string message;
  std::vector<std::string> args = {};
  bool before_banner = true;
};

TEST(ObserveSettings, UnknownValuesStopTheStart) {
  AssetsTree assets;
  const std::vector<BadSetting> cases = {
      {"MAINTENANCE_ACCESS_LOG", "yes",
       "MAINTENANCE_ACCESS_LOG must be \"on\", \"json\" or \"off\", not \"yes\""},
      {"MAINTENANCE_ACCESS_LOG", "JSON",
       "MAINTENANCE_ACCESS_LOG must be \"on\", \"json\" or \"off\", not \"JSON\""},
      {"MAINTENANCE_METRICS", "9100",
       "MAINTENANCE_METRICS must be the address and port to serve the metrics on, such as "
       "127.0.0.1:9100, not \"9100\""},
      {"MAINTENANCE_METRICS",
       "127.0.0.1:notaport",
       "metrics: listen tcp 127.0.0.1:notaport",
       {},
       false},
      {"MAINTENANCE_ERROR_BACKEND", "yes",
       "MAINTENANCE_ERROR_BACKEND must be \"on\" or \"off\", not \"yes\""},
      {"MAINTENANCE_ERROR_BACKEND",
       "on",
       "MAINTENANCE_ERROR_BACKEND=on does not go with update mode (-u)",
       {"-u", "-t", "token"}},
      {"MAINTENANCE_RETRY_AFTER", "1.5",
       "MAINTENANCE_RETRY_AFTER must be a whole number of seconds, not \"1.5\""},
      {"MAINTENANCE_RETRY_AFTER", "-5",
       "MAINTENANCE_RETRY_AFTER must be a whole number of seconds, not \"-5\""},
  };
  for (const BadSetting& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value);
    std::vector<std::string> args = {"-l", "127.0.0.1:" + std::to_string(FreePort()), "-f",
                                     assets.path().string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult run = e2e::Run(args, {}, 10s, StartOptions{.environment = {{c.variable, c.value}}});
    EXPECT_EQ(run.status, 1);
    if (c.before_banner) {
      EXPECT_EQ(run.out, "") << "the banner came first";
    }
    // Messages are shown in lower case.
    std::string message = c.message;
    for (char& ch : message) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
  }
}

// The error backend's wiring in the program; its decisions are the table
// of maintenance/error_backend_test.cc.
TEST(ErrorBackendMode, AnswersWithTheCodeAndItsHealthCheck) {
  AssetsTree assets;
  auto server = Server::Start(assets.str(), {},
                              StartOptions{.environment = {{"MAINTENANCE_ERROR_BACKEND", "on"},
                                                           {"MAINTENANCE_RETRY_AFTER", "60"}}});
  ASSERT_NE(server, nullptr);
  EXPECT_NE(server->Stdout().find("Error Backend: \ttrue"), std::string::npos) << server->Stdout();
  Response page = Exchange(server->port(), Get("/", "example.test", "X-Code: 503\r\n"));
  EXPECT_EQ(page.status, 503);
  EXPECT_EQ(page.Header("Retry-After"), "60");
  EXPECT_EQ(page.Header("Cache-Control"), "no-store");
  EXPECT_EQ(page.body, "standard maintenance\n");
  Response health = Exchange(server->port(), Get("/healthz"));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
  // Off, the same request is the index page, as ever.
  auto plain = Server::Start(assets.str(), {},
                             StartOptions{.environment = {{"MAINTENANCE_ERROR_BACKEND", "off"}}});
  ASSERT_NE(plain, nullptr);
  Response index = Exchange(plain->port(), Get("/", "example.test", "X-Code: 503\r\n"));
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "standard index\n");
}

TEST(ObserveSettings, MetricsPortTakenStopsTheStart) {
  AssetsTree assets;
  auto first = Server::Start(assets.path().string());
  ASSERT_NE(first, nullptr);
  RunResult run = e2e::Run(
      {"-l", "127.0.0.1:" + std::to_string(FreePort()), "-f", assets.path().string()}, {}, 10s,
      StartOptions{
          .environment = {{"MAINTENANCE_METRICS", "127.0.0.1:" + std::to_string(first->port())}}});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(
      run.err.find("metrics: listen tcp 127.0.0.1:" + std::to_string(first->port()) + ": bind: "),
      std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace e2e
