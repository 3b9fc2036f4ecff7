/*
 * Builds the list once, on the first call, and later callers share it.
 */
#include "maintenance/pages.h"

namespace maintenance {

const std::vector<std::string>& errorPageNames() {
  static const std::vector<std::string> names{"404", "500", "502", "maintenance"};
  return names;
}

}  // namespace maintenance
