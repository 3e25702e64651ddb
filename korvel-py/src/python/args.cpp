/*
 * Binds Python call arguments to a Signature's parameter names and converts Python objects into
 * C++ strings, doubles, 32-bit unsigned integers and string lists, wording errors like the
 * interpreter. The free to_* functions return an empty optional with an exception set on failure.
 * An Args, built from the vectorcall or the tuple-and-dict convention, fills bound_ with borrowed
 * objects, positional first and then by keyword, and checks required ones. Its accessors convert
 * one slot each. Any failure sets the exception and clears ok_, so a caller reads every argument
 * and checks ok() once.
 */
#include "python/args.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include "python/errors.hpp"
#include "text.hpp"

namespace korvel_py::python {
namespace {

// plural(1, "positional argument") gives "1 positional argument", and plural(3, ...) gives "3
// positional arguments".
std::string plural(std::size_t n, std::string_view word) {
  return korvel_py::format("{} {}{}", n, word, n == 1 ? "" : "s");
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c' (the interpreter's own wording).
std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // For three names the separators are ", " then ", and ", giving 'a', 'b', and 'c'; two names
    // take " and " alone.
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += korvel_py::format("'{}'", names[i]);
  }
  return out;
}

}  // namespace

std::string type_name(PyObject* object) {
  Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(object)));
  if (!name) {
    // A failed qualname lookup is cleared so it does not displace the error being built; tp_name
    // serves instead.
    PyErr_Clear();
    return Py_TYPE(object)->tp_name;
  }
  return str_lossy(name.get());
}

std::string not_an_instance(PyObject* object, const char* expected) {
  return korvel_py::format("'{}' object is not an instance of '{}'", type_name(object), expected);
}

void wrap_argument_error(const char* name) {
  // Only a TypeError is reworded; any other pending exception, such as to_u32's OverflowError, is
  // restored untouched.
  if (!PyErr_Occurred()) return;
  PyErrValue error = PyErrValue::fetch();
  if (error.type() != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
    std::move(error).restore();
    return;
  }
  Ref message = Ref::steal(PyObject_Str(error.value()));
  if (!message) return;  // the new exception is pending instead
  // Example: for name "tags", "'int' object is not an instance of 'str'" becomes "argument 'tags':
  // 'int' object is not an instance of 'str'".
  raise(PyExc_TypeError, korvel_py::format("argument '{}': {}", name, str_lossy(message.get())));
}

