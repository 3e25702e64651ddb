#pragma once

// The one argument binder of the module.
//
// Every constructor and method takes its parameters by position or by keyword. `Args` binds the
// Python arguments (vectorcall or tuple/dict form) to the parameter names of a `Signature`, then
// converts them one by one into C++ values. A missing required argument, an argument given twice,
// an unknown keyword or too many positional arguments raise TypeError while binding. A conversion
// that fails with a TypeError is reported as TypeError "argument '{name}': {reason}"; any other
// exception (OverflowError, UnicodeEncodeError, ...) passes unchanged.
//
// Conversions after the first failure do nothing (they would run user code for no purpose), so a
// method converts everything it needs and checks `ok()` once:
//
//   Args a{kThenSignature, args, nargs, kwnames};
//   std::string task_id = a.str(0);
//   PyObject* metadata = a.optional_instance(1, metadata_type);
//   if (!a.ok()) return nullptr;

#include <Python.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "python/ref.hpp"

namespace korvel_py::python {

struct Signature {
  const char* function;                     // shown in binding errors: "PyFlowBuilder.then"
  std::span<const char* const> parameters;  // names, in positional order
  std::size_t required;                     // the first `required` parameters have no default
};

// Reason texts for the argument form, without the "argument '...': " prefix.
// "'{type}' object is not an instance of '{expected}'"
std::string not_an_instance(PyObject* object, const char* expected);
// The qualified name of an object's type ("int", "PyWorkflow", "Outer.Inner").
std::string type_name(PyObject* object);

// Rewrites a pending TypeError (exactly TypeError, not a subclass) into
// TypeError "argument '{name}': {message}". Other pending exceptions are left alone.
void wrap_argument_error(const char* name);

// Single-value conversions, shared by `Args` and by attribute setters. Each returns the value, or
// nothing with an exception set (a TypeError carries the bare reason).
std::optional<std::string> to_string(PyObject* object);
std::optional<double> to_double(PyObject* object);
std::optional<std::uint32_t> to_u32(PyObject* object);
// A sequence that is not a str: refuses a str with "Can't extract `str` to `Vec`" and any object
// that fails the interpreter's sequence check as not an instance of 'Sequence'; otherwise collects
// the items by iterating. Exceptions of the iteration pass unchanged.
std::optional<std::vector<Ref>> to_sequence_items(PyObject* object);
// Tags: a non-str sequence of str.
std::optional<std::vector<std::string>> to_string_list(PyObject* object);

class Args {
 public:
  static constexpr std::size_t kMaxParameters = 8;

  // Vectorcall form (METH_FASTCALL | METH_KEYWORDS).
  Args(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
  // Tuple/dict form (tp_new). `kwargs` may be null.
  Args(const Signature& signature, PyObject* args, PyObject* kwargs);

  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;

  // True while binding and every conversion so far succeeded.
  bool ok() const { return ok_; }

  // The object bound to parameter `i` (borrowed), or nullptr when it was not given.
  PyObject* get(std::size_t i) const { return bound_[i]; }
  // A required parameter of any type.
  PyObject* any(std::size_t i) { return ok_ ? bound_[i] : nullptr; }

  std::string str(std::size_t i);
  // A str that goes on as a C string (a connection string for the PostgreSQL client), where a NUL
  // would cut it short: one raises ValueError "argument '{name}': embedded null character".
  std::string nul_free_str(std::size_t i);
  // Omitted or None: absent.
  std::optional<std::string> optional_str(std::size_t i);
  // Omitted: `fallback`.
  double real(std::size_t i, double fallback = 0.0);
  // Omitted or None: absent.
  std::optional<double> optional_real(std::size_t i);
  std::uint32_t u32(std::size_t i, std::uint32_t fallback = 0);
  // A dict or an instance of a dict subclass (borrowed).
  PyObject* dict(std::size_t i);
  // An instance of `type` (borrowed).
  PyObject* instance(std::size_t i, PyTypeObject* type);
  // Omitted or None: nullptr; otherwise an instance of `type` (borrowed).
  PyObject* optional_instance(std::size_t i, PyTypeObject* type);
  // Omitted or None: absent; otherwise a list of str.
  std::optional<std::vector<std::string>> optional_string_list(std::size_t i);
  // The items of a sequence that is not a str (see to_sequence_items).
  std::optional<std::vector<Ref>> sequence(std::size_t i);

  // Refuses parameter `i` with TypeError "argument '{name}': {reason}", for a check of the
  // caller's own (an item of a sequence, say); always returns nullptr.
  std::nullptr_t refuse(std::size_t i, std::string_view reason);

  // Marks the arguments as failed after the caller raised an exception of its own.
  void fail() { ok_ = false; }
  // Name of parameter `i`.
  const char* name(std::size_t i) const { return signature_.parameters[i]; }

 private:
  // False (TypeError set) when more positional arguments came than the signature has.
  bool accepts_positional(std::size_t positional);
  void bind_keyword(PyObject* key, PyObject* value);
  void check_required();
  bool usable(std::size_t i) const { return ok_ && i < signature_.parameters.size(); }
  // Records a failed conversion of parameter `i` and gives it the argument form.
  void conversion_failed(std::size_t i);

  const Signature& signature_;
  std::array<PyObject*, kMaxParameters> bound_{};
  bool ok_ = true;
};

}  // namespace korvel_py::python
