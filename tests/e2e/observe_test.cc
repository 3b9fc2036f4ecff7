// The access log and the metrics listener, switched on by their variables:
// one line per exchange with what was sent and nothing a client could use
// to forge a line; counters that move as requests are answered, on a port
// of their own while the main port answers as before; and values that stop
// the start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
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

// Starts the server as a process of its own, talks to it over real sockets and judges it by three
// outputs: its replies, its standard error and the metrics text. Each test starts its own server,
// so counters begin at zero and the log holds that test's exchanges alone. Counter checks scrape,
// send requests, scrape again and compare the two maps by series name. Log checks send a known
// number of exchanges and then poll, because a line may reach standard error after its reply has
// reached the client. The tests of settings run the program to its end and look at the exit status
// and the error text. The token below is both the one the server is started with and the one that
// must not turn up in the JSON lines.
constexpr std::string_view kToken = "observe-token";

// Waits up to 5 s for the server's standard error to hold `count` access
// lines (written by a thread of their own every few milliseconds): those
// holding `marker`, "[access]" in the key=value form, "{" in the JSON one.
std::vector<std::string> AccessLines(Server& server, size_t count,
                                     std::string_view marker = "[access]") {
  // On a timeout the lines found so far are returned without a failure, so the caller has to check
  // the size. More lines than asked for are returned too, which lets a caller's equality check
  // catch an exchange that was logged twice.
  std::vector<std::string> lines;
  for (int i = 0; i < 100; ++i) {
    // Each round parses the whole of standard error again, so without this the lines of earlier
    // rounds would be counted a second time and the wait would end too soon.
    lines.clear();
    std::istringstream err(server.Stderr());
    for (std::string line; std::getline(err, line);) {
      if (line.find(marker) != std::string::npos) lines.push_back(line);
    }
    if (lines.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return lines;
}

// The samples of an exposition: "name{labels}" to value.
std::map<std::string, double> Samples(const std::string& text) {
  // A name given twice keeps its last value. Callers read the map with operator[], which adds a
  // missing name as 0, so a check against 0 says nothing about whether the series exists unless
  // count() is asked first.
  std::map<std::string, double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // The split is at the last space because a label value may hold spaces itself: from `m{a="b
    // c"} 3` come the name `m{a="b c"}` and the value 3. A line with no space at all goes to
    // std::stod whole, which throws unless it begins with a number, and so fails the test.
    const size_t space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

// Runs for each test a server with the key=value access log and the metrics listener both on.
// Updates are enabled with the shared token, so uploads can be made as well.
class Observed : public ::testing::Test {
 protected:
  void SetUp() override {
    assets_.Write("standard/src/style.css", "body{}\n");
    assets_.Write("shop.example/index.html", "<!DOCTYPE html><html>shop</html>\n");
    // The port has to be known before the start, since it goes into the server's environment and
    // is then used by Scrape().
    metrics_port_ = FreePort();
    server_ = Server::Start(
        assets_.path().string(), {"-u", "-t", std::string(kToken)},
        StartOptions{.environment = {
                         {"MAINTENANCE_ACCESS_LOG", "on"},
                         {"MAINTENANCE_METRICS", "127.0.0.1:" + std::to_string(metrics_port_)},
                         {"NO_COLOR", "1"},
                         {"MAINTENANCE_SANDBOX", "off"},
                     }});
    // A fatal failure in SetUp keeps the test body from running, so the tests may use server_
    // without checking it.
    ASSERT_NE(server_, nullptr);
  }

  // The checks here are EXPECT ones because the ASSERT macros return from the function without a
  // value, which does not compile in one that returns a map. After a failed scrape the caller
  // therefore goes on with whatever samples the body gave.
  std::map<std::string, double> Scrape() {
    Response r = Exchange(metrics_port_, "GET /metrics HTTP/1.1\r\nHost: m\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return Samples(r.body);
  }

  // Members are destroyed in reverse order, so the server goes before the tree of files it serves.
  // Declaring server_ above assets_ would turn that round.
  AssetsTree assets_;
  int metrics_port_ = 0;
  std::unique_ptr<Server> server_;
};

// Takes one scrape, makes nine exchanges of known kind and status, and takes a second scrape. The
// differences are then checked three ways: per series, as a total, and against the duration
// histogram.
TEST_F(Observed, CountersMoveWithRequestsAndTheMainPortAnswersAsBefore) {
  auto before = Scrape();
  // The version label is the one --version shows.
  std::string info;
  for (const auto& [name, value] : before) {
    if (name.starts_with("maintenance_build_info{version=\"")) info = name;
  }
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(before[info], 1);
  // Takes what lies between the first and the last quote. In
  // `maintenance_build_info{version="1.2"}` these are at 31 and 35, so three characters are taken
  // from 32 on. This holds while version is the only label, as a second one would move the last
  // quote.
  const std::string version = info.substr(info.find('"') + 1, info.rfind('"') - info.find('"') - 1);
  EXPECT_FALSE(version.empty());
  EXPECT_NE(e2e::Run({"-v"}).out.find(version), std::string::npos);
  // 1.6e9 seconds since the epoch falls in the year 2020, so a missing sample, a zero or a time
  // counted from the machine's boot does not pass.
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
  EXPECT_EQ(Exchange(server_->port(), Get("/a/../b")).status, 301);
  // The Host value is 2 MiB long, beyond what the server takes as a head, so the reply is 431 and
  // the exchange counts as refused.
  EXPECT_EQ(Exchange(server_->port(), std::string("GET / HTTP/1.1\r\nHost: ") +
                                          std::string(2 << 20, 'h') + "\r\n\r\n")
                .status,
            431);
  // Every client connection was closed by the client: none is left open
  // but the scrape's own, which goes to the other listener.
  auto after = Scrape();
  // A series missing from either scrape reads as 0, so one that first appears in the second scrape
  // has moved by its full value.
  auto moved = [&](const std::string& name) { return after[name] - before[name]; };
  // Each status the service sends of its own accord is counted as itself,
  // never in its class.
  const std::vector<std::pair<std::string, std::string>> counted = {
      {"page", "200"},       {"static", "200"},   {"static", "404"},
      {"json_probe", "404"}, {"upload", "401"},   {"upload", "200"},
      {"refused", "400"},    {"redirect", "301"}, {"refused", "431"},
  };
  double requests = 0;
  // Adds up the movement of every request series, whatever its labels. Being equal to the nine
  // expected pairs, the total shows that no other kind or code moved and that the scrapes
  // themselves were left out. Reading through moved() may add names to `before`, but not to the
  // map being walked.
  for (const auto& [name, value] : after) {
    if (name.starts_with("maintenance_requests_total{")) requests += moved(name);
  }
  EXPECT_EQ(requests, static_cast<double>(counted.size()));
  for (const auto& [kind, code] : counted) {
    SCOPED_TRACE(kind + " " + code);
    EXPECT_EQ(moved("maintenance_requests_total{kind=\"" + kind + "\",code=\"" + code + "\"}"), 1);
    // The class is made from the first digit, so for 404 the series with code 4xx must stay where
    // it was. Otherwise one reply would be counted twice.
    EXPECT_EQ(moved("maintenance_requests_total{kind=\"" + kind + "\",code=\"" + code.substr(0, 1) +
                    "xx\"}"),
              0);
  }
  // The duration histogram: cumulative buckets ending in +Inf, which is its
  // count, and a count per kind that is the requests of that kind.
  const std::vector<std::string> bounds = {
      "0.0001", "0.00025", "0.0005", "0.001", "0.0025", "0.005", "0.01", "0.025", "0.05",
      "0.1",    "0.25",    "0.5",    "1",     "2.5",    "5",     "10",   "+Inf"};
  // Sums the movement over the kinds listed here. It reaches nine only if these kinds cover every
  // request that was timed.
  double counts = 0;
  for (const std::string kind :
       {"other", "page", "static", "json_probe", "not_found", "redirect", "upload", "refused"}) {
    SCOPED_TRACE(kind);
    const std::string labels = "{kind=\"" + kind + "\"";
    double previous = 0;
    for (const std::string& le : bounds) {
      // The bound is part of the series name and is compared as text, so the server has to write
      // 0.00025 just like that and not as 2.5e-04.
      const std::string bucket =
          "maintenance_request_duration_seconds_bucket" + labels + ",le=\"" + le + "\"}";
      // Asked before the value is read, because operator[] would add a missing bucket as 0 and
      // that could pass the comparison below.
      ASSERT_EQ(after.count(bucket), 1u) << bucket;
      EXPECT_GE(after[bucket], previous) << bucket;
      previous = after[bucket];
    }
    const double count = after["maintenance_request_duration_seconds_count" + labels + "}"];
    // After the loop `previous` holds the +Inf bucket, which takes in every observation and so
    // must equal the count.
    EXPECT_EQ(previous, count);
    double of_kind = 0;
    for (const auto& [name, value] : after) {
      // The comma at the end of the prefix takes in the kind's series for all codes. For `static`
      // these are the 200 and the 404, so its count must be 2.
      if (name.starts_with("maintenance_requests_total" + labels + ",")) of_kind += value;
    }
    EXPECT_EQ(count, of_kind);
    counts += moved("maintenance_request_duration_seconds_count" + labels + "}");
    // Every reply here took less than a second and more than nothing.
    const double sum = after["maintenance_request_duration_seconds_sum" + labels + "}"];
    // With each reply under a second, the sum of n durations is at most n, and for a kind without
    // requests both sides are 0. A sum kept in milliseconds would most likely break this.
    EXPECT_LE(sum, count);
    if (count > 0) {
      EXPECT_GT(sum, 0);
      EXPECT_EQ(after["maintenance_request_duration_seconds_bucket" + labels + ",le=\"1\"}"],
                count);
    }
  }
  EXPECT_EQ(counts, static_cast<double>(counted.size()));
  // The log keeps up with this little.
  EXPECT_EQ(after.count("maintenance_access_log_dropped_lines_total"), 1u);
  // The presence check above gives this one its meaning, since a missing series would read as 0 as
  // well.
  EXPECT_EQ(after["maintenance_access_log_dropped_lines_total"], 0);
  EXPECT_EQ(moved("maintenance_uploads_total{outcome=\"stored\"}"), 1);
  // The upload with the wrong token is the refused one. It is counted here and also among the
  // requests as upload with 401.
  EXPECT_EQ(moved("maintenance_uploads_total{outcome=\"refused\"}"), 1);
  EXPECT_EQ(moved("maintenance_uploads_total{outcome=\"failed\"}"), 0);
  // This is a lower bound taken from a single reply, head included, as the other eight replies add
  // bytes of their own.
  EXPECT_GE(moved("maintenance_sent_bytes_total"), static_cast<double>(page.raw.size()));

  // The gauges follow the connections that are open.
  Connection held(server_->port());
  // This connection has had its reply and is kept open, while the next one has sent a request line
  // but not the end of its head. Both have to count as open and as idle, which gives 2 and 2, and
  // both objects must live until the polling below is done.
  held.Send(Get("/"));
  EXPECT_EQ(held.Read().status, 200);
  Connection partial(server_->port());
  partial.Send("GET / HTTP/1.1\r\n");
  // Connections closed by the client end on the server a moment later, a
  // refused one after lingering for half a second.
  std::map<std::string, double> open;
  // Sixty rounds with pauses of 50 ms give at least 3 s, well beyond the half second for which a
  // refused connection lingers. The last scrape is kept, so a failure shows the figures that were
  // really seen.
  for (int i = 0; i < 60; ++i) {
    open = Scrape();
    if (open["maintenance_open_connections"] == 2 && open["maintenance_idle_connections"] == 2)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(open["maintenance_open_connections"], 2);
  EXPECT_EQ(open["maintenance_idle_connections"], 2);

  EXPECT_EQ(Exchange(metrics_port_, "GET /other HTTP/1.1\r\nHost: m\r\n\r\n").status, 404);
  // The path alone is not enough: another method on /metrics gets the same 404 as an unknown path.
  EXPECT_EQ(Exchange(metrics_port_, "POST /metrics HTTP/1.1\r\nHost: m\r\n\r\n").status, 404);
}

// The metrics port is served by the server's loops, many connections at
// once: clients that connect and say nothing, or half a head, hold up no
// scrape, and are not counted as the service's clients.
TEST_F(Observed, SilentConnectionsOnTheMetricsPortHoldUpNoScrape) {
  std::vector<std::unique_ptr<Connection>> silent;
  // The vector owns the connections and so keeps all twenty open until the test ends, past both
  // scrapes.
  for (int i = 0; i < 20; ++i) silent.push_back(std::make_unique<Connection>(metrics_port_));
  // The blank line that ends a head is missing, so the server has to go on waiting for this client
  // while it answers the scrape.
  silent.front()->Send("GET /metrics HTTP/1.1\r\n");
  const auto start = std::chrono::steady_clock::now();
  auto samples = Scrape();
  const auto took = std::chrono::steady_clock::now() - start;
  std::printf("scrape with 20 silent connections: %.1f ms\n",
              std::chrono::duration<double, std::milli>(took).count());
  // The figure is what the scrape took with a connection answered at a
  // time; a loaded machine may take some of it.
  if (!kSanitized) {
    EXPECT_LT(took, std::chrono::seconds(1));
  }
  // The twenty silent connections and the scrape's own are open at this moment, yet the gauge is
  // for the main port, where nobody has connected.
  EXPECT_EQ(samples["maintenance_open_connections"], 0);
  // A second scrape sees the first as no request of the service.
  double requests = 0;
  // The map returned by Scrape() is a temporary that the range-based for keeps alive until the
  // loop ends.
  for (const auto& [name, value] : Scrape()) {
    if (name.starts_with("maintenance_requests_total{")) requests += value;
  }
  EXPECT_EQ(requests, 0) << "scrapes counted as the service's requests";
}

// Sends seven exchanges that differ in what the log has to say about them, waits for seven lines
// and checks the text of each. Fields are written in alphabetical order of their keys, which is
// why the checks can name neighbouring fields in one string.
TEST_F(Observed, EachExchangeIsOneLineWithWhatWasSentAndNothingForged) {
  Exchange(server_->port(), Get("/maintenance?q=%0Aforged=1", "shop.example",
                                "X-Forwarded-For: 203.0.113.7\r\nX-Request-ID: r-1\r\n"));
  Exchange(server_->port(), Get("/src/style.css"));
  Exchange(server_->port(), Get("/a/../b"));
  Exchange(server_->port(), UploadRequest("/shop.example/maintenance", "wrong-token", "x"));
  // A field value that carries a control byte and quotes.
  Exchange(server_->port(), "GET /\"x\" HTTP/1.1\r\nHost: shop.example\r\nUser-Agent: z\r\n\r\n");
  Exchange(server_->port(),
           std::string("GET / HTTP/1.1\r\nHost: ") + std::string(2 << 20, 'h') + "\r\n\r\n");
  Exchange(server_->port(), "GET / HTTP/1.1\r\nHost: a b\r\n\r\n");
  const std::vector<std::string> lines = AccessLines(*server_, 7);
  // Exactly seven, one per exchange above. An eighth would mean that an exchange was logged twice
  // or that a client's value had begun a line of its own.
  ASSERT_EQ(lines.size(), 7u) << server_->Stderr();
  // Fixes the fields shared by replies and refusals alike: bytes, client, duration with three
  // decimals, and status, in that order. The gaps between them leave room for the fields that only
  // some lines have.
  const std::regex shape(
      R"(^\S+ INF \[vy-maintenance\] \[access\] request bytes=\d+ client=127\.0\.0\.1:\d+ .*duration=\d+\.\d{3}ms .*status=\d{3}.*$)");
  for (const std::string& line : lines) {
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << "NO_COLOR keeps colours out";
    EXPECT_EQ(line.find("wrong-token"), std::string::npos) << line;
  }
  // A line is written when its exchange ends, which on another loop may be
  // after the next one's: each is found by what only it holds.
  auto line = [&](std::string_view marker) -> const std::string& {
    // The lambda returns a reference, so the value for "nothing found" has to outlive the call,
    // and a plain local would dangle. ADD_FAILURE does not stop the test, and the checks that look
    // for text then fail on the empty string too.
    static const std::string none;
    for (const std::string& l : lines) {
      if (l.find(marker) != std::string::npos) return l;
    }
    ADD_FAILURE() << "no line holds " << marker;
    return none;
  };
  const std::string& page = line("file=standard/maintenance.html");
  const std::string& style = line("file=standard/src/style.css");
  const std::string& redirect = line("sent=redirect");
  const std::string& upload = line("sent=upload");
  const std::string& quoted = line("user_agent=z");
  const std::string& too_large = line("status=431");
  const std::string& bad_host = line("status=400");
  EXPECT_NE(page.find("file=standard/maintenance.html"), std::string::npos) << page;
  EXPECT_NE(page.find("host=shop.example"), std::string::npos) << page;
  EXPECT_NE(page.find("method=GET"), std::string::npos) << page;
  EXPECT_NE(page.find("sent=page"), std::string::npos) << page;
  // The target is logged as it was sent, with %0A left undecoded. Decoded, it would be a newline,
  // and the rest of the value would stand as a line of its own.
  EXPECT_NE(page.find("target=/maintenance?q=%0Aforged=1"), std::string::npos) << page;
  // The spaces at both ends tie the field to its neighbours and show that simple values are
  // written without quotes.
  EXPECT_NE(page.find(" forwarded_for=203.0.113.7 host=shop.example "), std::string::npos) << page;
  EXPECT_NE(page.find(" request_id=r-1 sent=page "), std::string::npos) << page;
  EXPECT_TRUE(page.ends_with(" version=HTTP/1.1")) << page;
  EXPECT_NE(style.find("file=standard/src/style.css"), std::string::npos) << style;
  EXPECT_NE(style.find("sent=static status=200"), std::string::npos) << style;
  EXPECT_NE(redirect.find("sent=redirect status=301 target=/a/../b"), std::string::npos)
      << redirect;
  // A value with spaces is put in quotes, so its words cannot be taken for further fields. The
  // line names the reason for the refusal but not the token that was sent.
  EXPECT_NE(upload.find("outcome=\"refused: invalid token\" sent=upload status=401"),
            std::string::npos)
      << upload;
  // Quotes within a value are escaped with a backslash and the whole value is quoted, so the
  // target /"x" is logged as "/\"x\"".
  EXPECT_NE(quoted.find("target=\"/\\\"x\\\"\" user_agent=z version=HTTP/1.1"), std::string::npos)
      << quoted;
  EXPECT_NE(too_large.find("sent=refused-431 status=431"), std::string::npos) << too_large;
  EXPECT_EQ(too_large.find("method="), std::string::npos) << "a refused head is not parsed";
  EXPECT_EQ(too_large.find("version="), std::string::npos) << too_large;
  // Nothing follows the status here: a request refused for its Host header has no target,
  // user_agent or version in its line, though the request line itself was well formed.
  EXPECT_TRUE(bad_host.ends_with(" reason=\"malformed Host header\" sent=refused-400 status=400"))
      << bad_host;
}

// The JSON check of every line: strict UTF-8, one object, the fields
// every line has with their types, each value cut at 1 KiB, no token; and
// the hostile request's values as they were sent, invalid bytes as U+FFFD.
constexpr std::string_view kCheckJson = R"(import json, re, sys
lines, token = sys.argv[1], sys.argv[2]
n = 0
for raw in open(lines, 'rb'):
    raw = raw.rstrip(b'\n')
    assert token.encode() not in raw, raw
    o = json.loads(raw.decode('utf-8'))
    assert isinstance(o, dict), o
    assert re.fullmatch(r'\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z', o['time']), o
    for k in ('status', 'bytes', 'duration_ms'):
        assert type(o[k]) in (int, float), (k, o)
    for k in ('client', 'sent'):
        assert isinstance(o[k], str), (k, o)
    for k, v in o.items():
        assert not isinstance(v, str) or len(v) <= 1024, (k, len(v))
    if o.get('request_id') == 'hostile\t"\\':
        assert o['user_agent'] == 'a"b\\c\t\ufffd\u00e9\ufffd\ufffd' + 'u' * (1024 - 11), o['user_agent']
        assert o['referrer'] == '\ufffd\ufffd</script>', o['referrer']
        assert o['forwarded_for'] == '203.0.113.9, "x\\', o['forwarded_for']
        assert o['x_code'] == '\ufffd503', o['x_code']
        assert o['original_uri'] == '/"}{\ufffd', o['original_uri']
        assert o['target'] == '/"q\\' + 'a' * (1024 - 4), o['target']
    n += 1
print('ok', n)
)";

// Runs `command` through the shell, bounded by `timeout`, and gives its
// exit status and what it wrote to its standard output and error.
std::pair<int, std::string> Shell(const std::string& command, const std::filesystem::path& out) {
  // The prefix means that `command` must begin with a program, as timeout cannot run shell syntax.
  // A command that takes longer than 120 s is ended and gives timeout's own exit status, 124. The
  // output path is put in single quotes and so must not contain one.
  const int status =
      std::system(("timeout 120 " + command + " >'" + out.string() + "' 2>&1").c_str());
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  // The value from std::system is a wait status, not an exit code, and has to be unpacked. If the
  // shell itself was ended by a signal there is no exit code, and -1 stands for that.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
}

// Makes twelve exchanges against a server that logs JSON, then reads the lines in two ways: as
// text, to fix the order and spelling of fields, and through real JSON parsers, to show that each
// line is valid whatever bytes the client sent.
TEST(JsonAccessLog, EveryLineOfAMixedRunIsAJsonObjectWithItsFields) {
  AssetsTree assets;
  assets.Write("standard/src/style.css", "body{}\n");
  assets.Write("shop.example/index.html", "<!DOCTYPE html><html>shop</html>\n");
  {
    const auto big = assets.path() / "standard/src/big.bin";
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Sets the length to 256 MiB without writing any data, so the file is quick to make. The size
    // is far more than socket buffers hold, so the reply cannot end while the client does not
    // read.
    ASSERT_EQ(::ftruncate(fd, 256 << 20), 0);
    ::close(fd);
  }
  auto server = Server::Start(assets.str(), {"-u", "-t", std::string(kToken)},
                              StartOptions{.environment = {{"MAINTENANCE_ACCESS_LOG", "json"},
                                                           {"MAINTENANCE_SANDBOX", "off"}}});
  ASSERT_NE(server, nullptr);
  const int port = server->port();
  EXPECT_EQ(Exchange(port, Get("/", "shop.example",
                               "User-Agent: probe/1.0\r\nReferer: https://shop.example/\r\n"
                               "X-Forwarded-For: 203.0.113.7\r\nX-Request-ID: page\r\n"))
                .status,
            200);
  EXPECT_EQ(
      Exchange(port, Get("/src/style.css", "example.test", "X-Request-ID: static\r\n")).status,
      200);
  EXPECT_EQ(Exchange(port, Get("/x", "example.test",
                               "Accept: application/json\r\nX-Request-ID: probe\r\n"))
                .body,
            "{}");
  EXPECT_EQ(Exchange(port, Get("/a/../b", "example.test", "X-Request-ID: redirect\r\n")).status,
            301);
  EXPECT_EQ(Exchange(port, UploadRequest("/shop.example/maintenance", std::string(kToken),
                                         "<!DOCTYPE html><html>closed</html>"))
                .status,
            200);
  EXPECT_EQ(Exchange(port, UploadRequest("/shop.example/maintenance", "wrong", "x")).status, 401);
  EXPECT_EQ(Exchange(port, "GET / HTTP/1.1\r\nHost: a b\r\n\r\n").status, 400);
  // This and the request before it both give 400 but for different reasons, "malformed Host
  // header" and "bad value", and that is how their lines are told apart further down.
  EXPECT_EQ(Exchange(port, "GET / HTTP/1.1\r\nHost: h\r\nX: \x01\r\n\r\n").status, 400);
  EXPECT_EQ(Exchange(port, "GET / HTTP/1.1\r\nX: " + std::string(1 << 20, 'x') + "\r\n\r\n").status,
            431);
  // HTTP/1.0 does not require a Host header, so this request is served rather than refused.
  EXPECT_EQ(Exchange(port, "GET /src/style.css HTTP/1.0\r\nX-Request-ID: old\r\n\r\n").status, 200);
  // Hostile bytes in every field the line records.
  EXPECT_NE(Exchange(port, "GET /\"q\\" + std::string(3000, 'a') +
                               " HTTP/1.1\r\nHost: example.test\r\n"
                               "User-Agent: a\"b\\c\t\xff\xc3\xa9\xe2\x80" +
                               std::string(3000, 'u') +
                               "\r\nReferer: \xc0\xaf</script>\r\n"
                               "X-Forwarded-For: 203.0.113.9, \"x\\\r\n"
                               "X-Request-ID: hostile\t\"\\\r\n"
                               "X-Code: \x80"
                               "503\r\n"
                               "X-Original-URI: /\"}{\xfe\r\n\r\n")
                .status,
            0);
  // A client that leaves in the middle of a reply.
  {
    // The block ends the connection's life while the server still has most of the file to send.
    // The stall is awaited first, because a client leaving before that would not show that the
    // reply was cut off midway.
    Connection leaving(port);
    leaving.Send(Get("/src/big.bin", "example.test", "X-Request-ID: leaving\r\n"));
    ASSERT_TRUE(leaving.HasData(5s));
    ASSERT_TRUE(ReplyStalled(leaving, port)) << "the reply never waited for the client";
  }
  constexpr size_t kLines = 12;
  // The marker is the start of a JSON line, so other messages on standard error are not counted.
  const std::vector<std::string> lines = AccessLines(*server, kLines, "{\"time\":");
  ASSERT_EQ(lines.size(), kLines) << server->Stderr();
  // What each exchange's line says, found by what only it has.
  auto line_with = [&](std::string_view mark) {
    std::vector<std::string> found;
    for (const std::string& line : lines) {
      if (line.find(mark) != std::string::npos) found.push_back(line);
    }
    // A mark found twice is a failure as well, since the fields would then be checked on a line
    // picked by chance.
    EXPECT_EQ(found.size(), 1u) << mark;
    return found.empty() ? std::string() : found.front();
  };
  // Ties a text that occurs in one line alone to the pieces that line must hold. The pieces are
  // raw JSON, so they also fix the order of neighbouring keys, and one that ends in a closing
  // brace shows which field is last. The hostile request has no entry because the Python script
  // checks its values.
  struct Expected {
    std::string mark;
    std::vector<std::string> fields;
  };
  const std::vector<Expected> expected = {
      {R"("request_id":"page")",
       {R"("status":200,"method":"GET","target":"/","host":"shop.example","version":"HTTP/1.1")",
        R"("client":"127.0.0.1:)", R"("forwarded_for":"203.0.113.7")",
        R"("user_agent":"probe/1.0","referrer":"https://shop.example/","sent":"page",)"
        R"("file":"shop.example/index.html"})"}},
      {R"("request_id":"static")", {R"("sent":"static","file":"standard/src/style.css"})"}},
      {R"("request_id":"probe")", {R"("status":404,)", R"("sent":"json-probe")"}},
      {R"("request_id":"redirect")", {R"("status":301,)", R"("sent":"redirect")"}},
      {R"("outcome":"stored: shop.example/maintenance.html")",
       {R"("status":200,"method":"POST")", R"("sent":"upload")"}},
      {R"("outcome":"refused: invalid token")", {R"("status":401,)", R"("sent":"upload")"}},
      {R"("reason":"malformed Host header")", {R"("status":400,)", R"("sent":"refused-400")"}},
      {R"("reason":"bad value")", {R"("status":400,)", R"("sent":"refused-400")"}},
      {R"("sent":"refused-431")", {R"("status":431,)"}},
      {R"("request_id":"old")", {R"("version":"HTTP/1.0")", R"("sent":"static")"}},
      {R"("request_id":"leaving")", {R"("sent":"static")", R"(,"incomplete":true})"}},
  };
  for (const Expected& e : expected) {
    const std::string line = line_with(e.mark);
    for (const std::string& field : e.fields) {
      EXPECT_NE(line.find(field), std::string::npos) << field << " in " << line;
    }
  }
  // Every line is read by Python's json and by jq.
  TempDir work;
  // The lines were split at newlines when they were read, so each gets its newline back here. The
  // lambda is called on the spot and its result is the file's content.
  work.Write("lines.jsonl", [&] {
    std::string all;
    for (const std::string& line : lines) all.append(line).append("\n");
    return all;
  }());
  work.Write("check.py", std::string(kCheckJson));
  const std::string file = "'" + (work.path() / "lines.jsonl").string() + "'";
  // A failed assertion in the script ends Python with a nonzero status and a traceback, which
  // Shell captures and the check below prints.
  auto [python_status, python_out] = Shell(
      "python3 '" + (work.path() / "check.py").string() + "' " + file + " " + std::string(kToken),
      work.path() / "python.out");
  EXPECT_EQ(python_status, 0) << python_out;
  // The script prints how many lines it read, so the exact text shows that all twelve went through
  // its checks and nothing else was printed.
  EXPECT_EQ(python_out, "ok " + std::to_string(kLines) + "\n");
  // This goes to std::system directly because `command -v` is a shell builtin, which timeout could
  // not start.
  bool have_jq = std::system("command -v jq >/dev/null 2>&1") == 0;
  if (!have_jq) {
    have_jq = Shell("'" MAINTENANCE_SOURCE_DIR "/scripts/install-packages' --root-only jq",
                    work.path() / "install.out")
                  .first == 0;
  }
  if (!have_jq) {
    std::cout << "jq cannot be had here: the lines were read by Python only\n";
    // Without jq the test still passes, on the strength of the Python checks already made.
    return;
  }
  auto [jq_status, jq_out] =
      Shell("jq -r '[.status, .sent, (.duration_ms | type), (.time | length)] | @tsv' " + file,
            work.path() / "jq.out");
  EXPECT_EQ(jq_status, 0) << jq_out;
  std::istringstream jq_lines(jq_out);
  size_t read = 0;
  for (std::string line; std::getline(jq_lines, line); ++read) {
    // The 24 is the length of the time: 10 characters of date, a T, 12 for the time of day with
    // milliseconds, and a Z. The type column shows that the duration is a number and not a string.
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{3}\t[a-z0-9-]+\tnumber\t24)"))) << line;
  }
  EXPECT_EQ(read, kLines) << jq_out;
}

// One variable with a value the program must refuse, and the message expected for it. `args` are
// added to the usual arguments, for a value that is wrong only together with a flag. With
// `before_banner` false, standard output is simply not checked.
struct BadSetting {
  std::string variable;
  std::string value;
  std::string message;
  std::vector<std::string> args = {};
  bool before_banner = true;
};

// Runs the program once per case with just that variable set, and expects exit status 1 and the
// message on standard error.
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
    // A free port for the main listener keeps a port already in use from being the reason the
    // start fails.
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
    // The cast matters because std::tolower is undefined for negative values, which a plain char
    // may have. The expected text alone is lowered, so the program's own output must already be in
    // lower case.
    for (char& ch : message) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
  }
}

