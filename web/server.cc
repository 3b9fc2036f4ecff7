#include "web/server.h"

namespace web {

// Placeholder until the server lands.
Result<void> ListenAndServe(const ServerOptions&, Handler) { return Fail("not implemented"); }

}  // namespace web
