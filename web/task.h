// The coroutine type of the HTTP layer. Handlers are coroutines so that a
// handler that reads a request body never blocks the event loop it runs on.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace web {

template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace web
