/*
 * Turns maintenancectl's arguments into a filled Args by way of a table that gives each command
 * its argument counts and option names. ParseArgs deals with help and version first, then finds
 * the command's row, sorts the rest into arguments and options, and hands each option to setOption
 * or setFlag. The number of arguments is checked after that loop, so options may stand before,
 * between or after them. The first mistake met ends the parse with its message. HelpText supplies
 * the texts and also lets ParseArgs recognise an unknown help topic.
 */
#include "cmd/maintenancectl/args.h"

#include <optional>
#include <vector>

namespace maintenance::ctl {
namespace {

// HelpText gives this text for a name it does not know, and ParseArgs relies on that to refuse an
// unknown help topic.
constexpr std::string_view kGeneralHelp =
    R"(Usage: maintenancectl <command> [options] [arguments]

Everyday tasks around the maintenance service.

Commands:
    lint [ASSETS]                            check an assets folder offline
    upload [options] HOST PAGE [LANG] FILE   send a page to a service in update mode
    probe [options]                          check that a service answers
    seed [--from DIR] ASSETS                 copy the default pages into an assets folder

Run 'maintenancectl <command> --help' for a command's options.
    -h, --help        show this text
    -v, --version     show the version
)";

constexpr std::string_view kLintHelp =
    R"(Usage: maintenancectl lint [ASSETS]

Checks the assets folder ASSETS (default: 'assets') without a running service:
    - the standard pages the service needs to start (index, 404, 500, 502,
      maintenance, each as a plain <page>.html file in ASSETS/standard);
    - for each host folder and each language present, which file a request
      gets for each page and which src folder serves its /src/ resources;
    - file names that no request can ever match (index.EN.html, about.html,
      maintenance.eng.html, ...);
    - host folder names that the upload endpoint refuses;
    - href and src references to /src/... in the pages that lead to no file.

Exit status: 0 without errors (warnings allowed), 1 with errors, 2 on a usage error.
)";

constexpr std::string_view kUploadHelp =
    R"(Usage: maintenancectl upload [--server URL] [--token-file FILE] HOST PAGE [LANG] FILE

Sends FILE to a service in update mode as the page PAGE (index, 404, 500, 502
or maintenance) of HOST (a host name, or 'standard' for every host without
pages of its own), translated into LANG (two lower-case letters) when given.
The host, page and language, and the first 512 bytes of FILE (which must read
as HTML), are checked here as the service checks them, before anything is sent.

Options:
    --server URL          the service's address (default: 'http://localhost:8000');
                          plain http:// only
    --token-file FILE     read the token from the first line of FILE
                          (default: the first line of standard input)

The token is never taken from the command line, where other users of the
machine could read it.

After storing an index page of a host (not of 'standard'), asks the same
service for each /src/ resource that the page refers to, with that Host and
LANG as Accept-Language: the requests that get this page take /src/ from
ASSETS/HOST/src/ from then on, not from ASSETS/standard/src/.

Exit status: 0 when the service stored the page (for a host's index page: and
its /src/ resources load), 1 when it did not, 2 on a usage error, 3 when the
page is stored but some of its /src/ resources do not load (each is named,
with the status it got).
)";

// The defaults named here repeat those in Args (the server, and a timeout of 2000 ms), so the two
// must change together.
constexpr std::string_view kProbeHelp =
    R"(Usage: maintenancectl probe [--server URL] [--host HOST] [--timeout SECONDS] [--health]

Health check for containers and service managers: asks the service for its
index page (GET /) and reports whether it answered with 200.

Options:
    --server URL          the service's address (default: 'http://localhost:8000');
                          plain http:// only
    --host HOST           the Host header to send (default: the URL's host and port)
    --timeout SECONDS     the limit on the whole exchange (default: 2); decimals allowed
    --health              ask for /healthz instead of /: the check of a service
                          in error-backend mode (MAINTENANCE_ERROR_BACKEND=on),
                          which answers / with 404

Exit status: 0 when the service answers 200; 1 when it answers with another
status or with something that is not HTTP, or gives no whole reply within the
timeout; 2 on a usage error.
)";

constexpr std::string_view kSeedHelp =
    R"(Usage: maintenancectl seed [--from DIR] ASSETS

Copies the default pages into the assets folder ASSETS, for a volume that
starts empty: every file under DIR goes to the same place under ASSETS unless
ASSETS has a file of that name, which is never replaced. Folders are made on
the way, ASSETS itself too when its parent is there. Each file appears whole,
so the service may serve from ASSETS meanwhile, and several seeds may run at
once. Prints the files copied and a count.

