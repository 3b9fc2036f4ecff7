// The service's one request handler. The handler that Handle returns runs
// concurrently on the server's threads and reads only its own Config copy.
#pragma once

#include "maintenance/config.h"
#include "web/message/handler.h"

namespace maintenance {

// Returns the handler for every path, holding its own copy of `config`.
web::Handler Handle(Config config);

}  // namespace maintenance
