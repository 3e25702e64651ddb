/*
 * Exposes a stateless Python class whose one method, `run`, checks its arguments and encodes the
 * input to bytes. It then hands the workflow's shared continuation to the runtime's synchronous
 * executor, with a callback that calls Python tasks from the registry. Task exceptions become
 * TaskFailure values. KeyboardInterrupt and SystemExit are instead kept in an Interruption and
 * raised again after the walk, ahead of any other error. The class object is built once per
 * process from a type spec.
 */
#include "engine.hpp"

#include <memory>
#include <string_view>

#include "builder.hpp"
#include "codec.hpp"
#include "exceptions/exceptions.hpp"
#include "korvel/runtime/in_process.hpp"
#include "python/args.hpp"
#include "python/class_record.hpp"
#include "python/errors.hpp"
#include "python/interruption.hpp"
#include "task.hpp"

namespace korvel_py {
namespace {

using python::Args;
using python::Ref;

// The empty payload boxed in each instance: the engine holds no state.
struct WorkflowEngine {};

// Holds the class object made on the first call to workflow_engine_type.
python::ProcessWideObject workflow_engine_class;

constexpr const char* kRunParameters[] = {"workflow", "input", "task_registry"};
const python::Signature kRunSignature{"PyWorkflowEngine.run", kRunParameters, 3};

PyObject* run(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return python::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    // The workflow class is needed for the instance check on the first argument; nullptr here
    // means its creation failed with the exception set.
    PyObject* workflow_class = workflow_type();
    if (workflow_class == nullptr) return nullptr;
    // Argument errors are collected and checked together at a.ok(), so each accessor below may be
    // called before the check.
    Args a{kRunSignature, args, nargs, kwnames};
    PyObject* workflow = a.instance(0, python::as_type(workflow_class));
    PyObject* registry_object = a.dict(2);
    PyObject* input_object = a.any(1);
    if (!a.ok()) return nullptr;

    // Encoded before the walk starts, so a bad input raises its encoding exception and no task
    // runs.
    auto input = encode_pyobject(input_object);
    if (!input) {
      std::move(input.error()).restore();
      return nullptr;
    }
    // Shared for the length of the run: a task may drop the last Python reference to the
    // workflow or replace the registry's contents.
    std::shared_ptr<const korvel_core::WorkflowContinuation> root =
        workflow_values(workflow).continuation;
    Ref registry = Ref::borrow(registry_object);

    // KeyboardInterrupt and SystemExit, from a task or from Ctrl-C during a sleep, end the run
    // and are raised again unchanged.
    python::Interruption interruption;

    // One attempt of one task, with the interpreter lock held (it is held throughout the walk
    // except while it sleeps).
    const korvel_runtime::SyncTaskFn task = [&registry, &interruption](
                                                std::string_view task_id,
                                                korvel_core::Bytes task_input)
        -> std::expected<korvel_core::Bytes, korvel_runtime::TaskFailure> {
      // The registry is read through the reference held for the whole run, so each attempt looks
      // the task up afresh.
      auto output = execute_python_task(task_id, task_input, registry.get());
      if (output) return std::move(*output);
      std::string text = task_failure_text(output.error(), /*with_traceback=*/true);
      // An interrupting exception is kept rather than turned into text, so it can be raised
      // unchanged after the walk; the failure is marked interrupted for the runtime.
      if (python::Interruption::stops_program(output.error())) {
        interruption.keep(std::move(output.error()));
        return std::unexpected(korvel_runtime::TaskFailure::interrupted(std::move(text)));
      }
      return std::unexpected(korvel_runtime::TaskFailure(std::move(text)));
    };

    // Delays and retry waits let the rest of the process's Python threads run, and answer Ctrl-C.
    python::InterruptibleWaits waits(interruption,
                                     python::InterruptibleWaits::GilDuringWaits::Release);
    auto output = korvel_runtime::execute_continuation_sync(*root, std::move(*input), task);
    // A kept interruption wins over whatever the walk returned.
    if (interruption.raise_kept()) return nullptr;
    // Every failure of the walk, including a signal wait, becomes TaskError carrying the runtime's
    // message.
    if (!output) return raise_task_error(output.error().message());
    auto value = decode_to_pyobject(*output);
    if (!value) {
      std::move(value.error()).restore();
      return nullptr;
    }
    // Hands the new reference to the caller.
    return value->release();
  });
}

const python::Signature kNewSignature{"PyWorkflowEngine", {}, 0};

PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return python::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    Args a{kNewSignature, args, kwargs};
    if (!a.ok()) return nullptr;
    return python::box_new(type, WorkflowEngine{}).release();
  });
}

PyObject* engine_repr(PyObject*) { return PyUnicode_FromString("WorkflowEngine()"); }

// The double cast turns the fastcall signature into PyCFunction; the text before "--" gives Python
// the method's signature.
PyMethodDef engine_methods[] = {
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run)),
     METH_FASTCALL | METH_KEYWORDS, "run($self, workflow, input, task_registry)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The dealloc slot destroys the boxed payload before freeing the object.
PyType_Slot engine_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(engine_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(python::box_dealloc<WorkflowEngine>)},
    {Py_tp_methods, engine_methods},
    {Py_tp_repr, reinterpret_cast<void*>(engine_repr)},
    {Py_tp_doc, const_cast<char*>("PyWorkflowEngine()\n--\n\nPython-exposed workflow engine.\n\n"
                                  "The Korvel native core drives all execution. "
                                  "Python provides task implementations via `run()`.")},
    {0, nullptr},
};

// The instance size is the box, so each object carries its WorkflowEngine payload.
PyType_Spec engine_spec = {"builtins.PyWorkflowEngine",
                           static_cast<int>(sizeof(python::PyBox<WorkflowEngine>)), 0,
                           python::kClassFlags, engine_slots};

}  // namespace

PyObject* workflow_engine_type() {
  return workflow_engine_class.get_or_create([] { return python::make_class(engine_spec); });
}

}  // namespace korvel_py