Options:
    --from DIR            the default pages (default: '/usr/share/maintenance/assets',
                          where the package and the container image put them)

Exit status: 0 when every file is in place, 1 on an error, 2 on a usage error.
)";

struct CommandInfo {
  std::string_view name;
  Command command;
  // Both bounds are inclusive and leave out the command name and the options: 3 and 4 let upload
  // go with or without LANG.
  size_t min_positional;
  size_t max_positional;
  // A name added here also needs a branch in setOption, which otherwise takes the value and drops
  // it without an error.
  std::vector<std::string_view> options;  // long names that take a value
  std::vector<std::string_view> flags;    // long names that take none
};

const std::vector<CommandInfo>& commands() {
  // Built on the first call and kept until exit, so the row pointer that ParseArgs holds stays
  // valid.
  static const std::vector<CommandInfo> kCommands = {
      {"lint", Command::kLint, 0, 1, {}, {}},
      {"upload", Command::kUpload, 3, 4, {"server", "token-file"}, {}},
      {"probe", Command::kProbe, 0, 0, {"server", "host", "timeout"}, {"health"}},
      {"seed", Command::kSeed, 1, 1, {"from"}, {}},
  };
  return kCommands;
}

// Seconds as "2", "0.5" or "10.25"; at least one millisecond, at most a day.
std::optional<std::chrono::milliseconds> parseSeconds(std::string_view text) {
  size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? "" : text.substr(dot + 1);
  if (whole.empty() && fraction.empty()) return std::nullopt;
  // "2." is refused, while ".5" passes and gives 500 ms.
  if (dot != std::string_view::npos && fraction.empty()) return std::nullopt;
  auto digits = [](std::string_view s) {
    return s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // Five digits at most keep the sum far from overflow; leading zeros count, so "000002" is
  // refused. A second dot fails as a non-digit in the fraction.
  if (!digits(whole) || !digits(fraction) || whole.size() > 5) return std::nullopt;
  long long ms = 0;
  for (char c : whole) ms = ms * 10 + (c - '0');
  ms *= 1000;
  long long scale = 100;
  // "10.25" starts at 10000, adds 2 * 100 and 5 * 10, and gives 10250. From the fourth decimal on,
  // scale is 0, so "0.0019" is cut to 1 ms.
  for (char c : fraction) {
    ms += (c - '0') * scale;
    scale /= 10;
  }
  // Catches what the digit checks let through: "0" and "0.0009" come to 0 ms, and "99999" has five
  // digits but exceeds a day.
  if (ms < 1 || ms > 86'400'000) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

// Checks one value and stores it in its field. ParseArgs has matched the name against the
// command's row before the call, so no branch reports an unknown name. When an option is repeated,
// the last value stays.
web::Result<void> setOption(Args& args, std::string_view name, const std::string& value) {
  if (name == "server") {
    auto url = ParseServerUrl(value);
    if (!url) return web::Unexpected(url.error());
    args.server = std::move(*url);
  } else if (name == "token-file") {
    if (value.empty()) return web::Fail("--token-file needs a file name");
    args.token_file = value;
  } else if (name == "host") {
    // As signed chars, bytes from 0x80 up would be negative and fall under the 0x20 limit;
    // unsigned, they pass. A line break is refused because it would end the Host header early. An
    // empty value passes and leaves the default.
    for (unsigned char c : value) {
      if (c < 0x20 || c == 0x7f) return web::Fail("--host holds a control character");
    }
    args.probe_host = value;
  } else if (name == "from") {
    if (value.empty()) return web::Fail("--from needs a folder");
    args.seed_from = value;
  } else if (name == "timeout") {
    auto timeout = parseSeconds(value);
    if (!timeout) {
      return web::Fail("invalid --timeout \"" + value +
                       "\": give the seconds as a number from 0.001 to 86400");
    }
    args.timeout = *timeout;
  }
  return {};
}

void setFlag(Args& args, std::string_view name) {
  if (name == "health") args.probe_health = true;
}

}  // namespace

web::Result<Args> ParseArgs(std::span<const std::string> argv) {
  Args args;
  if (argv.empty()) return web::Fail("no command given");
  const std::string& first = argv[0];
  if (first == "-h" || first == "--help" || first == "help") {
    args.command = Command::kHelp;
    if (argv.size() > 1 && first == "help") args.help_topic = argv[1];
    // Equal texts mean that HelpText fell back, so there is no such command. An empty topic skips
    // the check, as it asks for the general text itself.
    if (!args.help_topic.empty() && HelpText(args.help_topic) == HelpText("")) {
      return web::Fail("unknown command \"" + args.help_topic + "\"");
    }
    return args;
  }
  if (first == "-v" || first == "--version") {
    args.command = Command::kVersion;
    return args;
  }
  const CommandInfo* info = nullptr;
  for (const auto& candidate : commands()) {
    if (candidate.name == first) info = &candidate;
  }
  if (info == nullptr) {
    if (first.starts_with("-")) return web::Fail("unknown option " + first);
    return web::Fail("unknown command \"" + first + "\"");
  }
  args.command = info->command;

  std::vector<std::string> positional;
  bool options_done = false;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    // A lone "-" is an argument, and so is whatever follows "--": 'lint -- --odd' checks a folder
    // named "--odd".
    if (options_done || arg == "-" || !arg.starts_with("-")) {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    // Starts from a fresh Args and returns before the count check, so 'upload --help' needs no
    // arguments. A mistake in an earlier argument has already ended the parse.
    if (arg == "-h" || arg == "--help") {
      Args help;
      help.command = Command::kHelp;
      help.help_topic = info->name;
      return help;
    }
    if (!arg.starts_with("--")) {
      return web::Fail("unknown option " + arg + " for " + std::string(info->name));
    }
    // body and name are views into this element of argv, so they stay valid when i moves on below
    // to fetch a value.
    std::string_view body = std::string_view(arg).substr(2);
    size_t equals = body.find('=');
    // The first '=' splits, so "--from=a=b" gives the value "a=b". Without one, npos makes name
    // the whole body.
    std::string_view name = body.substr(0, equals);
    // Must come before the table lookup, which would call --token merely unknown. The message does
    // not repeat the value, so the token is not printed.
    if (name == "token" && info->command == Command::kUpload) {
      return web::Fail(
          "--token is not taken: a token on the command line can be read by other users; use "
          "--token-file FILE or standard input");
    }
    bool flag = false;
    for (auto candidate : info->flags) flag = flag || candidate == name;
    if (flag) {
      if (equals != std::string_view::npos) {
        return web::Fail("--" + std::string(name) + " takes no value");
      }
      setFlag(args, name);
      continue;
    }
    bool known = false;
    for (auto option : info->options) known = known || option == name;
    if (!known) {
      return web::Fail("unknown option --" + std::string(name) + " for " + std::string(info->name));
    }
    std::string value;
    if (equals != std::string_view::npos) {
      value = body.substr(equals + 1);
    } else if (i + 1 < argv.size()) {
      // The next argument is the value whatever it looks like: '--timeout -1' hands "-1" to
      // parseSeconds. Moving i on keeps the loop from reading it a second time.
      value = argv[++i];
    } else {
      return web::Fail("--" + std::string(name) + " needs a value");
    }
    if (auto set = setOption(args, name, value); !set) return web::Unexpected(set.error());
  }

  if (positional.size() < info->min_positional || positional.size() > info->max_positional) {
    switch (info->command) {
      case Command::kLint:
        return web::Fail("lint takes at most one argument, the assets folder");
      case Command::kUpload:
        return web::Fail("upload needs HOST PAGE [LANG] FILE");
      case Command::kSeed:
        return web::Fail("seed needs one argument, the assets folder");
      // Of the commands in the table, only probe gets here.
      default:
        return web::Fail(std::string(info->name) + " takes no arguments");
    }
  }
  // lint without an argument keeps the default folder; seed has passed the count check and so has
  // exactly one.
  if ((info->command == Command::kLint || info->command == Command::kSeed) && !positional.empty()) {
    args.assets = positional[0];
  }
  if (info->command == Command::kUpload) {
    args.host = positional[0];
    args.page = positional[1];
    // With three arguments positional[2] is the file and lang stays empty; with four it is the
    // language and back() is the file.
    if (positional.size() == 4) args.lang = positional[2];
    args.file = positional.back();
  }
  return args;
}

// The views point at constants and so stay valid. A new command needs a line here, or 'help'
// followed by its name is refused as unknown.
std::string_view HelpText(std::string_view command) {
  if (command == "lint") return kLintHelp;
  if (command == "upload") return kUploadHelp;
  if (command == "probe") return kProbeHelp;
  if (command == "seed") return kSeedHelp;
  return kGeneralHelp;
}

}  // namespace maintenance::ctl
