/*
 * Moves Python exceptions between the thread's error indicator and owned PyErrValue objects,
 * raises or builds exceptions from UTF-8 messages, maps C++ exceptions to MemoryError or
 * SystemError, and turns str objects into UTF-8 without ever leaving an error set.
 */
#include "python/errors.hpp"

#include <exception>
#include <new>
#include <string>

#include "utf8.hpp"

namespace korvel_py::python {

PyErrValue PyErrValue::fetch() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Setting a SystemError and fetching again sends it through the same normalisation below as any
  // real exception.
  if (type == nullptr) {
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    PyErr_Fetch(&type, &value, &traceback);
  }
  PyErr_NormalizeException(&type, &value, &traceback);
  // Storing the traceback on the exception object is what lets restore recover it from the value
  // alone with PyException_GetTraceback.
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  if (value == nullptr) {
    // Normalisation can only fail this way when memory is exhausted.
    value = Py_NewRef(PyExc_MemoryError);
  }
  return PyErrValue(Ref::steal(value));
}

PyErrValue PyErrValue::from_instance(PyObject* exception) {
  return PyErrValue(Ref::borrow(exception));
}

void PyErrValue::restore() && {
  PyObject* value = value_.release();
  // PyErr_Restore steals all three references: the new one to the value's class, the value itself,
  // and the traceback, which may be null.
  PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value)));
  PyObject* traceback = PyException_GetTraceback(value);
  PyErr_Restore(type, value, traceback);
}

std::nullptr_t raise(PyObject* type, std::string_view message) {
  Ref text = make_str(message);
  // When the message cannot become a str, the decoding error stays pending instead, and nullptr is
  // still returned.
  if (text) PyErr_SetObject(type, text.get());
  return nullptr;
}

PyErrValue make_exception(PyObject* type, std::string_view message) {
  Ref text = make_str(message);
  // A failure to build the message or to call the type becomes the returned exception itself, so
  // the caller always gets a value and nothing is left pending.
  if (!text) return PyErrValue::fetch();
  Ref instance = Ref::steal(PyObject_CallOneArg(type, text.get()));
  if (!instance) return PyErrValue::fetch();
  return PyErrValue::from_instance(instance.get());
}

void set_error_from_exception(const std::exception_ptr& exception) {
  korvel_core::catch_all(
      [&] {
        try {
          std::rethrow_exception(exception);
        } catch (const std::bad_alloc&) {
          PyErr_NoMemory();
        } catch (const std::exception& e) {
          PyErr_SetString(PyExc_SystemError, e.what());
        }
      },
      [](const std::exception_ptr&) {
        // Reached for thrown values that do not derive from std::exception.
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception in _korvel");
      });
}

std::string str_lossy(PyObject* text) {
  // An int, for example, yields "<int>".
  if (!PyUnicode_Check(text)) return std::string("<") + Py_TYPE(text)->tp_name + ">";
  Py_ssize_t size = 0;
  if (const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size)) return std::string(utf8, size);
  // Lone surrogates: write them in their three-byte form and let the lossy reading turn each
  // of those bytes into a replacement character.
  PyErr_Clear();
  Ref bytes = Ref::steal(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
  // When even the surrogatepass encoding fails, the error is cleared and an empty string returned,
  // so nothing stays pending.
  if (!bytes) {
    PyErr_Clear();
    return {};
  }
  return utf8_lossy(std::string_view(PyBytes_AS_STRING(bytes.get()),
                                     static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get()))));
}

Ref make_str(std::string_view utf8) {
  return Ref::steal(
      PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace"));
}

}  // namespace korvel_py::python
