/*
 * Builds and serves the Python workflow status class. fields_of flattens each WorkflowStatus
 * alternative into a PyWorkflowStatus record: a status word plus the optional strings that
 * alternative carries. from boxes that record in an instance of the class, which is made on first
 * use. The getters, the is_* predicates and the repr all read that record, and the predicates and
 * status_repr branch on the whole status word. output is the record's only Python object, so
 * traverse and clear deal with it and the type alone.
 */
#include "status.hpp"

#include <cstdint>
#include <cstdio>
#include <type_traits>
#include <variant>

#include "python/args.hpp"
#include "python/class_record.hpp"
#include "python/errors.hpp"
#include "text.hpp"
#include "utf8.hpp"

namespace korvel_py {
namespace {

using korvel_core::WorkflowStatus;
using python::PyBox;
using python::Ref;
using python::unbox;

// The one class for the process, filled either by workflow_status_type or by adopt_status_type.
python::ProcessWideObject workflow_status_class;

// Takes the status by value and moves its strings into the record. Each alternative sets only the
// fields it carries, so every other optional stays empty and reads as None from Python.
PyWorkflowStatus fields_of(WorkflowStatus status) {
  PyWorkflowStatus out;
  std::visit(
      [&](auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, WorkflowStatus::InProgress>) {
          out.status = "in_progress";
        } else if constexpr (std::is_same_v<Kind, WorkflowStatus::Completed>) {
          out.status = "completed";
        } else if constexpr (std::is_same_v<Kind, WorkflowStatus::Failed>) {
          out.status = "failed";
          out.error = std::move(kind.error);
        } else if constexpr (std::is_same_v<Kind, WorkflowStatus::Cancelled>) {
          out.status = "cancelled";
          out.reason = std::move(kind.reason);
          out.cancelled_by = std::move(kind.cancelled_by);
        } else if constexpr (std::is_same_v<Kind, WorkflowStatus::Paused>) {
          out.status = "paused";
          out.reason = std::move(kind.reason);
          out.paused_by = std::move(kind.paused_by);
        } else if constexpr (std::is_same_v<Kind, WorkflowStatus::Waiting>) {
          out.status = "waiting";
          out.delay_id = std::move(kind.delay_id);
          // Times are kept as RFC 3339 text, converted here once rather than on every attribute
          // read.
          out.wake_at = kind.wake_at.to_rfc3339_offset();
        } else {
          // Makes AwaitingSignal the last alternative the visitor accepts, so an alternative added
          // to WorkflowStatus stops this from compiling instead of falling into this branch.
          static_assert(std::is_same_v<Kind, WorkflowStatus::AwaitingSignal>);
          out.status = "awaiting_signal";
          out.signal_id = std::move(kind.signal_id);
          out.signal_name = std::move(kind.signal_name);
          // wake_at is optional for AwaitingSignal, and the field stays empty when no deadline is
          // set.
          if (kind.wake_at) out.wake_at = kind.wake_at->to_rfc3339_offset();
        }
      },
      status.kind);
  return out;
}

// Decodes one code point of well-formed UTF-8 at `i`, advancing `i`.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[k]));
  };
  const std::uint32_t first = b(i);
  // The lead byte selects the length. Well-formed input never starts a sequence with a
  // continuation byte (0x80 to 0xBF), so below 0xE0 only two-byte leads remain. For example, C3 A9
  // gives ((0xC3 & 0x1F) << 6) | (0xA9 & 0x3F) = 0xC0 | 0x29 = 0xE9.
  if (first < 0x80) {
    i += 1;
    return first;
  }
  if (first < 0xE0) {
    const std::uint32_t cp = ((first & 0x1F) << 6) | (b(i + 1) & 0x3F);
    i += 2;
    return cp;
  }
  if (first < 0xF0) {
    const std::uint32_t cp = ((first & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    i += 3;
    return cp;
  }
  // Only four-byte leads (0xF0 and up) reach this point, and they keep three payload bits.
  const std::uint32_t cp = ((first & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) |
                           ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
  i += 4;
  return cp;
}

// None, or Some("text") with quotes, backslashes, tab, CR, LF and NUL escaped and every other
// non-printable character written as \u{hex}.
std::string optional_text(const std::optional<std::string>& field) {
  if (!field) return "None";
  // Text that is_valid_utf8 rejects goes through utf8_lossy first, because next_code_point assumes
  // well-formed input and does no bounds or continuation checks.
  const std::string text = korvel_core::is_valid_utf8(*field) ? *field : utf8_lossy(*field);
  std::string out = "Some(\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    // start records where the character began, so a printable one is copied as its original bytes
    // rather than re-encoded.
    const std::uint32_t cp = next_code_point(text, i);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        // Printability follows Python's own character tables, the same test that str.isprintable
        // uses.
        if (Py_UNICODE_ISPRINTABLE(static_cast<Py_UCS4>(cp))) {
          out.append(text, start, i - start);
        } else {
          char escaped[16];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(cp));
          out += escaped;
        }
    }
  }
  out += "\")";
  return out;
}

