#include "task.hpp"

#include <optional>

#include "codec.hpp"
#include "korvel/runtime/helpers/blocking_driver.hpp"
#include "python/class_record.hpp"
#include "python/interned.hpp"
#include "python/lookup.hpp"
#include "text.hpp"

namespace korvel_py {
namespace {

using python::InternedName;
using python::PyErrValue;
using python::Ref;

constinit InternedName kAwait{"__await__"};
constinit python::ModuleByName kAsyncio{"asyncio"};
constinit InternedName kGetRunningLoop{"get_running_loop"};
constinit InternedName kRun{"run"};
constinit python::ModuleByName kMain{"__main__"};
constinit InternedName kDict{"__dict__"};

// Runs a coroutine to completion on a fresh event loop in a new thread, so that a task called
// while an event loop is already running on the calling thread does not need that loop. The
// join releases the interpreter lock while the thread runs; any exception of the coroutine,
// BaseException included, is re-raised as the same object.
constexpr const char* kRunCoroInThreadSource = R"(def _run_coro_in_thread(coro):
    import asyncio
    import threading

    result = [None]
    error = [None]

    def target():
        loop = asyncio.new_event_loop()
        try:
            result[0] = loop.run_until_complete(coro)
        except BaseException as exc:
            error[0] = exc
        finally:
            loop.close()

    thread = threading.Thread(target=target)
    thread.start()
    thread.join()
    if error[0] is not None:
        raise error[0]
    return result[0]
)";

std::unexpected<PyErrValue> fetched() { return std::unexpected(PyErrValue::fetch()); }

// A coroutine task that meets a running event loop runs on a helper thread while the calling
// thread waits for it. When the calling thread drives a runtime, the coroutine is wrapped so that
// the helper thread carries the same mark: a blocking engine call made from inside the coroutine
// is then refused, instead of waiting forever for the runtime that its own caller holds.
constexpr const char* kMarkedCoroutineSource = R"(async def _korvel_marked(coro, mark):
    mark()
    return await coro
)";

// Marks the calling (helper) thread as driving a runtime until the thread ends.
PyObject* mark_thread_as_driving(PyObject*, PyObject*) {
  static thread_local std::optional<korvel_runtime::helpers::DrivingRuntimeScope> scope;
  if (!scope) scope.emplace();
  Py_RETURN_NONE;
}

PyMethodDef kMarkThreadDef = {"mark", mark_thread_as_driving, METH_NOARGS, nullptr};

// The wrapper function and the mark it calls, made on first use and kept for the life of the
// process.
python::ProcessWideObject marked_coroutine_function;
python::ProcessWideObject mark_function;

// A new reference to `_korvel_marked`, defined in a namespace of its own; null with the exception
// set.
PyObject* make_marked_coroutine_function() {
  Ref code = Ref::steal(
      Py_CompileStringExFlags(kMarkedCoroutineSource, "<string>", Py_file_input, nullptr, -1));
  if (!code) return nullptr;
  Ref globals = Ref::steal(PyDict_New());
  if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0) {
    return nullptr;
  }
  if (!Ref::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get()))) return nullptr;
  PyObject* wrapper = PyDict_GetItemString(globals.get(), "_korvel_marked");  // borrowed
  if (wrapper == nullptr) return nullptr;
  return Ref::borrow(wrapper).release();
}

// `awaitable` wrapped in a coroutine that first marks the thread it runs on.
Ref mark_on_helper_thread(PyObject* awaitable) {
  PyObject* wrapper = marked_coroutine_function.get_or_create(make_marked_coroutine_function);
  if (wrapper == nullptr) return {};
  PyObject* mark =
      mark_function.get_or_create([] { return PyCFunction_New(&kMarkThreadDef, nullptr); });
  if (mark == nullptr) return {};
  return Ref::steal(PyObject_CallFunctionObjArgs(wrapper, awaitable, mark, nullptr));
}

