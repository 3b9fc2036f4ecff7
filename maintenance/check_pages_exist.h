// The start-up test that a page folder holds the plain page file of every
// required page. Runs once, before serving.
#pragma once

#include <span>
#include <string>

#include "base/result.h"

namespace maintenance {

// Queries the status of <folderPath>/<name>.html, following links, for each
// name of `pages` and then "index", in that order. Any kind of entry counts.
// Returns the first failure's error ("stat <path>: <reason>"), or success.
[[nodiscard]] web::Result<void> CheckPagesExist(const std::string& folderPath,
                                                std::span<const std::string> pages);

}  // namespace maintenance
