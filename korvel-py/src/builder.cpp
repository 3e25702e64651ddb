/*
 * Implements the Python classes PyFlowBuilder and PyWorkflow. The builder's methods each check and
 * convert their Python arguments, then append one step (task, delay, signal wait or fork with
 * join) to an ordered list. build() walks that list from the end and links a chain of
 * WorkflowContinuation nodes, then wraps the chain, the builder's name and its definition hash in
 * a PyWorkflow. Each appending method holds an exclusive borrow of the builder for the whole call
 * and build holds a shared one, so a nested call made while arguments are converted raises
 * RuntimeError instead of touching the list. Both classes are created on first use and kept
 * process-wide, or adopted from an imported module.
 */
#include "builder.hpp"

#include <cmath>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

#include "metadata.hpp"
#include "python/args.hpp"
#include "python/class_record.hpp"
#include "python/errors.hpp"
#include "text.hpp"

namespace korvel_py {
namespace {

using korvel_core::TaskMetadata;
using korvel_core::WorkflowContinuation;
using python::Args;
using python::PyBox;
using python::Ref;
using python::unbox;

// 2^64 is exactly representable as a double, so comparing against it in check_seconds involves no
// rounding.
constexpr double kTwoTo64 = 18446744073709551616.0;

// ---- steps ---------------------------------------------------------------------------------

struct TaskStep {
  std::string id;
  TaskMetadata metadata;
};
using Branch = std::vector<TaskStep>;
// Each branch is a non-empty chain of tasks that runs independently. join_id names the task that
// follows once every branch has finished.
struct ForkStep {
  std::vector<Branch> branches;
  std::string join_id;
  TaskMetadata join_metadata;
};
struct DelayStep {
  std::string id;
  double seconds = 0;  // finite, not negative, below 2^64
};
struct SignalStep {
  std::optional<double> timeout_secs;  // finite, not negative, below 2^64 when present
  std::string signal_id;
  std::string signal_name;
};
using BuilderTask = std::variant<TaskStep, ForkStep, DelayStep, SignalStep>;

// name is kept for the built workflow. steps is kept in append order, and build reads it back to
// front.
struct FlowBuilder {
  std::string name;
  std::vector<BuilderTask> steps;
  // 0: free; > 0: shared by that many readers; -1: held exclusively.
  int borrow = 0;
};

// The box is read without a type check. Self reaches this through the class's own method table.
FlowBuilder& builder(PyObject* self) { return unbox<FlowBuilder>(self); }

// Holds the builder for one call; see the thread-safety note in builder.hpp.
class Borrow {
 public:
  // Fails if any borrow is held, shared or exclusive. A call made while another holds the builder
  // leaves the count unchanged.
  static std::optional<Borrow> exclusive(FlowBuilder& b) {
    if (b.borrow != 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      return std::nullopt;
    }
    b.borrow = -1;
    return std::optional<Borrow>(std::in_place, b);
  }
  // Shared borrows only count up, so several build calls may read at once, but none may run while
  // an appending call holds -1.
  static std::optional<Borrow> shared(FlowBuilder& b) {
    if (b.borrow < 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      return std::nullopt;
    }
    ++b.borrow;
    return std::optional<Borrow>(std::in_place, b);
  }
  explicit Borrow(FlowBuilder& b) : builder_(b) {}
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  // An exclusive holder resets the count to 0 and a shared holder removes itself, so 2 becomes 1.
  ~Borrow() { builder_.borrow = builder_.borrow < 0 ? 0 : builder_.borrow - 1; }