// Under the sandbox (on, as by default), with the access log off: the
// process's own figures are read, plausible, and the dropped lines are 0.
TEST(MetricsUnderTheSandbox, TheProcessFiguresAreThereAndPlausible) {
  AssetsTree assets;
  const int metrics_port = FreePort();
  // The limit on open files is set here so that process_max_fds has a known value to be compared
  // with.
  auto server = Server::Start(
      assets.str(), {},
      StartOptions{
          .max_open_files = 4096,
          .environment = {{"MAINTENANCE_METRICS", "127.0.0.1:" + std::to_string(metrics_port)}}});
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->Stderr().find("turned off"), std::string::npos) << server->Stderr();
  EXPECT_EQ(Exchange(server->port(), Get("/")).status, 200);
  Response r = Exchange(metrics_port, "GET /metrics HTTP/1.1\r\nHost: m\r\n\r\n");
  ASSERT_EQ(r.status, 200);
  for (const std::string type :
       {"# TYPE process_resident_memory_bytes gauge", "# TYPE process_virtual_memory_bytes gauge",
        "# TYPE process_cpu_seconds_total counter", "# TYPE process_open_fds gauge",
        "# TYPE process_max_fds gauge", "# TYPE process_threads gauge",
        "# TYPE maintenance_access_log_dropped_lines_total counter"}) {
    // Samples() drops the comment lines, so the types are looked for in the body itself. The
    // newline at the end makes sure the type is the whole rest of the line.
    EXPECT_NE(r.body.find(type + "\n"), std::string::npos) << type;
  }
  auto samples = Samples(r.body);
  const double resident = samples["process_resident_memory_bytes"];
  // The range is 1 MiB to 1 GiB. A figure given in the wrong unit falls below it: 10 MiB counted
  // in pages of 4 KiB would read 2560.
  EXPECT_GT(resident, 1 << 20);
  EXPECT_LT(resident, 1u << 30);
  EXPECT_GE(samples["process_virtual_memory_bytes"], resident);
  EXPECT_GE(samples["process_cpu_seconds_total"], 0);
  EXPECT_LT(samples["process_cpu_seconds_total"], 60);
  // Standard input, output and error, the two listeners, the scrape's own.
  EXPECT_GE(samples["process_open_fds"], 5);
  EXPECT_LT(samples["process_open_fds"], 4096);
  EXPECT_EQ(samples["process_max_fds"], 4096);
  // The main thread and at least one event loop, which also serves the
  // metrics port: a machine of one or two processors runs a single loop.
  EXPECT_GE(samples["process_threads"], 2);
  EXPECT_LT(samples["process_threads"], 1000);
  EXPECT_EQ(samples["maintenance_access_log_dropped_lines_total"], 0);
}

