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

flags getFlags(int, char**) {
  return flags{.listener = "localhost:8000", .assetsFolderPath = "assets", .token = "0"};
}

void printVersion() {
  std::printf("Version: \t %s\n", std::string(Version).c_str());
  std::exit(0);
}

void printUsageMessage() { std::exit(0); }

}  // namespace maintenance::cli
