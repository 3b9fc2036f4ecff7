#include "maintenance/page_upload.h"

namespace maintenance {

// Placeholder until the upload endpoint lands.
web::Task<void> handlePageUpload(web::ResponseWriter& w, web::Request&, Config) {
  w.WriteHeader(501);
  w.Write("not implemented");
  co_return;
}

}  // namespace maintenance
