/*
 * Takes the text from the MAINTENANCE_VERSION macro, which the build must define.
 */
#include "maintenance/version.h"

namespace maintenance {

const std::string_view Version = MAINTENANCE_VERSION;

}  // namespace maintenance
