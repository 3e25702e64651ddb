/*
 * Raises RuntimeError, naming the class twice, when an object made in another process is used
 * here, and returns whether it refused.
 */
#include "process_bound.hpp"

#include "python/errors.hpp"
#include "text.hpp"

namespace korvel_py {

bool refuse_inherited(const MadeInProcess& made_in, std::string_view class_name) {
  if (made_in.here()) return false;
  python::raise(PyExc_RuntimeError,
                format("{} was made before a fork, in another process, and cannot be used in "
                       "this one: make a new {} in this process",
                       class_name, class_name));
  return true;
}

}  // namespace korvel_py
