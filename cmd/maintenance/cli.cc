#include "cmd/maintenance/cli.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/random.h"
#include "base/utf8.h"
#include "cmd/maintenance/cli_internal.h"

namespace maintenance::cli {

namespace internal {

const std::string_view kUsage =
    "\n"
    "Usage: maintenance <flags>\n"
    "\n"
    "Flags:\n"
    "\n"
    "    -l, --listen <address:port>      set the address and the port of the listener, separated "
    "by a colon (default: 'localhost:8000')\n"
    "    -f, --assetsFolder <name>        set the folder containing the static resources "
    "(default: 'assets')\n"
    "    -u, --update                     turn on update mode (default: false)\n"
    "Update mode:\n"
    "\n"
    "    -t, --token <string>             specify the token you will use to make the request "
    "(optional)\n"
    "Make a POST request to the 'address:port/host/page/lang' (lang is optional), selecting your "
    "new file in the \"file\" key field of the request body, and setting the obtained or entered "
    "token as Bearer Token Authorization. The file must be text/html and can have any name (it "
    "will be renamed by the service).\n"
    "\n"
    "maintenance: a page service for sites that are down. Copyright the maintenance authors.";

namespace {

// One option: a switch when `flag` is set, a text option when `text` is set.
struct Option {
  std::string_view name;
  std::string_view letter;
  bool flags::*flag;
  std::string flags::*text;
};

constexpr Option kOptions[] = {
    {"help", "h", &flags::getHelpMessage, nullptr},
    {"version", "v", &flags::getVersion, nullptr},
    {"listen", "l", nullptr, &flags::listener},
    {"assetsFolder", "f", nullptr, &flags::assetsFolderPath},
    {"update", "u", &flags::isOnUpdateMode, nullptr},
    {"token", "t", nullptr, &flags::token},
};

// After a double dash both the long name and the letter are accepted.
const Option* findLong(std::string_view name) {
  for (const Option& option : kOptions) {
    if (name == option.name || name == option.letter) return &option;
  }
  return nullptr;
}

const Option* findLetter(std::string_view letter) {
  for (const Option& option : kOptions) {
    if (letter == option.letter) return &option;
  }
  return nullptr;
}

std::optional<bool> parseBool(std::string_view value) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (value == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (value == no) return false;
  }
  return std::nullopt;
}

}  // namespace

web::Result<flags> parseFlags(std::span<const std::string> args, const flags& defaults,
                              std::vector<ValueSpan>* token_values) {
  flags result = defaults;
  // Stores the text value that starts at byte `offset` of args[index].
  auto take = [&](const Option& option, size_t index, size_t offset) {
    result.*option.text = args[index].substr(offset);
    if (option.text != &flags::token) return;
    result.isTokenGiven = true;
    if (token_values != nullptr) token_values->push_back({.index = index, .offset = offset});
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Anything that is not an option ends option reading without an error.
    if (arg.size() < 2 || arg.front() != '-' || arg == "--") break;

    if (arg[1] == '-') {
      const std::string_view body = arg.substr(2);
      const size_t equals = body.find('=');
      const std::string_view name = body.substr(0, equals);
      std::optional<std::string_view> value;
      if (equals != std::string_view::npos) value = body.substr(equals + 1);

      const Option* option = findLong(name);
      if (option == nullptr) {
        return web::Fail("flag provided but not defined: --" + std::string(name));
      }
      if (option->flag != nullptr) {
        // A switch never takes the next argument as its value.
        std::optional<bool> on = value ? parseBool(*value) : true;
        if (!on) {
          return web::Fail("invalid boolean value " + web::Quote(*value) + " for --" +
                           std::string(name) + ": parse error");
        }
        result.*option->flag = *on;
      } else if (value) {
        take(*option, i, arg.size() - value->size());
      } else if (i + 1 < args.size()) {
        take(*option, ++i, 0);
      } else {
        return web::Fail("missing argument for --" + std::string(name));
      }
      continue;
    }

    // A cluster of letters; a text letter takes the rest of the cluster or,
    // when nothing follows it, the whole next argument, and ends the cluster.
    std::string_view rest = arg.substr(1);
    while (!rest.empty()) {
      const size_t width = web::DecodeRune(rest).size;
      if (width == 0) return web::Fail("invalid UTF8 in command-line flags");
      const std::string_view letter = rest.substr(0, width);
      rest.remove_prefix(width);

      const Option* option = findLetter(letter);
      if (option == nullptr) {
        return web::Fail("flag provided but not defined: -" + std::string(letter));
      }
      if (option->flag != nullptr) {
        result.*option->flag = true;
        continue;
      }
      if (!rest.empty()) {
        take(*option, i, arg.size() - rest.size());
      } else if (i + 1 < args.size()) {
        take(*option, ++i, 0);
      } else {
        return web::Fail("missing argument for -" + std::string(letter));
      }
      break;
    }
  }
  return result;
}

web::Result<std::string> makeRandomToken() {
  // The token guards uploads, so it must not be guessable: it comes from the
  // kernel's secure generator, never from a seeded pseudo-random sequence.
  unsigned char bytes[sizeof(uint64_t)];
  if (web::Result<void> filled = web::SecureRandomBytes(bytes); !filled) {
    return web::Unexpected(filled.error());
  }
  uint64_t value = 0;
  std::memcpy(&value, bytes, sizeof value);
  // Dropping the top bit leaves every value from 0 to 2^63 - 1 equally likely.
  return std::to_string(value & 0x7fffffffffffffffULL);
}

void blankValues(std::span<char*> args, std::span<const ValueSpan> spans) {
  for (const ValueSpan& span : spans) {
    char* arg = args[span.index];
    const size_t length = std::strlen(arg);
    if (span.offset < length) std::memset(arg + span.offset, 'x', length - span.offset);
  }
}

}  // namespace internal

namespace {

// Writes everything at once with no stdio buffer in between; failures are
// ignored, since there is nowhere left to report them.
void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

flags getFlags(int argc, char** argv) {
  // Made on every start, used or not, before any argument is read.
  web::Result<std::string> token = internal::makeRandomToken();
  if (!token) {
    writeAll(STDERR_FILENO, "Error: " + token.error().message + "\n");
    std::exit(1);
  }
  const flags defaults{
      .listener = "localhost:8000",
      .assetsFolderPath = "assets",
      .token = std::move(*token),
  };
  // The program name itself is never parsed. The values are copies, so the
  // arguments can be overwritten once they are read.
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  std::vector<internal::ValueSpan> token_values;
  web::Result<flags> parsed = internal::parseFlags(args, defaults, &token_values);
  if (!parsed) {
    writeAll(STDERR_FILENO, parsed.error().message + "\n");
    printUsageMessage(kUsageErrorStatus);
  }
  // The kernel shows other users the process's command line as the bytes now
  // in the argument area, so the token is overwritten there rather than
  // dropped from some copy. Every value given is blanked, not only the last.
  internal::blankValues(std::span<char*>(argv + 1, args.size()), token_values);
  return std::move(*parsed);
}

void printVersion() {
  writeAll(STDOUT_FILENO, "Version: \t " + std::string(Version) + "\n");
  std::exit(0);
}

void printUsageMessage(int status) {
  writeAll(STDERR_FILENO, std::string(internal::kUsage) + "\n");
  std::exit(status);
}

void printLine(std::string_view line) { writeAll(STDOUT_FILENO, std::string(line) + "\n"); }

}  // namespace maintenance::cli
