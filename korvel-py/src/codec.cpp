#include "codec.hpp"

#include <string>
#include <string_view>

#include "python/interned.hpp"
#include "python/lookup.hpp"
#include "utf8.hpp"

namespace korvel_py {
namespace {

using python::InternedName;
using python::PyErrValue;
using python::Ref;

constinit python::ModuleByName kJson{"json"};
constinit InternedName kDumps{"dumps"};
constinit InternedName kLoads{"loads"};

std::unexpected<PyErrValue> fetched() { return std::unexpected(PyErrValue::fetch()); }

std::unexpected<PyErrValue> utf8_value_error(const korvel_core::Utf8Error& error) {
  python::raise(PyExc_ValueError, utf8_error_message(error));
  return fetched();
}

// The str of `text`, or ValueError with the position of its first sequence that is not UTF-8.
// Decoding first and explaining only a failure reads valid text, nearly all of it, once.
std::expected<Ref, PyErrValue> utf8_str(std::string_view text) {
  Ref str =
      Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
  if (str) return str;
  if (PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
    if (auto error = korvel_core::find_utf8_error(text)) {
      PyErr_Clear();
      return utf8_value_error(*error);
    }
  }
  return fetched();
}

// json.<function>(argument), with `function` an interned name. On a plain module the attribute is
// the module namespace's entry (the module type defines no attribute of these names), so it is
// read from there directly; anything else (a replaced module, a name the namespace lacks and a
// module-level __getattr__ may supply) goes through the generic method call.
Ref call_json(PyObject* json, InternedName& function, PyObject* argument) {
  PyObject* name = function.get();
  if (name == nullptr) return {};
  if (PyModule_CheckExact(json)) {
    PyObject* callable = PyDict_GetItemWithError(PyModule_GetDict(json), name);  // borrowed
    if (callable != nullptr) {
      // Held for the call: the function may replace itself in the namespace.
      Ref held = Ref::borrow(callable);
      return Ref::steal(PyObject_CallOneArg(held.get(), argument));
    }
    if (PyErr_Occurred()) return {};
  }
  PyObject* call_args[] = {json, argument};
  return Ref::steal(
      PyObject_VectorcallMethod(name, call_args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// json.loads(text) of the module `json`.
std::expected<Ref, PyErrValue> loads(PyObject* json, PyObject* text) {
  Ref value = call_json(json, kLoads, text);
  if (!value) return fetched();
  return value;
}

}  // namespace

std::expected<korvel_core::Bytes, PyErrValue> encode_pyobject(PyObject* object) {
  Ref json = kJson.get();
  if (!json) return fetched();
  Ref text = call_json(json.get(), kDumps, object);
  if (!text) return fetched();
  if (!PyUnicode_Check(text.get())) {
    python::raise(PyExc_TypeError, "json.dumps did not return a str");
    return fetched();
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (utf8 == nullptr) return fetched();
  return korvel_core::Bytes(std::string(utf8, static_cast<std::size_t>(size)));
}

std::expected<Ref, PyErrValue> decode_to_pyobject(const korvel_core::Bytes& buffer) {
  // Nothing to read is None: the payload of a signal wait that timed out, and the output of a
  // workflow that ended without one.
  if (buffer.empty()) return Ref::none();
  const std::string_view text = buffer.view();
  if (auto results = korvel_core::decode_join_input(text)) {
    // A task's own value may have the join input's shape ([["a","b"]]): where a branch's bytes
    // are no JSON text (the ValueError of their UTF-8 check or of json.loads), the buffer is no
    // join input, and it is read as every other buffer is.
    auto joined = decode_branch_results_to_pydict(*results);
    if (joined || !joined.error().is_instance_of(PyExc_ValueError)) return joined;
  }
  auto str = utf8_str(text);
  if (!str) return std::unexpected(std::move(str.error()));
  Ref json = kJson.get();
  if (!json) return fetched();
  return loads(json.get(), str->get());
}

std::expected<Ref, PyErrValue> decode_branch_results_to_pydict(
    const korvel_core::NamedBranchResults& results) {
  Ref json = kJson.get();
  if (!json) return fetched();
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return fetched();
  for (const korvel_core::BranchResult& result : results) {
    const std::string_view output = result.output.view();
    // An empty branch output is None, as an empty buffer is.
    std::expected<Ref, PyErrValue> value = Ref::none();
    if (!output.empty()) {
      auto str = utf8_str(output);
      if (!str) return std::unexpected(std::move(str.error()));
      value = loads(json.get(), str->get());
    }
    if (!value) return std::unexpected(std::move(value.error()));
    Ref key = python::make_str(result.branch_id);
    if (!key) return fetched();
    if (PyDict_SetItem(dict.get(), key.get(), value->get()) < 0) return fetched();
  }
  return dict;
}

}  // namespace korvel_py
