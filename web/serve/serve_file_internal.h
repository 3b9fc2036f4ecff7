// The file reply with the clock given, for tests that follow a file's dates
// across replies made at chosen times.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/file.h"
#include "web/message/request.h"
#include "web/message/response_writer.h"

namespace web::internal {

// ServeFile(w, r, path, file) as of `now`, in seconds since the epoch: the
// reply's Date, the latest date it gives as Last-Modified, and the time its
// conditions are judged at. When Last-Modified is `now`, the reply carries
// that Date itself.
void ServeFileAt(ResponseWriter& w, const Request& r, const std::string& path,
                 std::shared_ptr<File> file, int64_t now);

}  // namespace web::internal
