// The access log's lines: one per exchange whatever its values hold, in
// the component logger's style, and lines dropped under a flood counted
// and said.
#include "maintenance/access_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "maintenance/logger_internal.h"

namespace maintenance {
namespace {

class Captured {
 public:
  AccessLog::Writer Writer() {
    return [this](std::string_view lines) -> web::Result<void> {
      std::lock_guard lock(mutex_);
      text_.append(lines);
      ++writes_;
      return {};
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    std::istringstream in(text_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  int writes() {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
  int writes_ = 0;
};

std::shared_ptr<const Logger> AccessLogger() {
  return internal::GetZeroLog(
             false, [] { return std::chrono::system_clock::time_point(std::chrono::hours(1)); },
             [](std::string_view) -> web::Result<void> { return {}; })
      ->GetLog("access");
}

TEST(AccessLog, ClientValuesAreQuotedSoThatTheyCannotForgeALineOrAField) {
  Captured out;
  {
    AccessLog log(AccessLogger(), out.Writer(), true);
    log.Record({.peer = "192.0.2.1:4711",
                .method = "GET",
                .target = "/Shop\r\nINF forged=1",
                .host = "a\x1b[31mb status=200",
                .status = 200,
                .bytes_sent = 1234,
                .duration = std::chrono::microseconds(1500),
                .kind = web::ReplyKind::kPage,
                .note = "Shop.example/index.html"});
    log.Record({.peer = "[2001:db8::1]:80",
                .status = 431,
                .bytes_sent = 99,
                .kind = web::ReplyKind::kRefused,
                .complete = false});
  }
  const std::vector<std::string> lines = out.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "1970-01-01T01:00:00Z INF [access] request bytes=1234 client=192.0.2.1:4711 "
            "component=[access] duration=1.500ms file=Shop.example/index.html "
            "host=\"a\\x1b[31mb status=200\" method=GET sent=page status=200 "
            "target=\"/Shop\\r\\nINF forged=1\"");
  EXPECT_EQ(lines[1],
            "1970-01-01T01:00:00Z INF [access] request bytes=99 client=[2001:db8::1]:80 "
            "component=[access] duration=0.000ms incomplete=true sent=refused-431 status=431");
}

// Through a proxy's error path every target is "/": the line records what
// the visitor asked for, as the proxy passes it on, quoted and capped.
TEST(AccessLog, RecordsTheCodeAndTheTargetAProxyPassesOn) {
  Captured out;
  web::Headers fields;
  fields.Add("X-Code", "503");
  fields.Add("X-Original-URI", "/shop?q=\"x\" forged=1" + std::string(2000, 'a'));
  {
    AccessLog log(AccessLogger(), out.Writer(), true);
    log.Record({.peer = "192.0.2.1:4711",
                .method = "GET",
                .target = "/",
                .host = "shop.example",
                .status = 503,
                .bytes_sent = 10,
                .kind = web::ReplyKind::kPage,
                .request_headers = &fields});
  }
  const std::vector<std::string> lines = out.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "1970-01-01T01:00:00Z INF [access] request bytes=10 client=192.0.2.1:4711 "
            "component=[access] duration=0.000ms host=shop.example method=GET "
            "original_uri=\"/shop?q=\\\"x\\\" forged=1" +
                std::string(1024 - 20, 'a') + "\" sent=page status=503 target=/ x_code=503");
}

TEST(AccessLog, ColouredLinesAreTheComponentLoggersOwn) {
  Captured out;
  auto logger = AccessLogger();
  {
    AccessLog log(logger, out.Writer(), false);
    log.Record({.peer = "192.0.2.1:1",
                .method = "POST",
                .target = "/shop.example/index",
                .host = "Shop.example",
                .status = 200,
                .bytes_sent = 7,
                .kind = web::ReplyKind::kUpload,
                .note = "stored shop.example/index.html"});
  }
  const LogField fields[] = {
      {"client", "192.0.2.1:1"},
      {"host", "Shop.example"},
      {"method", "POST"},
      {"target", "/shop.example/index"},
      {"status", "200"},
      {"bytes", "7"},
      {"duration", "0.000ms"},
      {"sent", "upload"},
      {"outcome", "stored shop.example/index.html"},
  };
  ASSERT_EQ(out.Lines().size(), 1u);
  EXPECT_EQ(out.Lines()[0] + "\n", logger->Line(Level::kInfo, "request", fields));
}

TEST(AccessLog, AFloodDropsLinesAndSaysHowMany) {
  Captured out;
  uint64_t dropped = 0;
  constexpr int kRecords = 1000;
  {
    AccessLog log(AccessLogger(), out.Writer(), true, 8);
    for (int i = 0; i < kRecords; ++i) {
      log.Record({.peer = "192.0.2.1:1", .status = 200, .kind = web::ReplyKind::kPage});
    }
    dropped = log.dropped();
  }
  EXPECT_GT(dropped, 0u);
  const std::vector<std::string> lines = out.Lines();
  const auto notices = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("WRN [access] access log: ") != std::string::npos;
  });
  EXPECT_GE(notices, 1);
  uint64_t told = 0;
  for (const std::string& line : lines) {
    const size_t at = line.find("access log: ");
    if (at != std::string::npos) told += std::stoull(line.substr(at + 12));
  }
  EXPECT_EQ(told, dropped);
  EXPECT_EQ(lines.size() - static_cast<size_t>(notices) + dropped, size_t{kRecords});
  // Written in batches, not one write per line.
  EXPECT_LT(out.writes(), static_cast<int>(lines.size()));
}

}  // namespace
}  // namespace maintenance

namespace maintenance {
namespace {

TEST(AccessLog, AValueIsQuotedWhereverItsOneBadByteIs) {
  for (char bad : {' ', '"', '\\', '\x7f', '\x80', '\x01', '\n', '\xff'}) {
    for (size_t at = 0; at < 18; ++at) {
      std::string target(18, 'a');
      target[at] = bad;
      Captured out;
      {
        AccessLog log(AccessLogger(), out.Writer(), true);
        log.Record({.peer = "p", .target = target, .status = 200});
      }
      ASSERT_EQ(out.Lines().size(), 1u);
      EXPECT_NE(out.Lines()[0].find(" target=\""), std::string::npos)
          << "byte " << static_cast<int>(static_cast<unsigned char>(bad)) << " at " << at;
    }
  }
  Captured out;
  {
    AccessLog log(AccessLogger(), out.Writer(), true);
    log.Record({.peer = "p", .target = "/a-Z_0~9!#$%&'()*+,./:;<=>?@[]^`{|}", .status = 200});
  }
  EXPECT_NE(out.Lines()[0].find(" target=/a-Z_0~9!#$%&'()*+,./:;<=>?@[]^`{|}"), std::string::npos)
      << out.Lines()[0];
}

}  // namespace
}  // namespace maintenance
