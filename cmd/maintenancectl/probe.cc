/*
 * Sends one HTTP/1.1 GET over a connection of its own and passes over interim 1xx replies until a
 * final reply or an error comes.
 */
#include "cmd/maintenancectl/probe.h"

#include <string>

#include "maintenance/version.h"

namespace maintenance::ctl {

web::Result<HttpReply> Probe(const ServerUrl& server, std::string_view path, std::string_view host,
                             std::chrono::milliseconds timeout) {
  // Fixed once and shared by connecting, writing and each read, so a run of 1xx replies cannot
  // stretch the wait.
  const Clock::time_point deadline = Clock::now() + timeout;
  auto connection = HttpConnection::Open(server, deadline);
  if (!connection) return web::Unexpected(connection.error());
  std::string request = "GET " + std::string(path) + " HTTP/1.1\r\nHost: ";
  request += host.empty() ? std::string_view(server.authority) : host;
  request += "\r\nUser-Agent: maintenancectl/" + std::string(Version);
  request += "\r\nConnection: close\r\n\r\n";
  if (auto sent = connection->Write(request, deadline); !sent) return web::Unexpected(sent.error());
  for (;;) {
    auto reply = connection->ReadReply(deadline);
    if (!reply || reply->status >= 200) return reply;
  }
}

}  // namespace maintenance::ctl
