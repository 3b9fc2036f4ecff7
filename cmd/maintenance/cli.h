// The command line: options, usage and version texts, the default token.
// Used once, on the main thread, before anything is served.
#pragma once

#include <string>
#include <string_view>

#include "maintenance/version.h"

namespace maintenance::cli {

// Set by the build; the companion tool shows it too.
using maintenance::Version;

// The option values, read after parsing has finished.
struct flags {
  bool getHelpMessage = false;
  bool getVersion = false;
  std::string listener;
  std::string assetsFolderPath;
  bool isOnUpdateMode = false;
  std::string token;
  // True when `token` was given on the command line, false when it is the
  // default drawn at start; only a drawn token is shown in the banner.
  bool isTokenGiven = false;
};

// The exit status after a command-line error, the usual one for a usage error.
inline constexpr int kUsageErrorStatus = 2;

// Makes the default token and parses the arguments after the program name.
// Then overwrites, in `argv` itself, the bytes of every token value given, so
// that the process list no longer shows the token. On a command-line error it
// writes the message and the usage text to standard error and ends the
// process with status kUsageErrorStatus; it returns only on success.
flags getFlags(int argc, char** argv);

// Writes the version line to standard output and ends the process with status 0.
[[noreturn]] void printVersion();

// Writes the usage text to standard error and ends the process with `status`:
// 0 when the usage was asked for, kUsageErrorStatus after a command-line error.
[[noreturn]] void printUsageMessage(int status);

// What the banner shows in place of a token given on the command line: the
// operator already knows it, and the banner often ends up in logs. Its length
// is fixed, whatever the token's.
inline constexpr std::string_view kGivenTokenMask = "********";

// Writes `line` and a line feed to standard output at once, with no buffering
// in between; a failed write is ignored.
void printLine(std::string_view line);

}  // namespace maintenance::cli
