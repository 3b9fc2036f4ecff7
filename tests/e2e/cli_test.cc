// The program's command line and start-up, run as a separate process: what it
// writes on each stream and the status it ends with. No case here leaves a
// server running: each one ends before serving or fails to listen.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

const std::string kVersionLine = "Version: \t .064413\n";

// The usage text as written: the golden text followed by one line feed.
std::string UsageText() {
  std::ifstream golden(MAINTENANCE_SOURCE_DIR "/testdata/usage.txt", std::ios::binary);
  return std::string{std::istreambuf_iterator<char>(golden), {}} + "\n";
}

const std::string kUsage = UsageText();

struct OutputCase {
  std::string name;
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

OutputCase Version(std::string name, std::vector<std::string> args) {
  return {std::move(name), std::move(args), kVersionLine, "", 0};
}

OutputCase Usage(std::string name, std::vector<std::string> args) {
  return {std::move(name), std::move(args), "", kUsage, 0};
}

OutputCase Rejected(std::string name, std::vector<std::string> args, const std::string& message) {
  return {std::move(name), std::move(args), "", message + "\n" + kUsage, 2};
}

// Every case ends before the assets folder is looked at: the working
// directory is empty, so reaching the page check would end with 1. The
// version and the usage asked for end with 0; a command-line error is a usage
// error and ends with 2.
class OutputTest : public testing::TestWithParam<OutputCase> {};

TEST_P(OutputTest, WritesExactlyAndEndsWithItsStatus) {
  const OutputCase& c = GetParam();
  e2e::TempDir empty;
  e2e::RunResult run = e2e::Run(c.args, empty.path());
  EXPECT_EQ(run.out, c.out);
  EXPECT_EQ(run.err, c.err);
  EXPECT_EQ(run.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputTest,
    testing::Values(
        Version("ShortVersion", {"-v"}), Version("LongVersion", {"--version"}),
        Version("LetterVersionAfterDoubleDash", {"--v"}),
        Version("VersionBeforeHelpInCluster", {"-hv"}),
        Version("VersionBeforeHelpApart", {"-h", "-v"}),
        Version("VersionIgnoresMissingFolder", {"-v", "-f", "does-not-exist"}),
        Usage("ShortHelp", {"-h"}), Usage("LongHelp", {"--help"}),
        Usage("LetterHelpAfterDoubleDash", {"--h"}),
        Rejected("UndefinedLetterCancelsVersion", {"-v", "-x"},
                 "flag provided but not defined: -x"),
        Rejected("ErrorBeforeVersion", {"--bogus", "-v"}, "flag provided but not defined: --bogus"),
        Rejected("BadBoolean", {"--update=on"},
                 "invalid boolean value \"on\" for --update: parse error"),
        Rejected("ShortSwitchWithEquals", {"-u=true"}, "flag provided but not defined: -="),
        Rejected("LongNameAfterSingleDash", {"-help"}, "flag provided but not defined: -e"),
        Rejected("MissingShortArgument", {"-l"}, "missing argument for -l"),
        Rejected("MissingLongArgument", {"--token"}, "missing argument for --token"),
        Rejected("InvalidUtf8", {"-\xff"}, "invalid UTF8 in command-line flags")),
    [](const testing::TestParamInfo<OutputCase>& param_info) { return param_info.param.name; });

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return text;
}

// The whole of `err` is one line.
void ExpectOneLine(const std::string& err) {
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(), '\n') << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST(StartupTest, MissingStandardPageIsFatalBeforeTheBanner) {
  for (std::string page : {"maintenance", "index"}) {
    SCOPED_TRACE(page);
    e2e::AssetsTree assets;
    assets.Remove("standard/" + page + ".html");
    e2e::RunResult run =
        e2e::Run({"-l", "127.0.0.1:" + std::to_string(e2e::FreePort()), "-f", assets.str()});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.status, 1);
    ExpectOneLine(run.err);
    const std::string line = Lower(run.err);
    EXPECT_NE(line.find("not all standard pages are present"), std::string::npos) << run.err;
    EXPECT_NE(line.find(Lower(assets.str() + "/standard/" + page + ".html")), std::string::npos)
        << run.err;
    // The whole message: the fixed text, then the check's error naming the
    // first page that is missing (the log line lower-cases it all).
    EXPECT_NE(
        line.find(Lower("Error: not all standard pages are present, or cannot be accessed. "
                        "Check that the assets/standard folder is present and accessible. "
                        "stat " +
                        assets.str() + "/standard/" + page + ".html: no such file or directory")),
        std::string::npos)
        << run.err;
  }
}