// The error backend's usual codes are counted as themselves, any other in
// its class.
TEST(MetricsOfTheErrorBackend, ItsUsualCodesAreCountedAsThemselves) {
  AssetsTree assets;
  const int metrics_port = FreePort();
  auto server = Server::Start(
      assets.str(), {},
      StartOptions{
          .environment = {{"MAINTENANCE_ERROR_BACKEND", "on"},
                          {"MAINTENANCE_METRICS", "127.0.0.1:" + std::to_string(metrics_port)}}});
  ASSERT_NE(server, nullptr);
  // Pairs the code asked for with the label it is counted under. 429 and 418 share 4xx, so the
  // expected counts are 2 for 4xx and 1 for each of the other six labels.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"404", "404"}, {"500", "500"}, {"502", "502"}, {"503", "503"},
      {"504", "504"}, {"429", "4xx"}, {"501", "5xx"}, {"418", "4xx"},
  };
  for (const auto& [x_code, code] : cases) {
    // The client gets the exact code in every case; the grouping into classes concerns the metrics
    // alone.
    EXPECT_EQ(
        Exchange(server->port(), Get("/", "example.test", "X-Code: " + x_code + "\r\n")).status,
        std::stoi(x_code));
  }
  Response r = Exchange(metrics_port, "GET /metrics HTTP/1.1\r\nHost: m\r\n\r\n");
  ASSERT_EQ(r.status, 200);
  auto samples = Samples(r.body);
  std::map<std::string, double> expected;
  for (const auto& [x_code, code] : cases) ++expected[code];
  std::map<std::string, double> seen;
  for (const auto& [name, value] : samples) {
    const size_t at = name.find("code=\"");
    if (!name.starts_with("maintenance_requests_total{") || at == std::string::npos) continue;
    // `code="` is six characters long, so the label starts at at + 6 and runs to the next quote.
    // Series that stand at 0 are left out, since `expected` has no entry for them and the maps
    // would differ. Those of different kinds with the same code are added together.
    if (value != 0) seen[name.substr(at + 6, name.find('"', at + 6) - at - 6)] += value;
  }
  EXPECT_EQ(seen, expected);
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

// Uses the main port of a running server as the metrics port, so the bind is sure to fail. `first`
// has to stay alive until the run is over.
TEST(ObserveSettings, MetricsPortTakenStopsTheStart) {
  AssetsTree assets;
  auto first = Server::Start(assets.path().string());
  ASSERT_NE(first, nullptr);
  RunResult run = e2e::Run(
      {"-l", "127.0.0.1:" + std::to_string(FreePort()), "-f", assets.path().string()}, {}, 10s,
      StartOptions{
          .environment = {{"MAINTENANCE_METRICS", "127.0.0.1:" + std::to_string(first->port())}}});
  EXPECT_EQ(run.status, 1);
  // The check ends at "bind: " and leaves open the system's own wording of the error that follows.
  EXPECT_NE(
      run.err.find("metrics: listen tcp 127.0.0.1:" + std::to_string(first->port()) + ": bind: "),
      std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace e2e