// ---- class -----------------------------------------------------------------------------------

PyWorkflowStatus& fields(PyObject* self) { return unbox<PyWorkflowStatus>(self); }

// An empty field becomes None, and any other value becomes a new str.
Ref optional_str_object(const std::optional<std::string>& text) {
  return text ? python::make_str(*text) : Ref::none();
}

// Generates one getter per optional field through the pointer-to-member argument, and each getter
// answers a new reference.
template <std::optional<std::string> PyWorkflowStatus::*Field>
PyObject* get_optional(PyObject* self, void*) {
  return python::guard<PyObject*>(
      nullptr, [&] { return optional_str_object(fields(self).*Field).release(); });
}

PyObject* get_status(PyObject* self, void*) {
  return python::guard<PyObject*>(nullptr,
                                  [&] { return python::make_str(fields(self).status).release(); });
}

// Hands out a new reference to the output set by set_output, or None when the engine decoded none.
PyObject* get_output(PyObject* self, void*) {
  const Ref& output = fields(self).output;
  return output ? output.clone().release() : Py_NewRef(Py_None);
}

// Every entry has a null setter, so all attributes are read-only from Python.
PyGetSetDef status_getset[] = {
    {"status", get_status, nullptr, nullptr, nullptr},
    {"error", get_optional<&PyWorkflowStatus::error>, nullptr, nullptr, nullptr},
    {"reason", get_optional<&PyWorkflowStatus::reason>, nullptr, nullptr, nullptr},
    {"cancelled_by", get_optional<&PyWorkflowStatus::cancelled_by>, nullptr, nullptr, nullptr},
    {"paused_by", get_optional<&PyWorkflowStatus::paused_by>, nullptr, nullptr, nullptr},
    {"output", get_output, nullptr, nullptr, nullptr},
    {"wake_at", get_optional<&PyWorkflowStatus::wake_at>, nullptr,
     "ISO-8601 wake-up timestamp for `waiting` and `awaiting_signal` statuses.", nullptr},
    {"delay_id", get_optional<&PyWorkflowStatus::delay_id>, nullptr,
     "Delay step identifier (present when status is `waiting`).", nullptr},
    {"signal_id", get_optional<&PyWorkflowStatus::signal_id>, nullptr,
     "Signal step identifier (present when status is `awaiting_signal`).", nullptr},
    {"signal_name", get_optional<&PyWorkflowStatus::signal_name>, nullptr,
     "Signal name (present when status is `awaiting_signal`).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Predicates: is_completed() and the rest, each comparing the whole status word.
template <const char* Word, const char* Function>
PyObject* predicate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Built once per predicate instantiation, on its first call. The zero minimum and empty
  // parameter list mean any positional or keyword argument makes Args fail.
  static const python::Signature signature{Function, {}, 0};
  return python::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    python::Args a{signature, args, nargs, kwnames};
    if (!a.ok()) return nullptr;
    // Comparing the whole word keeps "waiting" and "awaiting_signal" apart.
    return PyBool_FromLong(fields(self).status == Word);
  });
}

// These are named arrays because a string literal cannot be a template argument. Each predicate
// then becomes its own instantiation with its own static signature.
constexpr char kCompleted[] = "completed";
constexpr char kFailed[] = "failed";
constexpr char kCancelled[] = "cancelled";
constexpr char kInProgress[] = "in_progress";
constexpr char kPaused[] = "paused";
constexpr char kWaiting[] = "waiting";
constexpr char kAwaitingSignal[] = "awaiting_signal";
constexpr char kIsCompleted[] = "PyWorkflowStatus.is_completed";
constexpr char kIsFailed[] = "PyWorkflowStatus.is_failed";
constexpr char kIsCancelled[] = "PyWorkflowStatus.is_cancelled";
constexpr char kIsInProgress[] = "PyWorkflowStatus.is_in_progress";
constexpr char kIsPaused[] = "PyWorkflowStatus.is_paused";
constexpr char kIsWaiting[] = "PyWorkflowStatus.is_waiting";
constexpr char kIsAwaitingSignal[] = "PyWorkflowStatus.is_awaiting_signal";

template <const char* Word, const char* Function>
PyCFunction predicate_function() {
  // PyMethodDef stores every function as a PyCFunction. The kMethodFlags entries tell the
  // interpreter the real fastcall-with-keywords signature to call it with.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(predicate<Word, Function>));
}

constexpr int kMethodFlags = METH_FASTCALL | METH_KEYWORDS;

