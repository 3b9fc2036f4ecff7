// The upload token of a serving process: where it shows and where it must
// not. A token given on the command line is blanked from the process's
// argument list and masked in the banner, yet still opens uploads; a drawn
// token is shown in the banner, the only place the operator can learn it.
// A token that no request could carry stops the start in update mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// The arguments of process `pid` as the kernel shows them to every user.
std::vector<std::string> CommandLine(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(file), {}};
  std::vector<std::string> args;
  for (size_t start = 0; start < bytes.size();) {
    size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    args.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// The three lines every banner starts with, for a server started by Server::Start.
std::string BannerHead(const Server& server, const AssetsTree& assets) {
  return "Version: \t .064413\nListener: \t 127.0.0.1:" + std::to_string(server.port()) +
         "\nAssets Folder: \t " + assets.str() + "\n";
}

// What Server::Start puts before the arguments of a case.
std::vector<std::string> StartArguments(const Server& server, const AssetsTree& assets) {
  return {BinaryPath(), "-l", "127.0.0.1:" + std::to_string(server.port()), "-f", assets.str()};
}

int UploadStatus(const Server& server, std::string_view token) {
  return Exchange(server.port(),
                  UploadRequest("/shop.example/maintenance", token, "<!DOCTYPE html><p>closed"))
      .status;
}

struct GivenCase {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::string> shown;  // `args` as the process list shows them while serving
  std::string token;               // the token uploads must present
  std::optional<std::string> replaced = std::nullopt;  // an earlier token, now refused
};

void PrintTo(const GivenCase& c, std::ostream* os) { *os << c.name; }

class GivenTokenTest : public testing::TestWithParam<GivenCase> {};

TEST_P(GivenTokenTest, BlankedInProcessListMaskedInBannerAcceptedByUploads) {
  const GivenCase& c = GetParam();
  AssetsTree assets;
  auto server = Server::Start(assets.str(), c.args);
  ASSERT_NE(server, nullptr);

  std::vector<std::string> shown = StartArguments(*server, assets);
  shown.insert(shown.end(), c.shown.begin(), c.shown.end());
  EXPECT_EQ(CommandLine(server->pid()), shown);
  EXPECT_EQ(server->Stdout(),
            BannerHead(*server, assets) + "Update Mode: \ttrue\nToken: \t\t ********\n");

  EXPECT_EQ(UploadStatus(*server, c.token), 200);
  if (c.replaced) {
    EXPECT_EQ(UploadStatus(*server, *c.replaced), 401);
  }
  EXPECT_EQ(assets.Read("shop.example/maintenance.html"), "<!DOCTYPE html><p>closed");
}

INSTANTIATE_TEST_SUITE_P(
    Forms, GivenTokenTest,
    testing::Values(GivenCase{"ShortNextArgument",
                              {"-u", "-t", "s3cret-T0ken"},
                              {"-u", "-t", "xxxxxxxxxxxx"},
                              "s3cret-T0ken"},
                    GivenCase{"ShortAttached",
                              {"-u", "-ts3cret-T0ken"},
                              {"-u", "-txxxxxxxxxxxx"},
                              "s3cret-T0ken"},
                    GivenCase{"LongNextArgument",
                              {"-u", "--token", "s3cret-T0ken"},
                              {"-u", "--token", "xxxxxxxxxxxx"},
                              "s3cret-T0ken"},
                    GivenCase{"LongEquals",
                              {"-u", "--token=s3cret-T0ken"},
                              {"-u", "--token=xxxxxxxxxxxx"},
                              "s3cret-T0ken"},
                    GivenCase{"Cluster", {"-uts3cret-T0ken"}, {"-utxxxxxxxxxxxx"}, "s3cret-T0ken"},
                    GivenCase{"LetterAfterDoubleDashEquals",
                              {"-u", "--t=s3cret-T0ken"},
                              {"-u", "--t=xxxxxxxxxxxx"},
                              "s3cret-T0ken"},
                    GivenCase{"LetterAfterDoubleDashNext",
                              {"-u", "--t", "s3cret-T0ken"},
                              {"-u", "--t", "xxxxxxxxxxxx"},
                              "s3cret-T0ken"},
                    GivenCase{"LaterReplacesEarlier",
                              {"-t", "first-T0ken", "-u", "--token=s3cret-T0ken"},
                              {"-t", "xxxxxxxxxxx", "-u", "--token=xxxxxxxxxxxx"},
                              "s3cret-T0ken",
                              "first-T0ken"}),
    [](const testing::TestParamInfo<GivenCase>& param_info) { return param_info.param.name; });

TEST(DrawnTokenTest, ShownInTheBannerAndAcceptedByUploads) {
  AssetsTree assets;
  auto server = Server::Start(assets.str(), {"-u"});
  ASSERT_NE(server, nullptr);

  const std::string head = BannerHead(*server, assets) + "Update Mode: \ttrue\nToken: \t\t ";
  const std::string out = server->Stdout();
  ASSERT_EQ(out.substr(0, head.size()), head) << out;
  ASSERT_EQ(out.back(), '\n') << out;
  const std::string token = out.substr(head.size(), out.size() - head.size() - 1);
  EXPECT_FALSE(token.empty());
  EXPECT_LE(token.size(), 19u);
  EXPECT_EQ(token.find_first_not_of("0123456789"), std::string::npos) << token;

  std::vector<std::string> shown = StartArguments(*server, assets);
  shown.push_back("-u");
  EXPECT_EQ(CommandLine(server->pid()), shown);
  EXPECT_EQ(UploadStatus(*server, token), 200);
}

// Only update mode uses the token, so only update mode refuses an empty one.
TEST(EmptyTokenTest, OutsideUpdateModeTheServerStarts) {
  AssetsTree assets;
  auto server = Server::Start(assets.str(), {"--token="});
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->Stdout(), BannerHead(*server, assets));
  EXPECT_EQ(Exchange(server->port(), Get("/")).body, "standard index\n");
}