Ref call_method0(PyObject* object, InternedName& name) {
  PyObject* method = name.get();
  if (method == nullptr) return {};
  PyObject* call_args[] = {object};
  return Ref::steal(
      PyObject_VectorcallMethod(method, call_args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

Ref call_method1(PyObject* object, InternedName& name, PyObject* argument) {
  PyObject* method = name.get();
  if (method == nullptr) return {};
  PyObject* call_args[] = {object, argument};
  return Ref::steal(
      PyObject_VectorcallMethod(method, call_args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// The runner's source, compiled on first use and kept for the life of the process.
python::ProcessWideObject coro_runner_code;

// Binds `_run_coro_in_thread` in the namespace of `__main__`, anew on every call: the compiled
// runner is executed there each time, so a program that rebinds the name in between changes
// nothing for the next task.
bool define_coro_runner() {
  PyObject* code = coro_runner_code.get_or_create([] {
    return Py_CompileStringExFlags(kRunCoroInThreadSource, "<string>", Py_file_input, nullptr, -1);
  });  // borrowed
  if (code == nullptr) return false;
  PyObject* main = PyImport_AddModule("__main__");  // borrowed
  if (main == nullptr) return false;
  PyObject* globals = PyModule_GetDict(main);  // borrowed
  if (globals == nullptr || !PyDict_Check(globals)) {
    if (!PyErr_Occurred()) python::raise(PyExc_TypeError, "__main__.__dict__ is not a dict");
    return false;
  }
  PyObject* builtins_key = PyUnicode_FromString("__builtins__");
  Ref key = Ref::steal(builtins_key);
  if (!key) return false;
  const int has_builtins = PyDict_Contains(globals, key.get());
  if (has_builtins < 0) return false;
  if (has_builtins == 0 && PyDict_SetItem(globals, key.get(), PyEval_GetBuiltins()) < 0) {
    return false;
  }
  Ref result = Ref::steal(PyEval_EvalCode(code, globals, globals));
  return static_cast<bool>(result);
}

// Runs an awaitable to its end on this thread (no loop running) or on a helper thread.
std::expected<Ref, PyErrValue> run_awaitable(PyObject* awaitable) {
  Ref asyncio = kAsyncio.get();
  if (!asyncio) return fetched();
  Ref loop = call_method0(asyncio.get(), kGetRunningLoop);
  if (!loop) {
    // No event loop runs on this thread.
    PyErr_Clear();
    Ref result = call_method1(asyncio.get(), kRun, awaitable);
    if (!result) return fetched();
    return result;
  }
  if (!define_coro_runner()) return fetched();
  Ref main = kMain.get();
  if (!main) return fetched();
  PyObject* dict_name = kDict.get();
  if (dict_name == nullptr) return fetched();
  Ref namespace_ = Ref::steal(PyObject_GetAttr(main.get(), dict_name));
  if (!namespace_) return fetched();
  auto runner = lookup_coro_runner(namespace_.get());
  if (!runner) return std::unexpected(std::move(runner.error()));
  Ref marked;
  if (korvel_runtime::helpers::is_driving_runtime()) {
    marked = mark_on_helper_thread(awaitable);
    if (!marked) return fetched();
    awaitable = marked.get();
  }
  Ref result = Ref::steal(PyObject_CallOneArg(runner->get(), awaitable));
  if (!result) return fetched();
  return result;
}

}  // namespace

std::expected<korvel_core::Bytes, PyErrValue> execute_python_task(std::string_view task_id,
                                                                  const korvel_core::Bytes& input,
                                                                  PyObject* registry,
                                                                  bool* missing) {
  Ref key = python::make_str(task_id);
  if (!key) return fetched();
  PyObject* callable = PyDict_GetItemWithError(registry, key.get());  // borrowed
  if (callable == nullptr) {
    if (PyErr_Occurred()) return fetched();
    if (missing != nullptr) *missing = true;
    Ref message = python::make_str(korvel_py::format("Task '{}' not found", task_id));
    if (!message) return fetched();
    PyErr_SetObject(PyExc_KeyError, message.get());
    return fetched();
  }
  // The registry may lose the entry while the task runs (the task itself may change it).
  Ref task = Ref::borrow(callable);

  auto value = decode_to_pyobject(input);
  if (!value) return std::unexpected(std::move(value.error()));

  Ref result = Ref::steal(PyObject_CallOneArg(task.get(), value->get()));
  if (!result) return fetched();

  // Anything with an __await__ attribute is run to completion; a failing lookup of the attribute,
  // whatever it raised, makes the result a plain value.
  PyObject* await_name = kAwait.get();
  if (await_name == nullptr) return fetched();
  if (python::has_attribute(result.get(), await_name)) {
    auto awaited = run_awaitable(result.get());
    if (!awaited) return std::unexpected(std::move(awaited.error()));
    result = std::move(*awaited);
  }
  return encode_pyobject(result.get());
}

std::expected<Ref, PyErrValue> lookup_coro_runner(PyObject* namespace_) {
  Ref key = Ref::steal(PyUnicode_FromString("_run_coro_in_thread"));
  if (!key) return fetched();
  Ref runner = Ref::steal(PyObject_GetItem(namespace_, key.get()));
  if (!runner) return fetched();
  return runner;
}

std::string task_failure_text(const PyErrValue& error, bool with_traceback) {
  std::string text;
  if (Ref name = Ref::steal(PyType_GetQualName(error.type()))) {
    text = python::str_lossy(name.get());
  } else {
    PyErr_Clear();
    text = error.type()->tp_name;
  }
  if (Ref message = Ref::steal(PyObject_Str(error.value()))) {
    text += ": ";
    text += python::str_lossy(message.get());
  } else {
    PyErr_Clear();
    text += ": <exception str() failed>";
  }
  if (!with_traceback) return text;

  Ref traceback = Ref::steal(PyException_GetTraceback(error.value()));
  if (!traceback) return text;
  // Printed exactly as the interpreter prints it, into an in-memory text stream.
  Ref io = Ref::steal(PyImport_ImportModule("io"));
  Ref stream = io ? Ref::steal(PyObject_CallMethod(io.get(), "StringIO", nullptr)) : Ref();
  if (!stream || PyTraceBack_Print(traceback.get(), stream.get()) < 0) {
    PyErr_Clear();
    return text;
  }
  Ref printed = Ref::steal(PyObject_CallMethod(stream.get(), "getvalue", nullptr));
  if (!printed || !PyUnicode_Check(printed.get())) {
    PyErr_Clear();
    return text;
  }
  std::string traceback_text = python::str_lossy(printed.get());
  if (!traceback_text.empty()) {
    text += "\n\n";
    text += traceback_text;
  }
  return text;
}

}  // namespace korvel_py
