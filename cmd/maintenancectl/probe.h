// The probe command: one GET to the service, bounded in time, for health
// checks. Each call owns its connection; calls may run at once.
#pragma once

#include <chrono>
#include <string_view>

#include "base/result.h"
#include "cmd/maintenancectl/http_client.h"

namespace maintenance::ctl {

// The path that `probe --health` asks for: a service in error-backend mode
// answers it with 200, where it answers "/" with its 404 page.
inline constexpr std::string_view kHealthPath = "/healthz";

// Asks the service at `server` for `path` ("/" or kHealthPath) with the Host
// header `host` (the URL's authority when empty) and gives its reply,
// whatever the status. Fails when no whole HTTP reply arrives within
// `timeout`, counted from the start.
[[nodiscard]] web::Result<HttpReply> Probe(const ServerUrl& server, std::string_view path,
                                           std::string_view host,
                                           std::chrono::milliseconds timeout);

}  // namespace maintenance::ctl
