// One connection served in process, for tests and fuzzing of request
// framing: no network, no threads, and every byte the server wrote.
#pragma once

#include <string>
#include <string_view>

#include "web/message/handler.h"
#include "web/server/server.h"

namespace web::internal {

// A client sends `input`, closes its sending side and reads until the
// server closes. Returns every byte the server wrote. Runs on the calling
// thread over a local socket pair, with no pause before the close.
std::string ServeBytes(std::string_view input, const Handler& handler,
                       const ServerOptions& options);

}  // namespace web::internal
