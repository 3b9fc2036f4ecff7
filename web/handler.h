// What the server calls for each request. A handler writes its whole reply
// into the ResponseWriter before its coroutine completes.
#pragma once

#include <functional>

#include "web/request.h"
#include "web/response_writer.h"
#include "web/task.h"

namespace web {

using Handler = std::function<Task<void>(ResponseWriter&, Request&)>;

}  // namespace web