 private:
  FlowBuilder& builder_;
};

// The metadata of a step: the default record for None, otherwise the converted values.
std::expected<TaskMetadata, std::string> step_metadata(
    const std::optional<TaskMetadataValues>& values) {
  // The default record is used for absent metadata. Conversion of given values can fail with a
  // message, which callers raise as ValueError.
  if (!values) return TaskMetadata{};
  return to_task_metadata(*values);
}

std::optional<TaskMetadataValues> metadata_copy(PyObject* metadata) {
  // A null pointer means no metadata object was given, so the step gets defaults.
  if (metadata == nullptr) return std::nullopt;
  return task_metadata_values(metadata);
}

// Checks a number of seconds for a delay or a signal timeout; raises ValueError.
bool check_seconds(double seconds, const char* what) {
  // Refuses NaN, both infinities and negatives. -0.0 passes because -0.0 < 0.0 is false.
  if (std::isnan(seconds) || std::isinf(seconds) || seconds < 0.0) {
    python::raise(PyExc_ValueError,
                  korvel_py::format("{} must be a finite non-negative number", what));
    return false;
  }
  // For example 1e20 is refused while 1.8e19 is accepted.
  if (seconds >= kTwoTo64) {
    python::raise(PyExc_ValueError, korvel_py::format("{} must be below 2^64 seconds", what));
    return false;
  }
  return true;
}

korvel_core::Duration to_duration(double seconds) {
  // Checked when the step was appended.
  return duration_from_secs(seconds).value_or(korvel_core::Duration{});
}

// ---- step methods --------------------------------------------------------------------------

constexpr const char* kThenParameters[] = {"task_id", "metadata"};
const python::Signature kThenSignature{"PyFlowBuilder.then", kThenParameters, 1};

PyObject* then(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return python::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    // The metadata class is fetched first because the argument check needs it.
    PyObject* metadata_class = task_metadata_type();
    if (metadata_class == nullptr) return nullptr;
    Args a{kThenSignature, args, nargs, kwnames};
    if (!a.ok()) return nullptr;
    FlowBuilder& b = builder(self);
    // The borrow is taken before the arguments are converted, since conversion may run Python code
    // that calls back into this builder.
    auto borrow = Borrow::exclusive(b);
    if (!borrow) return nullptr;
    std::string task_id = a.str(0);
    auto values = metadata_copy(a.optional_instance(1, python::as_type(metadata_class)));
    if (!a.ok()) return nullptr;
    auto metadata = step_metadata(values);
    // A conversion failure raises before the append, so a failed call leaves the step list
    // unchanged.
    if (!metadata) return python::raise(PyExc_ValueError, metadata.error());
    b.steps.emplace_back(TaskStep{std::move(task_id), std::move(*metadata)});
    Py_RETURN_NONE;
  });
}

constexpr const char* kDelayParameters[] = {"delay_id", "seconds"};
const python::Signature kDelaySignature{"PyFlowBuilder.delay", kDelayParameters, 2};

PyObject* delay(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return python::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    Args a{kDelaySignature, args, nargs, kwnames};
    if (!a.ok()) return nullptr;
    FlowBuilder& b = builder(self);
    auto borrow = Borrow::exclusive(b);
    if (!borrow) return nullptr;
    std::string delay_id = a.str(0);
    const double seconds = a.real(1);
    if (!a.ok()) return nullptr;
    if (!check_seconds(seconds, "delay duration")) return nullptr;
    // Negative zero is stored as zero.
    b.steps.emplace_back(DelayStep{std::move(delay_id), seconds == 0.0 ? 0.0 : seconds});
    Py_RETURN_NONE;
  });
}

constexpr const char* kWaitParameters[] = {"signal_id", "signal_name", "timeout_secs"};
const python::Signature kWaitSignature{"PyFlowBuilder.wait_for_signal", kWaitParameters, 2};

PyObject* wait_for_signal(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return python::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    Args a{kWaitSignature, args, nargs, kwnames};
    if (!a.ok()) return nullptr;
    FlowBuilder& b = builder(self);
    auto borrow = Borrow::exclusive(b);
    if (!borrow) return nullptr;
    std::string signal_id = a.str(0);
    std::string signal_name = a.str(1);
    std::optional<double> timeout = a.optional_real(2);
    if (!a.ok()) return nullptr;
    if (timeout) {
      if (!check_seconds(*timeout, "timeout")) return nullptr;
      // -0.0 == 0.0 is true, so this rewrites negative zero to plain zero, as delay does.
      if (*timeout == 0.0) timeout = 0.0;
    }
    b.steps.emplace_back(SignalStep{timeout, std::move(signal_id), std::move(signal_name)});
    Py_RETURN_NONE;
  });
}

// One branch pair as Python gave it: the task id and a copy of its metadata values.
struct PairValues {
  std::string task_id;
  std::optional<TaskMetadataValues> metadata;
};