// Each doc holds only a text signature: the interpreter takes the part before the "--" line as
// __text_signature__, so inspect shows the method as taking only self.
PyMethodDef status_methods[] = {
    {"is_completed", predicate_function<kCompleted, kIsCompleted>(), kMethodFlags,
     "is_completed($self)\n--\n\n"},
    {"is_failed", predicate_function<kFailed, kIsFailed>(), kMethodFlags,
     "is_failed($self)\n--\n\n"},
    {"is_cancelled", predicate_function<kCancelled, kIsCancelled>(), kMethodFlags,
     "is_cancelled($self)\n--\n\n"},
    {"is_in_progress", predicate_function<kInProgress, kIsInProgress>(), kMethodFlags,
     "is_in_progress($self)\n--\n\n"},
    {"is_paused", predicate_function<kPaused, kIsPaused>(), kMethodFlags,
     "is_paused($self)\n--\n\n"},
    {"is_waiting", predicate_function<kWaiting, kIsWaiting>(), kMethodFlags,
     "is_waiting($self)\n--\n\n"},
    {"is_awaiting_signal", predicate_function<kAwaitingSignal, kIsAwaitingSignal>(), kMethodFlags,
     "is_awaiting_signal($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* status_repr_slot(PyObject* self) {
  return python::guard<PyObject*>(
      nullptr, [&] { return python::make_str(status_repr(fields(self))).release(); });
}

// Instances of a heap type hold a reference to that type, so the type is visited along with
// output. The strings are C++ data and are not part of garbage collection.
int status_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(fields(self).output.get());
  return 0;
}

int status_clear(PyObject* self) {
  // Detach first: releasing the output may run code that reads this object.
  Ref output = std::move(fields(self).output);
  output.reset();
  return 0;
}

PyType_Slot status_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(python::box_dealloc<PyWorkflowStatus>)},
    {Py_tp_traverse, reinterpret_cast<void*>(status_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(status_clear)},
    {Py_tp_getset, status_getset},
    {Py_tp_methods, status_methods},
    {Py_tp_repr, reinterpret_cast<void*>(status_repr_slot)},
    {Py_tp_doc, const_cast<char*>("Python-exposed workflow status.")},
    {0, nullptr},
};

// Garbage collection is on because output can hold any Python object, including one that refers
// back to this status, and traverse and clear exist to break such a cycle.
PyType_Spec status_spec = {"builtins.PyWorkflowStatus",
                           static_cast<int>(sizeof(PyBox<PyWorkflowStatus>)), 0,
                           python::kNoConstructorFlags | Py_TPFLAGS_HAVE_GC, status_slots};

}  // namespace

// An empty Ref here means workflow_status_type failed, and its exception stays set for the caller.
Ref PyWorkflowStatus::from(WorkflowStatus status) {
  PyObject* type = workflow_status_type();
  if (type == nullptr) return {};
  return python::box_new(python::as_type(type), fields_of(std::move(status)));
}

void PyWorkflowStatus::set_output(PyObject* status_object, Ref output) {
  fields(status_object).output = std::move(output);
}

std::string status_repr(const PyWorkflowStatus& s) {
  // Each name is compared in full, so a word that matches no branch falls through to the generic
  // form at the end.
  if (s.status == "completed") return "WorkflowStatus::Completed";
  if (s.status == "failed")
    return korvel_py::format("WorkflowStatus::Failed({})", s.error.value_or("unknown"));
  if (s.status == "cancelled") {
    // The optional fields go through optional_text. A reason of a"b with no canceller gives
    // WorkflowStatus::Cancelled(reason=Some("a\"b"), by=None).
    return korvel_py::format("WorkflowStatus::Cancelled(reason={}, by={})", optional_text(s.reason),
                             optional_text(s.cancelled_by));
  }
  if (s.status == "paused") {
    return korvel_py::format("WorkflowStatus::Paused(reason={}, by={})", optional_text(s.reason),
                             optional_text(s.paused_by));
  }
  if (s.status == "waiting") {
    return korvel_py::format("WorkflowStatus::Waiting(delay_id={}, wake_at={})",
                             optional_text(s.delay_id), optional_text(s.wake_at));
  }
  if (s.status == "awaiting_signal") {
    return korvel_py::format(
        "WorkflowStatus::AwaitingSignal(signal_name={}, signal_id={}, wake_at={})",
        optional_text(s.signal_name), optional_text(s.signal_id), optional_text(s.wake_at));
  }
  // Any other word, in_progress among them, is appended as it stands: WorkflowStatus::in_progress.
  return "WorkflowStatus::" + s.status;
}

PyObject* workflow_status_type() {
  // The lambda builds the class from status_spec only when the holder has none yet. Later calls
  // answer the same borrowed pointer.
  return workflow_status_class.get_or_create([] { return python::make_class(status_spec); });
}

void adopt_status_type(PyObject* workflow_status) { workflow_status_class.adopt(workflow_status); }

}  // namespace korvel_py
