// The companion tool's entry: reads the command line and runs one command.
// Single-threaded; every network wait is bounded.
#include <unistd.h>

#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/maintenancectl/args.h"
#include "cmd/maintenancectl/html_refs.h"
#include "cmd/maintenancectl/lint.h"
#include "cmd/maintenancectl/probe.h"
#include "cmd/maintenancectl/seed.h"
#include "cmd/maintenancectl/upload.h"
#include "maintenance/pages.h"
#include "maintenance/upload_rules.h"
#include "maintenance/version.h"

namespace {

namespace ctl = maintenance::ctl;

constexpr int kFailure = 1;
constexpr int kUsageError = 2;
// The page is stored, but /src/ resources that it refers to do not load for
// the requests that get it (or could not be checked).
constexpr int kStoredButBroken = 3;

// A single ::write may take only part of the text, so the loop drops what was accepted and offers
// the rest until nothing is left.
void write(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;  // nothing useful is left to do with a closed output
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Returns the exit status as well as printing, so that a command can report and stop in one return
// statement.
int fail(std::string_view command, std::string_view message) {
  write(2, "maintenancectl " + std::string(command) + ": " + std::string(message) + "\n");
  return kFailure;
}

// A reply body on one line: the service's texts end with at most one line feed.
std::string oneLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Used only to name the service in messages; the path is fixed at "/".
std::string urlOf(const ctl::ServerUrl& server) { return "http://" + server.authority + "/"; }

// The report goes to standard output whatever was found, and only the count of kError findings
// decides the exit status.
int lint(const ctl::Args& args) {
  ctl::LintReport report = ctl::Lint(args.assets, maintenance::errorPageNames());
  write(1, ctl::FormatReport(report));
  return report.Count(ctl::Severity::kError) == 0 ? 0 : kFailure;
}

// "shop.example" or "shop.example (Accept-Language: it)": whom the check asked as.
std::string visitorOf(const maintenance::page& target) {
  return target.lang.empty() ? target.host
                             : target.host + " (Accept-Language: " + target.lang + ")";
}

// After a host's index page is stored, the requests that get it take /src/
// from the host's own folder, which uploads cannot fill: asks the service for
// each /src/ resource the page refers to, as those requests would.
int checkSrc(const ctl::Args& args, const maintenance::page& target, const ctl::PageFile& file) {
  const std::string rule = "Requests for " + target.host +
                           " that get this page take /src/ from the host's own folder, " +
                           "<assets>/" + target.host +
                           "/src/, not from standard/src/: put the files there, or make " +
                           "the page refer to them by absolute URLs of another place.\n";
  auto html = file.ReadHead(ctl::kMaxScannedPage);
  if (!html) {
    write(2,
          "maintenancectl upload: the page is stored, but its /src/ resources could not be "
          "checked: " +
              html.error().message + "\n" + rule);
    return kStoredButBroken;
  }
  const std::vector<ctl::SrcFetch> fetched = ctl::FetchSrcResources(args.server, target, *html);
  if (fetched.empty()) return 0;
  std::string failed;
  for (const ctl::SrcFetch& fetch : fetched) {
    if (fetch.status == 200) continue;
    failed += "  " + fetch.target + ": " +
              (fetch.status == 0 ? "no reply: " + fetch.reason
                                 : std::to_string(fetch.status) + " " + fetch.reason) +
              "\n";
  }
  if (failed.empty()) {
    write(1, "Checked as " + visitorOf(target) + ": " +
                 (fetched.size() == 1
                      ? "the page's /src/ resource loads"
                      : "the page's " + std::to_string(fetched.size()) + " /src/ resources load") +
                 " from the host's own folder.\n");
    return 0;
  }
  write(2,
        "maintenancectl upload: the page is stored, but /src/ resources that it refers to fail "
        "for " +
            visitorOf(target) + ":\n" + failed + rule);
  return kStoredButBroken;
}

int upload(const ctl::Args& args) {
  const maintenance::page target{.host = args.host, .pageName = args.page, .lang = args.lang};
  if (auto valid = maintenance::checkUploadRequest(target, maintenance::errorPageNames()); !valid) {
    return fail("upload", valid.error().message);
  }
  auto file = ctl::PageFile::Open(args.file);
  if (!file) return fail("upload", file.error().message);
  auto token = ctl::ReadToken(args.token_file);
  if (!token) return fail("upload", token.error().message);
  auto reply = ctl::SendPage(args.server, target, *token, *file);
  if (!reply) return fail("upload", urlOf(args.server) + ": " + reply.error().message);
  if (reply->status != 200) {
    return fail("upload", "the service answered " + std::to_string(reply->status) + " " +
                              reply->reason + ": " + oneLine(reply->body));
  }
  // Outside update mode the service answers a POST with a page, status 200
  // too; only its own success text means that the page was stored.
  if (reply->body != maintenance::kUploadDoneText) {
    return fail("upload",
                "the service answered 200 with a page instead of storing the upload; is it "
                "running in update mode?");
  }
  write(1, std::string(maintenance::kUploadDoneText) + "\n");
  if (!ctl::MovesSrcFolder(target)) return 0;
  return checkSrc(args, target, *file);
}

int probe(const ctl::Args& args) {
  const std::string_view path = args.probe_health ? ctl::kHealthPath : "/";
  // The URL asked, "/" being urlOf's own.
  const std::string url = urlOf(args.server) + std::string(path.substr(1));
  auto reply = ctl::Probe(args.server, path, args.probe_host, args.timeout);
  if (!reply) return fail("probe", url + ": " + reply.error().message);
  std::string status = std::to_string(reply->status) + " " + reply->reason;
  if (reply->status != 200) return fail("probe", url + ": answered " + status);
  write(1, url + ": " + status + "\n");
  return 0;
}

// The list is printed only after the whole seed succeeded. On an error only the message appears,
// even if some files were copied before it.
int seed(const ctl::Args& args) {
  auto report = ctl::Seed(args.seed_from, args.assets);
  if (!report) return fail("seed", report.error().message);
  std::string out;
  for (const auto& file : report->copied) out += "copied " + file + "\n";
  out += std::to_string(report->copied.size()) + " files copied into " + args.assets + ", " +
         std::to_string(report->kept) + " already there\n";
  write(1, out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe is a failed write to report, not a signal that ends the tool.
  std::signal(SIGPIPE, SIG_IGN);
  // Leaves out the program name. With argc equal to 1 the range is empty, and ParseArgs receives
  // an empty list.
  const std::vector<std::string> argv_rest(argv + 1, argv + argc);
  auto args = ctl::ParseArgs(argv_rest);
  if (!args) {
    std::string help = "maintenancectl --help";
    // HelpText("") serves as the general text. A first word whose help differs from it has a page
    // of its own, so the hint names that word; otherwise the hint stays at the general help. The
    // empty check must come first, as argv_rest[0] needs an element.
    if (!argv_rest.empty() && ctl::HelpText(argv_rest[0]) != ctl::HelpText("")) {
      help = "maintenancectl " + argv_rest[0] + " --help";
    }
    write(2, "maintenancectl: " + args.error().message + "\nRun '" + help + "' for usage.\n");
    return kUsageError;
  }
  switch (args->command) {
    case ctl::Command::kHelp:
      write(1, ctl::HelpText(args->help_topic));
      return 0;
    case ctl::Command::kVersion:
      write(1, "maintenancectl " + std::string(maintenance::Version) + "\n");
      return 0;
    case ctl::Command::kLint:
      return lint(*args);
    case ctl::Command::kUpload:
      return upload(*args);
    case ctl::Command::kProbe:
      return probe(*args);
    case ctl::Command::kSeed:
      return seed(*args);
  }
  // Every case above returns, so this is reached only if the command holds a value that the switch
  // does not list.
  return kFailure;
}
