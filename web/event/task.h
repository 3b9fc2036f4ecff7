// The coroutine type of the HTTP layer, and the one way its coroutines
// suspend. Handlers are coroutines so that a handler that reads a request
// body never blocks the event loop it runs on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cassert>
#include <utility>

namespace web {

template <class T = void>
using Task = boost::asio::awaitable<T>;

// A per-thread scratch buffer lent to one connection between two
// suspensions. Connections of a thread share such buffers for speed, which
// is safe only while nothing suspends: a coroutine that suspends while it
// holds one lets another connection of its thread overwrite the bytes.
// Debug and sanitizer builds count the loans of their thread, and every
// suspension of the layer (Suspend) checks that none is out.
class ScratchLoan {
 public:
#ifndef NDEBUG
  ScratchLoan() { ++out(); }
  ~ScratchLoan() { --out(); }
  static int& out() {
    thread_local int loans = 0;
    return loans;
  }
#else
  // Not trivial, so that a loan held only for its scope draws no warning.
  ScratchLoan() {}
  ~ScratchLoan() {}
#endif
  ScratchLoan(const ScratchLoan&) = delete;
  ScratchLoan& operator=(const ScratchLoan&) = delete;
};

// Every co_await of an operation in the layer goes through here:
// `co_await Suspend(socket.async_wait(...))`.
template <class Operation>
Operation&& Suspend(Operation&& operation) {
#ifndef NDEBUG
  assert(ScratchLoan::out() == 0 && "suspends while a scratch buffer is lent out");
#endif
  return std::forward<Operation>(operation);
}

}  // namespace web