// Converts `branches`: a non-str sequence of non-str sequences of (task id, metadata) tuples.
// TypeErrors get the argument form; the ValueError of a tuple of the wrong length passes as is.
std::optional<std::vector<std::vector<PairValues>>> convert_branches(PyObject* branches,
                                                                     PyTypeObject* metadata_class) {
  // Every failure path goes through this helper, so the pending error is rewrapped with the
  // argument name before returning.
  auto fail = []() -> std::optional<std::vector<std::vector<PairValues>>> {
    python::wrap_argument_error("branches");
    return std::nullopt;
  };
  auto outer = python::to_sequence_items(branches);
  if (!outer) return fail();
  std::vector<std::vector<PairValues>> out;
  out.reserve(outer->size());
  for (const Ref& branch : *outer) {
    auto pairs = python::to_sequence_items(branch.get());
    if (!pairs) return fail();
    std::vector<PairValues> converted;
    converted.reserve(pairs->size());
    for (const Ref& pair : *pairs) {
      // Each pair must be a tuple exactly. A list such as ["a", None] raises TypeError.
      if (!PyTuple_Check(pair.get())) {
        python::raise(PyExc_TypeError, python::not_an_instance(pair.get(), "tuple"));
        return fail();
      }
      const Py_ssize_t size = PyTuple_GET_SIZE(pair.get());
      // For example ("a",) raises "expected tuple of length 2, but got tuple of length 1".
      if (size != 2) {
        python::raise(
            PyExc_ValueError,
            korvel_py::format("expected tuple of length 2, but got tuple of length {}", size));
        return fail();
      }
      auto task_id = python::to_string(PyTuple_GET_ITEM(pair.get(), 0));
      if (!task_id) return fail();
      PyObject* metadata = PyTuple_GET_ITEM(pair.get(), 1);
      std::optional<TaskMetadataValues> values;
      if (metadata != Py_None) {
        if (!PyObject_TypeCheck(metadata, metadata_class)) {
          python::raise(PyExc_TypeError, python::not_an_instance(metadata, "PyTaskMetadata"));
          return fail();
        }
        // Only the metadata's values are taken here. Turning them into TaskMetadata is left to
        // add_fork, after the shape checks.
        values = task_metadata_values(metadata);
      }
      converted.push_back(PairValues{std::move(*task_id), std::move(values)});
    }
    out.push_back(std::move(converted));
  }
  return out;
}

constexpr const char* kForkParameters[] = {"branches", "join_id", "join_metadata"};
const python::Signature kForkSignature{"PyFlowBuilder.add_fork", kForkParameters, 2};

PyObject* add_fork(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return python::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* metadata_class = task_metadata_type();
    if (metadata_class == nullptr) return nullptr;
    Args a{kForkSignature, args, nargs, kwnames};
    if (!a.ok()) return nullptr;
    FlowBuilder& b = builder(self);
    auto borrow = Borrow::exclusive(b);
    if (!borrow) return nullptr;
    // Branches are converted before join_id is read, so a bad branches argument is reported first.
    auto branches = convert_branches(a.any(0), python::as_type(metadata_class));
    if (!branches) return nullptr;
    std::string join_id = a.str(1);
    auto join_values = metadata_copy(a.optional_instance(2, python::as_type(metadata_class)));
    if (!a.ok()) return nullptr;

    // The shape checks run before any metadata conversion. For example [[("a", None)], []] raises
    // "Branch 1 must have at least one task".
    if (branches->empty()) {
      return python::raise(PyExc_ValueError, "Fork must have at least one branch");
    }
    for (std::size_t i = 0; i < branches->size(); ++i) {
      if ((*branches)[i].empty()) {
        return python::raise(PyExc_ValueError,
                             korvel_py::format("Branch {} must have at least one task", i));
      }
    }
    ForkStep step;
    step.branches.reserve(branches->size());
    for (auto& pairs : *branches) {
      Branch branch;
      branch.reserve(pairs.size());
      for (auto& pair : pairs) {
        auto metadata = step_metadata(pair.metadata);
        // Any failing branch metadata abandons the whole step, and nothing is appended.
        if (!metadata) return python::raise(PyExc_ValueError, metadata.error());
        branch.push_back(TaskStep{std::move(pair.task_id), std::move(*metadata)});
      }
      step.branches.push_back(std::move(branch));
    }
    auto join_metadata = step_metadata(join_values);
    if (!join_metadata) return python::raise(PyExc_ValueError, join_metadata.error());
    step.join_id = std::move(join_id);
    step.join_metadata = std::move(*join_metadata);
    b.steps.emplace_back(std::move(step));
    Py_RETURN_NONE;
  });
}

// ---- build ---------------------------------------------------------------------------------

