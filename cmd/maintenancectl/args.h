// The companion tool's command line: the command, its options and its
// arguments, and the help texts. Pure; used once, on the main thread.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "cmd/maintenancectl/http_client.h"
#include "cmd/maintenancectl/seed.h"

namespace maintenance::ctl {

enum class Command { kHelp, kVersion, kLint, kUpload, kProbe, kSeed };

// What the command line asks for. Fields that a command does not take keep their defaults.
struct Args {
  Command command = Command::kHelp;
  // For kHelp: the command whose help is asked for ("lint", ...), or "" for the general one.
  std::string help_topic;
  // lint and seed: the assets folder, as the service's own default.
  std::string assets = "assets";
  // seed: the folder of the default pages.
  std::string seed_from = kDefaultPages;
  // upload and probe: where the service listens.
  ServerUrl server{.host = "localhost", .port = "8000", .authority = "localhost:8000"};
  // upload: the file holding the token; "" reads it from standard input.
  std::string token_file;
  // upload: the target and the page file to send.
  std::string host;
  std::string page;
  std::string lang;
  std::string file;
  // probe: the Host header ("" sends the URL's authority) and the limit on the whole exchange.
  std::string probe_host;
  std::chrono::milliseconds timeout{2000};
  // probe: ask GET /healthz, not GET /.
  bool probe_health = false;
};

// Reads the arguments after the program name. Fails with a one-line message
// for an unknown command or option, a missing or malformed value, or a wrong
// number of arguments; the caller adds a pointer to the help text.
[[nodiscard]] web::Result<Args> ParseArgs(std::span<const std::string> args);

// The help text of `command` ("lint", "upload", "probe", "seed"), or the general one
// for "". Ends with a line feed.
std::string_view HelpText(std::string_view command);

}  // namespace maintenance::ctl
