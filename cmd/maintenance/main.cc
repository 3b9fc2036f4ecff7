// The program's entry: reads the options, checks the standard pages, prints
// the banner and serves until the process is stopped.
#include <cstdio>
#include <string>

#include "cmd/maintenance/cli.h"
#include "maintenance/check_pages_exist.h"
#include "maintenance/config.h"
#include "maintenance/handle.h"
#include "maintenance/logger.h"
#include "web/filepath.h"
#include "web/router.h"
#include "web/server.h"

namespace {

// Banner lines go out at once, so they are visible while the server runs.
void printLine(const std::string& line) {
  std::string with_newline = line + "\n";
  std::fwrite(with_newline.data(), 1, with_newline.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace maintenance;
  auto log = GetZeroLog(false)->GetLog("vy-maintenance");

  cli::flags flags = cli::getFlags(argc, argv);
  if (flags.getVersion) cli::printVersion();
  if (flags.getHelpMessage) cli::printUsageMessage();

  const std::string standard_folder = web::JoinFilePath({flags.assetsFolderPath, "standard"});
  if (auto checked = CheckPagesExist(standard_folder, cli::errorPageNames()); !checked) {
    log->Fatal(
        "Error: not all standard pages are present, or cannot be accessed. Check that the "
        "assets/standard folder is present and accessible. %s",
        checked.error().message);
  }

  printLine("Version: \t " + std::string(cli::Version));
  printLine("Listener: \t " + flags.listener);
  printLine("Assets Folder: \t " + flags.assetsFolderPath);
  if (flags.isOnUpdateMode) {
    printLine("Update Mode: \ttrue");
    printLine("Token: \t\t " + flags.token);
  }

  Config config{
      .AssetsFolderPath = flags.assetsFolderPath,
      .StandardFolderName = "standard",
      .ErrorPageNames = cli::errorPageNames(),
      .IsOnUpdateMode = flags.isOnUpdateMode,
      .Token = flags.token,
  };
  auto served = web::ListenAndServe(web::ServerOptions{.address = flags.listener},
                                    web::Route(Handle(std::move(config))));
  log->Fatal("%s", served ? std::string("server stopped") : served.error().message);
}
