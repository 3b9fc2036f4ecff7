// What the server calls for each request. A handler writes its whole reply
// into the ResponseWriter before its coroutine completes.
#pragma once

#include <functional>

#include "web/event/task.h"
#include "web/message/request.h"
#include "web/message/response_writer.h"

namespace web {

using Handler = std::function<Task<void>(ResponseWriter&, Request&)>;

}  // namespace web
