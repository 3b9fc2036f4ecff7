// The steps of the upload endpoint, for tests that drive them one at a time.
// All are pure or touch only their own files; any number may run at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "maintenance/config.h"
#include "maintenance/upload_rules.h"
#include "web/event/task.h"
#include "web/message/request.h"
#include "web/message/response_writer.h"

namespace maintenance::internal {

// True when the text between the first "Bearer " of `authorization` and the
// next one (or the end) equals `token`. Takes the same time whatever bytes
// are compared, so a client cannot find the token byte by byte.
bool hasToken(std::string_view authorization, std::string_view token);

// The upload target of a decoded URL path ("/shop.example/index/it"), or
// nothing when the path has fewer than two segments.
std::optional<page> pageFromPath(std::string_view path);

// handlePageUpload with the content judge and the form's memory budget given.
web::Task<void> handlePageUpload(web::ResponseWriter& w, web::Request& r, const Config& config,
                                 Sniffer sniff, int64_t max_memory);

}  // namespace maintenance::internal
