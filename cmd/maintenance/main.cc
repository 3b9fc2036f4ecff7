// The program's entry: reads the options, checks the standard pages, prints
// the banner, listens, confines itself to the assets folder and serves
// until the process is stopped. Runs on the main thread; once listening has
// begun the server owns the process.
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/filepath.h"
#include "base/text.h"
#include "cmd/maintenance/cli.h"
#include "maintenance/access_log.h"
#include "maintenance/check_pages_exist.h"
#include "maintenance/config.h"
#include "maintenance/error_backend.h"
#include "maintenance/handle.h"
#include "maintenance/logger.h"
#include "maintenance/metrics.h"
#include "maintenance/pages.h"
#include "maintenance/upload_rules.h"
#include "maintenance/version.h"
#include "web/serve/router.h"
#include "web/server/sandbox.h"
#include "web/server/server.h"

namespace {

// The value of environment variable `name`; empty when unset.
std::string_view environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
  namespace cli = maintenance::cli;
  const double start_time =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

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

  // The access log and the metrics, each off unless its variable says otherwise.
  const std::string_view access_setting = environmentValue("MAINTENANCE_ACCESS_LOG");
  if (access_setting != "" && access_setting != "on" && access_setting != "json" &&
      access_setting != "off") {
    log->Fatal("Error: MAINTENANCE_ACCESS_LOG must be \"on\", \"json\" or \"off\", not \"%s\"",
               std::string(access_setting));
  }
  const std::string_view metrics_address = environmentValue("MAINTENANCE_METRICS");
  if (metrics_address == "off" ||
      (!metrics_address.empty() && metrics_address.find(':') == std::string_view::npos)) {
    log->Fatal(
        "Error: MAINTENANCE_METRICS must be the address and port to serve the metrics on, "
        "such as 127.0.0.1:9100, not \"%s\"",
        std::string(metrics_address));
  }

  // The proxy's error backend, off unless its variable says "on"; it takes
  // the internet's unknown hosts, so uploads belong on an instance of their own.
  const std::string_view error_backend = environmentValue("MAINTENANCE_ERROR_BACKEND");
  if (error_backend != "" && error_backend != "on" && error_backend != "off") {
    log->Fatal("Error: MAINTENANCE_ERROR_BACKEND must be \"on\" or \"off\", not \"%s\"",
               std::string(error_backend));
  }
  const bool is_error_backend = error_backend == "on";
  if (is_error_backend && flags.isOnUpdateMode) {
    log->Fatal(
        "Error: MAINTENANCE_ERROR_BACKEND=on does not go with update mode (-u): run the "
        "uploads on an instance of their own");
  }
  const std::string_view retry_setting = environmentValue("MAINTENANCE_RETRY_AFTER");
  int retry_after = 300;
  if (!retry_setting.empty()) {
    auto [end, ec] = std::from_chars(retry_setting.data(),
                                     retry_setting.data() + retry_setting.size(), retry_after);
    if (ec != std::errc() || end != retry_setting.data() + retry_setting.size() ||
        !web::IsDigit(retry_setting.front()) || retry_after > 86400 * 365) {
      log->Fatal("Error: MAINTENANCE_RETRY_AFTER must be a whole number of seconds, not \"%s\"",
                 std::string(retry_setting));
    }
  }

  // The sandbox is entered only once listening, but a bad setting of it
  // stops the start here, before the banner, as the other variables do.
  if (auto sandbox = web::CheckSandboxSetting(); !sandbox) {
    log->Fatal("Error: %s", sandbox.error().message);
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
  if (is_error_backend) cli::printLine("Error Backend: \ttrue");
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
      .RetryAfterSeconds = retry_after,
  };
  // The log before the metrics, which count its dropped lines.
  std::unique_ptr<maintenance::AccessLog> access_log;
  if (access_setting == "on" || access_setting == "json") {
    access_log = maintenance::AccessLog::ToStandardError(
        log->GetLog("access"), access_setting == "json" ? maintenance::AccessLog::Form::kJson
                                                        : maintenance::AccessLog::Form::kKeyValue);
  }
  const bool metrics = !metrics_address.empty();

  web::ServerOptions options{
      .address = flags.listener,
      .notice = [&log](const std::string& line) { log->Info("%s", line); },
      .on_listening = [&flags, metrics]() -> web::Result<void> {
        // The process metrics read the process's own entries in /proc.
        return web::EnterSandbox({.assets_folder = flags.assetsFolderPath,
                                  .update_mode = flags.isOnUpdateMode,
                                  .read_own_proc = metrics});
      },
  };
  // The metrics port, bound with the main one before the sandbox forbids
  // binds, and served by the same loops.
  if (metrics) {
    options.side_port = web::SidePort{
        .name = "metrics",
        .address = std::string(metrics_address),
        .handler = maintenance::MetricsHandler(std::string(maintenance::Version), start_time,
                                               access_log.get()),
    };
  }
  if (metrics || access_log) {
    options.on_exchange = [count = metrics,
                           access = access_log.get()](const web::ExchangeRecord& record) {
      if (count) maintenance::CountExchange(record);
      if (access != nullptr) access->Record(record);
    };
    // The counters need none of what only the log shows.
    options.exchange_details = access_log != nullptr;
  }
  web::Handler handler = is_error_backend ? maintenance::ErrorBackend(std::move(config))
                                          : web::Route(maintenance::Handle(std::move(config)));
  auto served = web::ListenAndServe(options, std::move(handler));
  // The error's text is an argument, never the format: a '%' in it stays as it is.
  if (!served) log->Fatal("%s", served.error().message);
  // Stopped by a signal, with every request answered or closed.
  return 0;
}
