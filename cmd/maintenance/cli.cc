#include "cmd/maintenance/cli.h"

#include <sys/random.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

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

// The length of the UTF-8 character at the start of `text` (not empty), or
// a negative value when its bytes are not valid UTF-8 (overlong forms and
// surrogates included). Stores the code point in `rune`.
ptrdiff_t decodeRune(std::string_view text, int32_t& rune) {
  return utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                          static_cast<utf8proc_ssize_t>(text.size()), &rune);
}

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrintable(int32_t rune) {
  if (rune < 0x80) return rune >= 0x20 && rune < 0x7f;
  utf8proc_category_t category = utf8proc_category(rune);
  return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_SO;
}

void appendHex(std::string& out, uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(value >> shift) & 0xf]);
}

}  // namespace

std::string quote(std::string_view value) {
  std::string out = "\"";
  while (!value.empty()) {
    int32_t rune = 0;
    ptrdiff_t width = decodeRune(value, rune);
    if (width <= 0) {
      out.append("\\x");
      appendHex(out, static_cast<unsigned char>(value.front()), 2);
      value.remove_prefix(1);
      continue;
    }
    std::string_view bytes = value.substr(0, static_cast<size_t>(width));
    value.remove_prefix(static_cast<size_t>(width));
    if (rune == '"' || rune == '\\') {
      out.push_back('\\');
      out.append(bytes);
    } else if (isPrintable(rune)) {
      out.append(bytes);
    } else {
      switch (rune) {
        case '\a':
          out.append("\\a");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\v':
          out.append("\\v");
          break;
        default:
          if (rune < 0x20 || rune == 0x7f) {
            out.append("\\x");
            appendHex(out, static_cast<uint32_t>(rune), 2);
          } else if (rune < 0x10000) {
            out.append("\\u");
            appendHex(out, static_cast<uint32_t>(rune), 4);
          } else {
            out.append("\\U");
            appendHex(out, static_cast<uint32_t>(rune), 8);
          }
      }
    }
  }
  out.push_back('"');
  return out;
}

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
          return web::Fail("invalid boolean value " + quote(*value) + " for --" +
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
      int32_t rune = 0;
      const ptrdiff_t width = decodeRune(rest, rune);
      if (width <= 0) return web::Fail("invalid UTF8 in command-line flags");
      const std::string_view letter = rest.substr(0, static_cast<size_t>(width));
      rest.remove_prefix(static_cast<size_t>(width));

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
  size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n > 0) {
      filled += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return web::Fail("cannot read the secure random source: " + web::SystemReason(errno));
    }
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
