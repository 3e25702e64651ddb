#pragma once

// The one way the system catches every exception.
//
// A catch-all must let one exception through: the forced unwinding (`abi::__forced_unwind`) with
// which a thread is ended from outside; CPython ends threads that touch the interpreter during
// its shutdown this way. A handler that swallows it aborts the process. So every catch-all goes
// through `catch_all`, or, where the guarded code cannot be a function (a `co_await` inside a
// coroutine), takes the caught exception with `caught_exception()` as the whole of its
// `catch (...)` handling.

#include <cxxabi.h>

#include <exception>
#include <functional>
#include <type_traits>

namespace korvel_core {

// Call inside a `catch` block only. Rethrows the forced unwinding; for any other exception,
// returns the exception being handled.
//
// The forced unwinding carries no C++ object, so its handler binds its reference to null. The
// undefined-behaviour sanitizer's null check would report that binding and stop the whole
// process, where the handler exists to let only the thread end.
[[nodiscard]] __attribute__((no_sanitize("null"))) inline std::exception_ptr caught_exception() {
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return std::current_exception();
  }
}

// Returns `body()`; when an exception escapes the body, returns `on_exception(exception)`
// instead, which must give a value of the body's result type. The forced unwinding is always
// rethrown, never converted. An exception thrown by `on_exception` propagates.
//
// A site that treats some exception types apart catches those inside `body` and leaves the rest
// to `on_exception`.
template <class Body, class OnException>
std::invoke_result_t<Body&> catch_all(Body&& body, OnException&& on_exception) {
  try {
    return std::invoke(body);
  } catch (...) {
    return std::invoke(on_exception, caught_exception());
  }
}

}  // namespace korvel_core
