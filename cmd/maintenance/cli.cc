#include "cmd/maintenance/cli.h"

#include <cstdio>
#include <cstdlib>

namespace maintenance::cli {

// Placeholder until the option parser lands: defaults only.
const std::string_view Version = MAINTENANCE_VERSION;

const std::vector<std::string>& errorPageNames() {
  static const std::vector<std::string> names{"404", "500", "502", "maintenance"};
  return names;
}

// Minimal stand-in: only "-l X" and "-f X" are read until the full parser lands.
flags getFlags(int argc, char** argv) {
  flags f{.listener = "localhost:8000", .assetsFolderPath = "assets", .token = "0"};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view option = argv[i];
    if (option == "-l") f.listener = argv[i + 1];
    if (option == "-f") f.assetsFolderPath = argv[i + 1];
  }
  return f;
}

void printVersion() {
  std::printf("Version: \t %s\n", std::string(Version).c_str());
  std::exit(0);
}

void printUsageMessage() { std::exit(0); }

}  // namespace maintenance::cli
