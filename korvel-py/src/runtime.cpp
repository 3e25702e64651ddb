/*
 * Builds the boxed runtime, turning a std::system_error thrown while its context is made into a
 * Python RuntimeError, and refuses blocking calls on a thread that already drives a runtime by
 * raising one.
 */
#include "runtime.hpp"

#include <system_error>

#include "python/errors.hpp"
#include "text.hpp"

namespace korvel_py {

std::unique_ptr<Runtime> make_runtime() {
  try {
    return std::make_unique<Runtime>();
  } catch (const std::system_error& error) {
    python::raise(PyExc_RuntimeError, error.code().message());
    return nullptr;
  }
}

bool refuse_nested_call(std::string_view callable) {
  if (!korvel_runtime::helpers::is_driving_runtime()) return false;
  python::raise(PyExc_RuntimeError,
                format("{} cannot be called from inside a running workflow task: this thread is "
                       "already driving a runtime",
                       callable));
  return true;
}

}  // namespace korvel_py