// NO_COLOR set and not empty leaves the colours out of every log line, so
// that journals and container logs get no escapes; empty, it changes nothing.
TEST(StartupTest, NoColorLeavesTheColoursOut) {
  e2e::AssetsTree assets;
  assets.Remove("standard/index.html");
  const std::vector<std::string> args = {"-l", "127.0.0.1:" + std::to_string(e2e::FreePort()), "-f",
                                         assets.str()};
  e2e::RunResult plain =
      e2e::Run(args, {}, std::chrono::seconds(10), {.environment = {{"NO_COLOR", "1"}}});
  EXPECT_EQ(plain.status, 1);
  ExpectOneLine(plain.err);
  EXPECT_EQ(plain.err.find('\x1b'), std::string::npos) << plain.err;
  EXPECT_NE(plain.err.find(" FTL [vy-maintenance] error: not all standard pages"),
            std::string::npos)
      << plain.err;
  e2e::RunResult coloured =
      e2e::Run(args, {}, std::chrono::seconds(10), {.environment = {{"NO_COLOR", ""}}});
  EXPECT_EQ(coloured.status, 1);
  EXPECT_NE(coloured.err.find("\x1b[31mFTL"), std::string::npos) << coloured.err;
}

// An empty token would let any upload that says "Bearer " alone through, so
// update mode refuses it at start, before the standard pages are looked at.
TEST(StartupTest, EmptyTokenInUpdateModeIsFatalBeforeTheBanner) {
  struct Case {
    std::string name;
    std::vector<std::string> extra_args;
    bool standard_pages;
  };
  const Case cases[] = {
      {"LongEquals", {"-u", "--token="}, true},
      {"EmptyNextArgument", {"-u", "-t", ""}, true},
      {"LaterEmptyReplacesGiven", {"-t", "abc", "-u", "--t="}, true},
      {"ReportedBeforeMissingPages", {"-u", "--token="}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::AssetsTree assets(c.standard_pages);
    std::vector<std::string> args{"-l", "127.0.0.1:" + std::to_string(e2e::FreePort()), "-f",
                                  assets.str()};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    e2e::RunResult run = e2e::Run(args);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.status, 1);
    ExpectOneLine(run.err);
    EXPECT_NE(Lower(run.err).find(Lower("Error: the upload token is empty. Give a token with -t, "
                                        "or leave it out to have one drawn.")),
              std::string::npos)
        << run.err;
  }
}

// A loopback port held by this test for as long as the object lives.
class TakenPort {
 public:
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot hold a loopback port";
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~TakenPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(StartupTest, TakenPortEndsAfterTheBanner) {
  struct Case {
    std::string name;
    std::vector<std::string> extra_args;
    std::string banner_tail;  // what follows the first three lines
  };
  const Case cases[] = {
      {"Plain", {}, ""},
      {"TokenShownNowhereWithoutUpdate", {"-t", "abc"}, ""},
      {"UpdateWithGivenToken", {"-u", "-t", "abc"}, "Update Mode: \ttrue\nToken: \t\t ********\n"},
  };
  e2e::AssetsTree assets;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TakenPort taken;
    const std::string listen = "127.0.0.1:" + std::to_string(taken.port());
    std::vector<std::string> args{"-l", listen, "-f", assets.str()};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    e2e::RunResult run = e2e::Run(args);
    EXPECT_EQ(run.out, kVersionLine + "Listener: \t " + listen + "\nAssets Folder: \t " +
                           assets.str() + "\n" + c.banner_tail);
    EXPECT_EQ(run.status, 1);
    ExpectOneLine(run.err);
  }
}

TEST(StartupTest, DefaultTokenIsFreshDecimalDigits) {
  e2e::AssetsTree assets;
  std::vector<std::string> tokens;
  for (int i = 0; i < 2; ++i) {
    TakenPort taken;
    e2e::RunResult run =
        e2e::Run({"-u", "-l", "127.0.0.1:" + std::to_string(taken.port()), "-f", assets.str()});
    const std::string prefix = "Token: \t\t ";
    size_t at = run.out.find(prefix);
    ASSERT_NE(at, std::string::npos) << run.out;
    std::string token = run.out.substr(at + prefix.size());
    ASSERT_FALSE(token.empty());
    ASSERT_EQ(token.back(), '\n');
    token.pop_back();
    EXPECT_FALSE(token.empty());
    EXPECT_LE(token.size(), 19u);
    EXPECT_EQ(token.find_first_not_of("0123456789"), std::string::npos) << token;
    tokens.push_back(token);
  }
  EXPECT_NE(tokens[0], tokens[1]);
}

}  // namespace
