#include "web/event/connection.h"

#include "web/event/loop.h"

namespace web::internal {

std::string PeerText(const Socket& socket) {
  error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return "-";
  net::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  // Appended piece by piece: g++ 12 at -O3 takes a literal prepended to a
  // temporary string for an overlapping copy (a false -Wrestrict).
  std::string text;
  if (address.is_v6()) text.push_back('[');
  text += address.to_string();
  if (address.is_v6()) text.push_back(']');
  text.push_back(':');
  text += std::to_string(peer.port());
  return text;
}

Connection::~Connection() {
  if (listed) loop.Remove(*this);
}

}  // namespace web::internal
