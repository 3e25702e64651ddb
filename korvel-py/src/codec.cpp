#include "codec.hpp"

#include <string>
#include <string_view>

#include "python/interned.hpp"
#include "utf8.hpp"

namespace korvel_py {
namespace {

using python::InternedName;
using python::PyErrValue;
using python::Ref;

constinit InternedName kEncodeJson{"json"};
constinit InternedName kDumps{"dumps"};
constinit InternedName kDecodeJson{"json"};
constinit InternedName kLoads{"loads"};
constinit InternedName kBranchJson{"json"};
constinit InternedName kBranchLoads{"loads"};

std::unexpected<PyErrValue> fetched() { return std::unexpected(PyErrValue::fetch()); }

std::unexpected<PyErrValue> utf8_value_error(const korvel_core::Utf8Error& error) {
  python::raise(PyExc_ValueError, utf8_error_message(error));
  return fetched();
}

Ref import_json(InternedName& name) {
  PyObject* text = name.get();
  if (text == nullptr) return {};
  return Ref::steal(PyImport_Import(text));
}

// json.loads of already validated UTF-8 text.
std::expected<Ref, PyErrValue> loads(PyObject* json, InternedName& method, std::string_view text) {
  Ref str =
      Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
  if (!str) return fetched();
  PyObject* name = method.get();
  if (name == nullptr) return fetched();
  PyObject* call_args[] = {json, str.get()};
  Ref value = Ref::steal(
      PyObject_VectorcallMethod(name, call_args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!value) return fetched();
  return value;
}

}  // namespace

std::expected<korvel_core::Bytes, PyErrValue> encode_pyobject(PyObject* object) {
  Ref json = import_json(kEncodeJson);
  if (!json) return fetched();
  PyObject* name = kDumps.get();
  if (name == nullptr) return fetched();
  PyObject* call_args[] = {json.get(), object};
  Ref text = Ref::steal(
      PyObject_VectorcallMethod(name, call_args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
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
    return decode_branch_results_to_pydict(*results);
  }
  if (auto error = korvel_core::find_utf8_error(text)) return utf8_value_error(*error);
  Ref json = import_json(kDecodeJson);
  if (!json) return fetched();
  return loads(json.get(), kLoads, text);
}

std::expected<Ref, PyErrValue> decode_branch_results_to_pydict(
    const korvel_core::NamedBranchResults& results) {
  Ref json = import_json(kBranchJson);
  if (!json) return fetched();
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return fetched();
  for (const korvel_core::BranchResult& result : results) {
    const std::string_view output = result.output.view();
    if (auto error = korvel_core::find_utf8_error(output)) return utf8_value_error(*error);
    // An empty branch output is None, as an empty buffer is.
    auto value = output.empty() ? std::expected<Ref, PyErrValue>(Ref::none())
                                : loads(json.get(), kBranchLoads, output);
    if (!value) return std::unexpected(std::move(value.error()));
    Ref key = python::make_str(result.branch_id);
    if (!key) return fetched();
    if (PyDict_SetItem(dict.get(), key.get(), value->get()) < 0) return fetched();
  }
  return dict;
}

}  // namespace korvel_py