std::optional<std::string> to_string(PyObject* object) {
  if (!PyUnicode_Check(object)) {
    raise(PyExc_TypeError, not_an_instance(object, "str"));
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  // The size excludes the terminator, so embedded NUL characters survive; nul_free_str refuses
  // them where needed.
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
  if (utf8 == nullptr) return std::nullopt;  // lone surrogates: UnicodeEncodeError
  return std::string(utf8, static_cast<std::size_t>(size));
}

std::optional<double> to_double(PyObject* object) {
  const double value = PyFloat_AsDouble(object);
  // Failure is reported as -1.0, so only a pending exception tells an error from a real -1.0;
  // objects with __float__ are accepted, str is not.
  if (value == -1.0 && PyErr_Occurred()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> to_u32(PyObject* object) {
  // PyNumber_Index takes ints and __index__ objects and refuses floats with TypeError; 4294967296
  // and -1 both end in OverflowError.
  Ref index = Ref::steal(PyNumber_Index(object));
  if (!index) return std::nullopt;
  const long long value = PyLong_AsLongLong(index.get());
  if (value == -1 && PyErr_Occurred()) return std::nullopt;  // beyond 64 bits: OverflowError
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
    raise(PyExc_OverflowError, "out of range integral type conversion attempted");
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::vector<Ref>> to_sequence_items(PyObject* object) {
  // A str is itself a sequence, so without this check "ab" would become ['a', 'b'].
  if (PyUnicode_Check(object)) {
    raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return std::nullopt;
  }
  if (!PySequence_Check(object)) {
    raise(PyExc_TypeError, not_an_instance(object, "Sequence"));
    return std::nullopt;
  }
  std::vector<Ref> items;
  // The length is only a capacity hint: a failing __len__ is ignored, and so is whatever a
  // __len__ claims beyond a modest bound (the items themselves decide the size).
  constexpr Py_ssize_t kMaxCapacityHint = 1024;
  const Py_ssize_t hint = PySequence_Size(object);
  if (hint < 0) {
    PyErr_Clear();
  } else {
    items.reserve(static_cast<std::size_t>(std::min(hint, kMaxCapacityHint)));
  }
  Ref iterator = Ref::steal(PyObject_GetIter(object));
  if (!iterator) return std::nullopt;
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) items.push_back(std::move(item));
  // PyIter_Next returns null both at the end and on error, so a pending exception marks failure,
  // and the items gathered are dropped.
  if (PyErr_Occurred()) return std::nullopt;
  return items;
}

std::optional<std::vector<std::string>> to_string_list(PyObject* object) {
  auto items = to_sequence_items(object);
  if (!items) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(items->size());
  for (const Ref& item : *items) {
    auto text = to_string(item.get());
    // The first item that is not a str stops the conversion with its TypeError; no partial list is
    // returned.
    if (!text) return std::nullopt;
    out.push_back(std::move(*text));
  }
  return out;
}

bool Args::accepts_positional(std::size_t positional) {
  const std::size_t count = signature_.parameters.size();
  // Example: PyRetryPolicy(1, 2.0, 3.0, 4) raises "PyRetryPolicy() takes 3 positional arguments
  // but 4 were given".
  if (positional <= count) return true;
  raise(PyExc_TypeError, korvel_py::format("{}() takes {} but {} {} given", signature_.function,
                                           plural(count, "positional argument"), positional,
                                           positional == 1 ? "was" : "were"));
  ok_ = false;
  return false;
}

Args::Args(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
    : signature_(signature) {
  const auto positional = static_cast<std::size_t>(nargs);
  // The count is checked before copying, so only slots below the parameter count are written.
  if (!accepts_positional(positional)) return;
  for (std::size_t i = 0; i < positional; ++i) bound_[i] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords && ok_; ++k) {
      // In the vectorcall convention keyword values follow the positional ones, so the k-th name
      // in kwnames pairs with args[nargs + k].
      bind_keyword(PyTuple_GET_ITEM(kwnames, k), args[nargs + k]);
    }
  }
  if (ok_) check_required();
}

Args::Args(const Signature& signature, PyObject* args, PyObject* kwargs) : signature_(signature) {
  const auto positional = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
  if (!accepts_positional(positional)) return;
  for (std::size_t i = 0; i < positional; ++i) bound_[i] = PyTuple_GET_ITEM(args, i);
  // Keywords bind in the dict's iteration order, stopping at the first error.
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (ok_ && PyDict_Next(kwargs, &pos, &key, &value)) bind_keyword(key, value);
  }
  if (ok_) check_required();
}

void Args::bind_keyword(PyObject* key, PyObject* value) {
  if (!PyUnicode_Check(key)) {
    raise(PyExc_TypeError, korvel_py::format("{}() keywords must be strings", signature_.function));
    ok_ = false;
    return;
  }
  for (std::size_t i = 0; i < signature_.parameters.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(key, signature_.parameters[i]) == 0) {
      // A slot already filled, positionally or by an earlier keyword, is a duplicate:
      // PyRetryPolicy(3, max_retries=4) raises "got multiple values for argument 'max_retries'".
      if (bound_[i] != nullptr) {
        raise(PyExc_TypeError, korvel_py::format("{}() got multiple values for argument '{}'",
                                                 signature_.function, signature_.parameters[i]));
        ok_ = false;
        return;
      }
      bound_[i] = value;
      return;
    }
  }
  raise(PyExc_TypeError, korvel_py::format("{}() got an unexpected keyword argument '{}'",
                                           signature_.function, str_lossy(key)));
  ok_ = false;
}

void Args::check_required() {
  std::vector<const char*> missing;
  // Only the first `required` parameters are checked, so required parameters must lead the name
  // list.
  for (std::size_t i = 0; i < signature_.required; ++i) {
    if (bound_[i] == nullptr) missing.push_back(signature_.parameters[i]);
  }
  if (missing.empty()) return;
  raise(PyExc_TypeError, korvel_py::format("{}() missing {}: {}", signature_.function,
                                           plural(missing.size(), "required positional argument"),
                                           quoted_list(missing)));
  ok_ = false;
}