std::unique_ptr<WorkflowContinuation> task_node(const TaskStep& task,
                                                std::unique_ptr<WorkflowContinuation> next) {
  // Links one task node to the node that follows it. A null next ends the chain.
  return std::make_unique<WorkflowContinuation>(WorkflowContinuation::Task{
      task.id, task.metadata.timeout, task.metadata.retries, nullptr, std::move(next)});
}

// One shared chain of task nodes per branch, in branch order.
std::expected<std::vector<std::shared_ptr<const WorkflowContinuation>>, std::string> branch_chains(
    const std::vector<Branch>& branches) {
  std::vector<std::shared_ptr<const WorkflowContinuation>> chains;
  chains.reserve(branches.size());
  for (const Branch& branch : branches) {
    if (branch.empty())
      return std::unexpected(std::string("Each branch must have at least one task"));
    std::unique_ptr<WorkflowContinuation> chain;
    // The chain is built back to front so each node can take ownership of its successor. For
    // example [a, b] becomes a → b.
    for (auto it = branch.rbegin(); it != branch.rend(); ++it)
      chain = task_node(*it, std::move(chain));
    chains.push_back(std::move(chain));
  }
  return chains;
}

// The fork's id: the first task id of every branch, joined by "||".
std::string fork_id(const std::vector<Branch>& branches) {
  // For example branches [[a, b], [c]] give "a||c".
  std::string id;
  for (std::size_t i = 0; i < branches.size(); ++i) {
    if (i > 0) id += "||";
    id += branches[i].front().id;
  }
  return id;
}

python::ProcessWideObject workflow_class;
python::ProcessWideObject flow_builder_class;

const python::Signature kBuildSignature{"PyFlowBuilder.build", {}, 0};

PyObject* build(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return python::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    Args a{kBuildSignature, args, nargs, kwnames};
    if (!a.ok()) return nullptr;
    PyObject* type = workflow_type();
    if (type == nullptr) return nullptr;
    FlowBuilder& b = builder(self);
    // Only a shared borrow is taken because build reads the steps without changing them, so the
    // builder stays reusable afterwards.
    auto borrow = Borrow::shared(b);
    if (!borrow) return nullptr;
    if (b.steps.empty()) {
      return python::raise(PyExc_ValueError, "Workflow must have at least one task");
    }
    std::unique_ptr<WorkflowContinuation> rest;
    // Walks the steps from last to first, wrapping what follows. For example then(a), delay(d, 1),
    // then(b) gives a → d → b.
    for (auto it = b.steps.rbegin(); it != b.steps.rend(); ++it) {
      rest = std::visit(
          [&](const auto& step) -> std::unique_ptr<WorkflowContinuation> {
            using Step = std::decay_t<decltype(step)>;
            if constexpr (std::is_same_v<Step, TaskStep>) {
              return task_node(step, std::move(rest));
            } else if constexpr (std::is_same_v<Step, DelayStep>) {
              return std::make_unique<WorkflowContinuation>(
                  WorkflowContinuation::Delay{step.id, to_duration(step.seconds), std::move(rest)});
            } else if constexpr (std::is_same_v<Step, SignalStep>) {
              std::optional<korvel_core::Duration> timeout;
              if (step.timeout_secs) timeout = to_duration(*step.timeout_secs);
              return std::make_unique<WorkflowContinuation>(WorkflowContinuation::AwaitSignal{
                  step.signal_id, step.signal_name, timeout, std::move(rest)});
            } else {
              auto chains = branch_chains(step.branches);
              if (!chains) return nullptr;  // appended forks never have empty branches
              // The join takes over the rest of the chain, so execution continues after the fork
              // through the join.
              auto join = task_node(TaskStep{step.join_id, step.join_metadata}, std::move(rest));
              return std::make_unique<WorkflowContinuation>(WorkflowContinuation::Fork{
                  fork_id(step.branches), std::move(*chains), std::move(join)});
            }
          },
          *it);
      // Only the fork case can return null. An error raised here stops the build with nothing
      // made.
      if (!rest) return python::raise(PyExc_ValueError, "Each branch must have at least one task");
    }
    // The chain is turned into a shared const root, which is the form the PyWorkflow keeps.
    std::shared_ptr<const WorkflowContinuation> root = std::move(rest);
    // The hash is computed once here from the serializable form of the whole chain and stored with
    // the workflow.
    std::string hash = root->to_serializable().compute_definition_hash();
    return python::box_new(python::as_type(type),
                           PyWorkflow{b.name, std::move(hash), std::move(root)})
        .release();
  });
}

