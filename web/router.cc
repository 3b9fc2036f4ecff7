#include "web/router.h"

namespace web {

// Placeholder until the router lands.
std::string CleanPath(std::string_view path) { return std::string(path); }

Handler Route(Handler inner) { return inner; }

}  // namespace web