void Args::conversion_failed(std::size_t i) {
  wrap_argument_error(signature_.parameters[i]);
  ok_ = false;
}

std::string Args::str(std::size_t i) {
  // On failure the empty string comes back with ok_ cleared, so an empty result means something
  // only after ok() is checked.
  if (!usable(i)) return {};
  auto value = to_string(bound_[i]);
  if (!value) {
    conversion_failed(i);
    return {};
  }
  return std::move(*value);
}

std::string Args::nul_free_str(std::size_t i) {
  std::string value = str(i);
  // Testing ok_ first keeps an earlier error from being replaced by this ValueError.
  if (ok_ && value.find('\0') != std::string::npos) {
    raise(PyExc_ValueError, korvel_py::format("argument '{}': embedded null character", name(i)));
    ok_ = false;
    return {};
  }
  return value;
}

std::optional<std::string> Args::optional_str(std::size_t i) {
  // Absent and None both give an empty optional, as does a failed conversion with ok_ cleared, so
  // only ok() tells them apart.
  if (!usable(i) || bound_[i] == nullptr || bound_[i] == Py_None) return std::nullopt;
  auto value = to_string(bound_[i]);
  if (!value) conversion_failed(i);
  return value;
}

double Args::real(std::size_t i, double fallback) {
  if (!usable(i)) return fallback;
  // Only an absent argument takes the fallback; None goes to to_double and fails with TypeError.
  if (bound_[i] == nullptr) return fallback;
  auto value = to_double(bound_[i]);
  if (!value) {
    conversion_failed(i);
    return fallback;
  }
  return *value;
}

std::optional<double> Args::optional_real(std::size_t i) {
  if (!usable(i) || bound_[i] == nullptr || bound_[i] == Py_None) return std::nullopt;
  auto value = to_double(bound_[i]);
  if (!value) conversion_failed(i);
  return value;
}

std::uint32_t Args::u32(std::size_t i, std::uint32_t fallback) {
  if (!usable(i) || bound_[i] == nullptr) return fallback;
  auto value = to_u32(bound_[i]);
  if (!value) {
    conversion_failed(i);
    return fallback;
  }
  return *value;
}

PyObject* Args::dict(std::size_t i) {
  if (!usable(i)) return nullptr;
  // There is no None case here, so None is refused like any other non-dict.
  if (!PyDict_Check(bound_[i])) {
    raise(PyExc_TypeError, not_an_instance(bound_[i], "dict"));
    conversion_failed(i);
    return nullptr;
  }
  return bound_[i];
}

PyObject* Args::instance(std::size_t i, PyTypeObject* type) {
  if (!usable(i)) return nullptr;
  if (!PyObject_TypeCheck(bound_[i], type)) {
    Ref expected = Ref::steal(PyType_GetQualName(type));
    // If the expected class's qualname cannot be read, that failure is the exception reported.
    if (!expected) {
      conversion_failed(i);
      return nullptr;
    }
    raise(PyExc_TypeError, not_an_instance(bound_[i], str_lossy(expected.get()).c_str()));
    conversion_failed(i);
    return nullptr;
  }
  return bound_[i];
}

PyObject* Args::optional_instance(std::size_t i, PyTypeObject* type) {
  // nullptr means absent, None or a wrong type; only ok() tells the wrong type apart.
  if (!usable(i) || bound_[i] == nullptr || bound_[i] == Py_None) return nullptr;
  return instance(i, type);
}

std::optional<std::vector<std::string>> Args::optional_string_list(std::size_t i) {
  if (!usable(i) || bound_[i] == nullptr || bound_[i] == Py_None) return std::nullopt;
  auto value = to_string_list(bound_[i]);
  if (!value) conversion_failed(i);
  return value;
}

std::optional<std::vector<Ref>> Args::sequence(std::size_t i) {
  if (!usable(i)) return std::nullopt;
  auto items = to_sequence_items(bound_[i]);
  if (!items) conversion_failed(i);
  return items;
}

// Returning nullptr lets a method write return a.refuse(i, reason), with reason prefixed by the
// argument name.
std::nullptr_t Args::refuse(std::size_t i, std::string_view reason) {
  raise(PyExc_TypeError, reason);
  conversion_failed(i);
  return nullptr;
}

}  // namespace korvel_py::python
