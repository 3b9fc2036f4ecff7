// The program's entry: reads the options, checks the standard pages, prints
// the banner, listens, confines itself to the assets folder and serves
// until the process is stopped. Runs on the main thread; once listening has
// begun the server owns the process.
#include <csignal>
#include <string>

#include "cmd/maintenance/cli.h"
#include "maintenance/check_pages_exist.h"
#include "maintenance/config.h"
#include "maintenance/handle.h"
#include "maintenance/logger.h"
#include "maintenance/pages.h"
#include "maintenance/upload_rules.h"
#include "web/filepath.h"
#include "web/router.h"
#include "web/sandbox.h"
#include "web/server.h"

int main(int argc, char** argv) {
  namespace cli = maintenance::cli;

  // A closed standard output or error must not end the process: failed
  // writes are ignored, and they can only be ignored if they return.
  std::signal(SIGPIPE, SIG_IGN);

  auto log = maintenance::GetZeroLog(false)->GetLog("vy-maintenance");

  const cli::flags flags = cli::getFlags(argc, argv);
  if (flags.getVersion) cli::printVersion();
  if (flags.getHelpMessage) cli::printUsageMessage(0);
  // "Bearer " alone would pass the token check, so an empty token would open
  // uploads to anyone. It is refused before anything else is looked at.
  if (flags.isOnUpdateMode && flags.token.empty()) {
    log->Fatal(
        "Error: the upload token is empty. Give a token with -t, or leave it out to have one "
        "drawn.");
  }
  // A token that no request can present would refuse every upload with 401,
  // and nothing else would say why. Only update mode uses the token.
  if (flags.isOnUpdateMode) {
    if (auto carried = maintenance::checkUploadToken(flags.token); !carried) {
      log->Fatal("Error: %s", carried.error().message);
    }
  }

  const std::string standard_folder =
      web::JoinFilePath({flags.assetsFolderPath, maintenance::kStandardFolderName});
  if (auto checked = maintenance::CheckPagesExist(standard_folder, maintenance::errorPageNames());
      !checked) {
    log->Fatal(
        "Error: not all standard pages are present, or cannot be accessed. Check that the "
        "assets/standard folder is present and accessible. %s",
        checked.error().message);
  }

  cli::printLine("Version: \t " + std::string(cli::Version));
  cli::printLine("Listener: \t " + flags.listener);
  cli::printLine("Assets Folder: \t " + flags.assetsFolderPath);
  if (flags.isOnUpdateMode) {
    cli::printLine("Update Mode: \ttrue");
    // Only a drawn token is news to the operator; a given one stays out of logs.
    cli::printLine("Token: \t\t " +
                   (flags.isTokenGiven ? std::string(cli::kGivenTokenMask) : flags.token));
  }

  maintenance::Config config{
      .AssetsFolderPath = flags.assetsFolderPath,
      .StandardFolderName = std::string(maintenance::kStandardFolderName),
      .ErrorPageNames = maintenance::errorPageNames(),
      .IsOnUpdateMode = flags.isOnUpdateMode,
      .Token = flags.token,
  };
  web::ServerOptions options{
      .address = flags.listener,
      .notice = [&log](const std::string& line) { log->Info("%s", line); },
      .on_listening =
          [&flags] {
            return web::EnterSandbox(
                {.assets_folder = flags.assetsFolderPath, .update_mode = flags.isOnUpdateMode});
          },
  };
  auto served = web::ListenAndServe(options, web::Route(maintenance::Handle(std::move(config))));
  // The error's text is an argument, never the format: a '%' in it stays as it is.
  if (!served) log->Fatal("%s", served.error().message);
  // Stopped by a signal, with every request answered or closed.
  return 0;
}
