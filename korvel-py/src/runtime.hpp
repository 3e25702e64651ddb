#pragma once

// The runtime that an object with blocking Python methods owns (a durable engine, a PostgreSQL
// store object): one single-threaded asio::io_context with its I/O and timer services, run only by
// its blocking driver, on the thread of a Python call that blocks on it, one thread at a time.

#include <Python.h>

#include <asio/io_context.hpp>
#include <memory>
#include <string_view>

#include "korvel/runtime/helpers/blocking_driver.hpp"

namespace korvel_py {

// Neither part can move, so the runtime is always boxed. The driver is declared last so that it
// goes first. Whatever is bound to the context (a connection pool) must be destroyed before it.
struct Runtime {
  asio::io_context context;
  korvel_runtime::helpers::BlockingDriver driver{context};
};

// A new runtime, or null with the built-in RuntimeError (the system's text) when the context
// cannot be made (for instance when no descriptor is left for its reactor). Requires the lock.
std::unique_ptr<Runtime> make_runtime();

// A Python task runs inside a handler of the runtime that drives it. A blocking call made from
// there would wait for work that only this very thread can run, so such calls are refused before
// anything is read, built or written. Returns true with the built-in RuntimeError set, naming
// `callable` ("PyDurableEngine.pause()"), when the calling thread drives a runtime.
bool refuse_nested_call(std::string_view callable);

}  // namespace korvel_py
