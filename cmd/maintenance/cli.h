// The command line: options, usage and version texts, the default token.
// Used once, on the main thread, before anything is served.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace maintenance::cli {

// Set by the build.
extern const std::string_view Version;

// "404", "500", "502", "maintenance", in this order; "index" is not among them.
const std::vector<std::string>& errorPageNames();

// The option values, read after parsing has finished.
struct flags {
  bool getHelpMessage = false;
  bool getVersion = false;
  std::string listener;
  std::string assetsFolderPath;
  bool isOnUpdateMode = false;
  std::string token;
};

// Makes the default token and parses the arguments after the program name.
// On a command-line error it writes the message and the usage text to
// standard error and ends the process with status 0; it returns only on
// success.
flags getFlags(int argc, char** argv);

// Writes the version line to standard output and ends the process with status 0.
[[noreturn]] void printVersion();

// Writes the usage text to standard error and ends the process with status 0.
[[noreturn]] void printUsageMessage();

// Writes `line` and a line feed to standard output at once, with no buffering
// in between; a failed write is ignored.
void printLine(std::string_view line);

}  // namespace maintenance::cli
