// The upload endpoint of update mode: authenticates with the bearer token,
// validates the target host, page and language, and stores the uploaded HTML
// file as a page. Calls run concurrently; each owns its upload and page file.
#pragma once

#include "maintenance/config.h"
#include "web/event/task.h"
#include "web/message/request.h"
#include "web/message/response_writer.h"

namespace maintenance {

// Writes the complete reply to `w`: 200 on success, else the failure's status and text.
web::Task<void> handlePageUpload(web::ResponseWriter& w, web::Request& r, Config config);

}  // namespace maintenance