// ---- PyFlowBuilder class -------------------------------------------------------------------

constexpr const char* kBuilderParameters[] = {"name"};
const python::Signature kBuilderSignature{"PyFlowBuilder", kBuilderParameters, 1};

PyObject* flow_builder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return python::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    Args a{kBuilderSignature, args, kwargs};
    std::string name = a.str(0);
    if (!a.ok()) return nullptr;
    // A new builder starts with no steps and no borrow.
    return python::box_new(type, FlowBuilder{std::move(name), {}, 0}).release();
  });
}

constexpr int kMethodFlags = METH_FASTCALL | METH_KEYWORDS;

template <auto Method>
PyCFunction as_cfunction() {
  // Converts through a generic function pointer to store the fast-call function in PyMethodDef.
  // CPython calls it with the signature that kMethodFlags announces.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Method));
}

PyMethodDef flow_builder_methods[] = {
    {"then", as_cfunction<then>(), kMethodFlags,
     "then($self, task_id, metadata=None)\n--\n\nAdd a sequential task."},
    {"delay", as_cfunction<delay>(), kMethodFlags,
     "delay($self, delay_id, seconds)\n--\n\nAdd a durable delay."},
    {"wait_for_signal", as_cfunction<wait_for_signal>(), kMethodFlags,
     "wait_for_signal($self, signal_id, signal_name, timeout_secs=None)\n--\n\n"
     "Wait for an external signal before continuing."},
    {"add_fork", as_cfunction<add_fork>(), kMethodFlags,
     "add_fork($self, branches, join_id, join_metadata=None)\n--\n\n"
     "Add a fork with branches (each branch is a chain of tasks) and a join."},
    {"build", as_cfunction<build>(), kMethodFlags, "build($self)\n--\n\nBuild the workflow."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot flow_builder_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(flow_builder_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(python::box_dealloc<FlowBuilder>)},
    {Py_tp_methods, flow_builder_methods},
    {Py_tp_doc, const_cast<char*>("PyFlowBuilder(name)\n--\n\nPython-exposed workflow builder.")},
    {0, nullptr},
};

PyType_Spec flow_builder_spec = {"builtins.PyFlowBuilder",
                                 static_cast<int>(sizeof(PyBox<FlowBuilder>)), 0,
                                 python::kClassFlags, flow_builder_slots};

// ---- PyWorkflow class ----------------------------------------------------------------------

PyObject* get_workflow_id(PyObject* self, void*) {
  // Each access builds a new str from the stored value.
  return python::guard<PyObject*>(
      nullptr, [&] { return python::make_str(unbox<PyWorkflow>(self).workflow_id).release(); });
}

PyObject* get_definition_hash(PyObject* self, void*) {
  return python::guard<PyObject*>(
      nullptr, [&] { return python::make_str(unbox<PyWorkflow>(self).definition_hash).release(); });
}

PyGetSetDef workflow_getset[] = {
    {"workflow_id", get_workflow_id, nullptr, nullptr, nullptr},
    {"definition_hash", get_definition_hash, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// With no Py_tp_new slot, Python code cannot create a PyWorkflow by calling the class; build is
// where this file makes one.
PyType_Slot workflow_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(python::box_dealloc<PyWorkflow>)},
    {Py_tp_getset, workflow_getset},
    {Py_tp_doc, const_cast<char*>("A Python-exposed workflow.")},
    {0, nullptr},
};

PyType_Spec workflow_spec = {"builtins.PyWorkflow", static_cast<int>(sizeof(PyBox<PyWorkflow>)), 0,
                             python::kNoConstructorFlags, workflow_slots};

}  // namespace

PyObject* flow_builder_type() {
  // The class is made on first call and later calls return the same object.
  return flow_builder_class.get_or_create([] { return python::make_class(flow_builder_spec); });
}

PyObject* workflow_type() {
  return workflow_class.get_or_create([] { return python::make_class(workflow_spec); });
}

// The caller must pass a PyWorkflow, since no type check happens here. The reference stays valid
// only while that object lives.
const PyWorkflow& workflow_values(PyObject* workflow) { return unbox<PyWorkflow>(workflow); }

void adopt_builder_types(PyObject* flow_builder, PyObject* workflow) {
  // Lets the test-support module share the classes of an imported `_korvel` instead of making its
  // own.
  flow_builder_class.adopt(flow_builder);
  workflow_class.adopt(workflow);
}

}  // namespace korvel_py
