#include "maintenance/handle.h"

namespace maintenance {

namespace {
constexpr std::string_view kNoPage =
    "Error: no page to serve for this request. Please check that the page exists in the host "
    "folder or in the standard folder.";
}  // namespace

web::Handler Handle(Config config) {
  return [config = std::move(config)](web::ResponseWriter& w, web::Request&) -> web::Task<void> {
    w.WriteHeader(404);
    w.Write(kNoPage);
    co_return;
  };
}

}  // namespace maintenance
