// Where an exchange lands in the metrics: its status in the code column of
// its own or of its class, its duration in the first bucket whose bound it
// does not pass, and the histogram made cumulative when read.
#include "maintenance/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace maintenance {
namespace {

using namespace std::chrono_literals;

std::map<std::string, std::string> Samples(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.rfind(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

struct Case {
  web::ReplyKind kind;
  std::string kind_label;
  int status;
  std::string code;  // the label it is counted under
  std::chrono::nanoseconds duration;
  std::string le;  // the lowest bucket that counts it
};

TEST(Metrics, EachExchangeLandsInItsCodeAndItsBucket) {
  const std::vector<Case> cases = {
      {web::ReplyKind::kPage, "page", 200, "200", 0ns, "0.0001"},
      {web::ReplyKind::kPage, "page", 200, "200", 100us, "0.0001"},
      {web::ReplyKind::kPage, "page", 200, "200", 100us + 1ns, "0.00025"},
      {web::ReplyKind::kStatic, "static", 206, "206", 1ms, "0.001"},
      {web::ReplyKind::kStatic, "static", 304, "304", 1ms + 1ns, "0.0025"},
      {web::ReplyKind::kStatic, "static", 416, "416", 30ms, "0.05"},
      {web::ReplyKind::kRedirect, "redirect", 301, "301", 999ms, "1"},
      {web::ReplyKind::kRefused, "refused", 408, "408", 2s, "2.5"},
      {web::ReplyKind::kRefused, "refused", 505, "505", 10s, "10"},
      {web::ReplyKind::kRefused, "refused", 431, "431", 10s + 1ns, "+Inf"},
      {web::ReplyKind::kRefused, "refused", 400, "400", 3600s, "+Inf"},
      {web::ReplyKind::kUpload, "upload", 412, "412", 4ms, "0.005"},
      {web::ReplyKind::kUpload, "upload", 403, "403", 4ms, "0.005"},
      // Statuses the service does not send of its own accord fold into their class.
      {web::ReplyKind::kOther, "other", 204, "2xx", 0ns, "0.0001"},
      {web::ReplyKind::kOther, "other", 302, "3xx", 0ns, "0.0001"},
      {web::ReplyKind::kOther, "other", 429, "4xx", 0ns, "0.0001"},
      {web::ReplyKind::kOther, "other", 501, "5xx", 0ns, "0.0001"},
      {web::ReplyKind::kOther, "other", 101, "1xx", 0ns, "0.0001"},
      {web::ReplyKind::kOther, "other", 599, "5xx", 0ns, "0.0001"},
      {web::ReplyKind::kOther, "other", 999, "5xx", 0ns, "0.0001"},
  };
  const std::vector<std::string> bounds = {
      "0.0001", "0.00025", "0.0005", "0.001", "0.0025", "0.005", "0.01", "0.025", "0.05",
      "0.1",    "0.25",    "0.5",    "1",     "2.5",    "5",     "10",   "+Inf"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind_label + " " + std::to_string(c.status) + " " +
                 std::to_string(c.duration.count()) + "ns");
    const auto before = Samples(MetricsText("v", 0));
    CountExchange(web::ExchangeRecord{.status = c.status, .duration = c.duration, .kind = c.kind});
    const auto after = Samples(MetricsText("v", 0));
    auto moved = [&](const std::string& name) {
      const auto was = before.find(name);
      const auto is = after.find(name);
      const double from = was == before.end() ? 0 : std::stod(was->second);
      return (is == after.end() ? 0 : std::stod(is->second)) - from;
    };
    EXPECT_EQ(
        moved("maintenance_requests_total{kind=\"" + c.kind_label + "\",code=\"" + c.code + "\"}"),
        1);
    // Cumulative: every bucket from the first that counts it on.
    bool reached = false;
    for (const std::string& le : bounds) {
      reached = reached || le == c.le;
      EXPECT_EQ(moved("maintenance_request_duration_seconds_bucket{kind=\"" + c.kind_label +
                      "\",le=\"" + le + "\"}"),
                reached ? 1 : 0)
          << le;
    }
    EXPECT_EQ(moved("maintenance_request_duration_seconds_count{kind=\"" + c.kind_label + "\"}"),
              1);
    EXPECT_NEAR(moved("maintenance_request_duration_seconds_sum{kind=\"" + c.kind_label + "\"}"),
                std::chrono::duration<double>(c.duration).count(), 1e-9);
  }
}

TEST(Metrics, TheSumKeepsEveryNanosecond) {
  CountExchange(
      web::ExchangeRecord{.status = 404, .duration = 1s + 1ns, .kind = web::ReplyKind::kNotFound});
  const auto samples = Samples(MetricsText("v", 0));
  EXPECT_EQ(samples.at("maintenance_request_duration_seconds_sum{kind=\"not_found\"}"),
            "1.000000001");
  EXPECT_EQ(samples.at("maintenance_requests_total{kind=\"not_found\",code=\"404\"}"), "1");
  // A status not seen yet has no series; a class has one always.
  EXPECT_EQ(samples.count("maintenance_requests_total{kind=\"not_found\",code=\"500\"}"), 0u);
  EXPECT_EQ(samples.at("maintenance_requests_total{kind=\"not_found\",code=\"5xx\"}"), "0");
  EXPECT_EQ(samples.at("maintenance_access_log_dropped_lines_total"), "0");
}

}  // namespace
}  // namespace maintenance