// A token that no request can carry would refuse every upload with 401:
// update mode refuses to start with it, saying why, before the banner and
// without the token in the message.
TEST(UncarriableTokenTest, IsFatalInUpdateMode) {
  struct Case {
    std::string name;
    std::string token;
    std::string message;  // a part of the log line, which is in lower case
  };
  const Case cases[] = {
      // What a file made with echo and read whole (a Kubernetes Secret) holds.
      {"TrailingLineFeed", "s3cret-T0ken\n",
       "error: the upload token ends with a line break, which no request can carry, so every "
       "upload would be refused with 401. remove it: write the token's file with printf %s "
       "rather than echo, or strip the line break with tr -d '\\r\\n'."},
      {"TrailingSpace", "s3cret-T0ken ", "the upload token ends with a space or a tab"},
      {"HoldsBearer", "s3cret Bearer T0ken", "the upload token holds \"bearer \""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AssetsTree assets;
    RunResult run = e2e::Run({"-l", "127.0.0.1:" + std::to_string(FreePort()), "-f", assets.str(),
                              "-u", "--token=" + c.token},
                             {}, 5s);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("t0ken"), std::string::npos) << run.err;
  }
}

// Only the ends of a header's value lose their blanks: "Bearer  tok" carries
// " tok", so a token that begins with a blank starts the service and opens uploads.
TEST(UncarriableTokenTest, LeadingBlankIsCarried) {
  AssetsTree assets;
  auto server = Server::Start(assets.str(), {"-u", "--token= \ts3cret-T0ken"});
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(UploadStatus(*server, " \ts3cret-T0ken"), 200);
  EXPECT_EQ(UploadStatus(*server, "s3cret-T0ken"), 401);
  EXPECT_EQ(assets.Read("shop.example/maintenance.html"), "<!DOCTYPE html><p>closed");
}

// Outside update mode the token is not used, so it cannot stop the start.
TEST(UncarriableTokenTest, OutsideUpdateModeTheServerStarts) {
  AssetsTree assets;
  auto server = Server::Start(assets.str(), {"--token=s3cret-T0ken\n"});
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->Stdout(), BannerHead(*server, assets));
}

}  // namespace
}  // namespace e2e
