// The service configuration, filled once at start-up and copied into the
// request handler, which never changes it.
#pragma once

#include <string>
#include <vector>

namespace maintenance {

struct Config {
  std::string AssetsFolderPath;             // the assets folder as given on the command line
  std::string StandardFolderName;           // always "standard"
  std::vector<std::string> ErrorPageNames;  // "404", "500", "502", "maintenance"; not "index"
  bool IsOnUpdateMode = false;
  std::string Token;  // the bearer token uploads must present
  // As the proxy's error backend: what a 503 asks a client to wait, in seconds.
  int RetryAfterSeconds = 300;
};

}  // namespace maintenance
