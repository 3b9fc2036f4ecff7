// The version of the service and of its companion tool, set by the build and
// never written in a source file. Constant; safe from any thread.
#pragma once

#include <string_view>

namespace maintenance {

// ".064413" and the like: shown by --version, in the banner and in the
// companion tool's User-Agent.
extern const std::string_view Version;

}  // namespace maintenance
