/*
 * Defines the Python classes PyRetryPolicy and PyTaskMetadata as boxed plain structs. Their
 * constructors bind arguments through Args, and their property getters and setters convert one
 * value at a time. Values are stored as given, apart from type and integer-range checks. Seconds
 * become durations only in to_task_metadata, via duration_from_secs, which may refuse them. Both
 * classes are made on request through ProcessWideObject. PyTaskMetadata checks and rebuilds its
 * retries value against retry_policy_type(), so it fetches that class in its constructor, its
 * retries getter and its retries setter.
 */
#include "metadata.hpp"

#include <cmath>
#include <limits>

#include "python/args.hpp"
#include "python/class_record.hpp"
#include "python/errors.hpp"

namespace korvel_py {
namespace {

using python::Args;
using python::PyBox;
using python::Ref;
using python::unbox;

// 2^64 as an exactly representable double; seconds at or above it are refused because the
// whole-second part of the result is cast to a 64-bit unsigned value at the end of
// duration_from_secs.
constexpr double kTwoTo64 = 18446744073709551616.0;

// ---- value conversions shared by constructors and setters --------------------------------------

int no_deleter() {
  // The interpreter passes a null value to ask for deletion; every property here refuses it this
  // way, and -1 tells the interpreter an exception is set.
  PyErr_SetString(PyExc_AttributeError, "property has no deleter");
  return -1;
}

// Shared tail of the converting setters. An empty optional means the conversion already raised, so
// a pending TypeError is prefixed with the property name, -1 is returned and the field is left
// unchanged; otherwise the value is moved in and 0 returned.
template <class T>
int store(const char* name, std::optional<T> converted, T& field) {
  if (!converted) {
    python::wrap_argument_error(name);
    return -1;
  }
  field = std::move(*converted);
  return 0;
}

// None or the converted value.
template <class T, class Convert>
std::optional<std::optional<T>> optional_of(PyObject* value, Convert convert) {
  // The result has three states: an empty outer optional when conversion failed with an exception
  // set, an empty inner optional for None, and the converted value otherwise; store fails only on
  // the first, so assigning None clears the field.
  if (value == Py_None) return std::optional<T>();
  auto converted = convert(value);
  if (!converted) return std::nullopt;
  return std::optional<T>(std::move(*converted));
}

// An empty field reads back as None, so setting None and reading it gives None rather than an
// empty str.
Ref optional_str_object(const std::optional<std::string>& text) {
  return text ? python::make_str(*text) : Ref::none();
}

// ---- PyRetryPolicy ---------------------------------------------------------------------------

python::ProcessWideObject retry_policy_class;

// Positional order; Args addresses parameters by index, so the indexes 0, 1 and 2 in
// retry_policy_new must follow this order.
constexpr const char* kRetryPolicyParameters[] = {"max_retries", "initial_delay_secs",
                                                  "backoff_multiplier"};
// The trailing 0 is the count of leading parameters that Args::check_required demands, so every
// argument may be left out.
const python::Signature kRetryPolicySignature{"PyRetryPolicy", kRetryPolicyParameters, 0};

PyObject* retry_policy_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return python::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    // Absent arguments fall back to RetryPolicyValues' member defaults, so PyRetryPolicy() holds
    // 2, 1.0 and 2.0; errors collect in Args and ok() is checked once after all reads, so any
    // failed conversion ends in nullptr with its exception set.
    Args a{kRetryPolicySignature, args, kwargs};
    RetryPolicyValues values;
    values.max_retries = a.u32(0, values.max_retries);
    values.initial_delay_secs = a.real(1, values.initial_delay_secs);
    values.backoff_multiplier = a.real(2, values.backoff_multiplier);
    if (!a.ok()) return nullptr;
    return python::box_new(type, values).release();
  });
}

RetryPolicyValues& policy(PyObject* self) { return unbox<RetryPolicyValues>(self); }

PyObject* get_max_retries(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(policy(self).max_retries);
}
int set_max_retries(PyObject* self, PyObject* value, void*) {
  if (value == nullptr) return no_deleter();
  // to_u32 takes ints and __index__ objects in 0..4294967295: 5.0 fails with TypeError, which
  // store prefixes with 'max_retries', while -1 fails with OverflowError, passed on unchanged.
  return store("max_retries", python::to_u32(value), policy(self).max_retries);
}
PyObject* get_initial_delay_secs(PyObject* self, void*) {
  return PyFloat_FromDouble(policy(self).initial_delay_secs);
}
int set_initial_delay_secs(PyObject* self, PyObject* value, void*) {
  if (value == nullptr) return no_deleter();
  // Any float is stored, NaN and negatives included; duration_from_secs judges it only when the
  // metadata is converted.
  return store("initial_delay_secs", python::to_double(value), policy(self).initial_delay_secs);
}
PyObject* get_backoff_multiplier(PyObject* self, void*) {
  return PyFloat_FromDouble(policy(self).backoff_multiplier);
}
int set_backoff_multiplier(PyObject* self, PyObject* value, void*) {
  if (value == nullptr) return no_deleter();
  return store("backoff_multiplier", python::to_double(value), policy(self).backoff_multiplier);
}

PyGetSetDef retry_policy_getset[] = {
    {"max_retries", get_max_retries, set_max_retries, nullptr, nullptr},
    {"initial_delay_secs", get_initial_delay_secs, set_initial_delay_secs, nullptr, nullptr},
    {"backoff_multiplier", get_backoff_multiplier, set_backoff_multiplier, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The doc string's first line, ended by \n--\n\n, is the signature the interpreter reports as
// __text_signature__.
PyType_Slot retry_policy_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(retry_policy_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(python::box_dealloc<RetryPolicyValues>)},
    {Py_tp_getset, retry_policy_getset},
    {Py_tp_doc, const_cast<char*>("PyRetryPolicy(max_retries=2, initial_delay_secs=1.0, "
                                  "backoff_multiplier=2.0)\n--\n\nPython-exposed retry policy.")},
    {0, nullptr},
};

// The basic size is the whole PyBox, so the value lives inline in each instance; the dotted prefix
// of the name sets the class's __module__.
PyType_Spec retry_policy_spec = {"builtins.PyRetryPolicy",
                                 static_cast<int>(sizeof(PyBox<RetryPolicyValues>)), 0,
                                 python::kClassFlags, retry_policy_slots};

// ---- PyTaskMetadata --------------------------------------------------------------------------

python::ProcessWideObject task_metadata_class;

constexpr const char* kTaskMetadataParameters[] = {"display_name", "description", "timeout_secs",
                                                   "retries", "tags"};
const python::Signature kTaskMetadataSignature{"PyTaskMetadata", kTaskMetadataParameters, 0};

PyObject* task_metadata_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return python::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    // The class is fetched first because the retries argument is type-checked against it; if
    // creating it fails, nothing has been read yet.
    PyObject* policy_type = retry_policy_type();
    if (policy_type == nullptr) return nullptr;
    Args a{kTaskMetadataSignature, args, kwargs};
    TaskMetadataValues values;
    values.display_name = a.optional_str(0);
    values.description = a.optional_str(1);
    values.timeout_secs = a.optional_real(2);
    // optional_instance gives nullptr for absent, None and a wrong type alike, the last also
    // clearing ok(), which the check below catches; a matching instance is copied, so later
    // changes to that PyRetryPolicy do not reach this metadata.
    if (PyObject* retries = a.optional_instance(3, python::as_type(policy_type))) {
      values.retries = retry_policy_values(retries);
    }
    // A str is refused rather than split into characters, and every item must be a str.
    values.tags = a.optional_string_list(4);
    if (!a.ok()) return nullptr;
    return python::box_new(type, std::move(values)).release();
  });
}

TaskMetadataValues& metadata(PyObject* self) { return unbox<TaskMetadataValues>(self); }

PyObject* get_display_name(PyObject* self, void*) {
  return python::guard<PyObject*>(
      nullptr, [&] { return optional_str_object(metadata(self).display_name).release(); });
}
int set_display_name(PyObject* self, PyObject* value, void*) {
  if (value == nullptr) return no_deleter();
  return python::guard<int>(-1, [&] {
    // None clears the field; a non-str such as 3 raises TypeError "argument 'display_name': 'int'
    // object is not an instance of 'str'".
    return store("display_name", optional_of<std::string>(value, python::to_string),
                 metadata(self).display_name);
  });
}
PyObject* get_description(PyObject* self, void*) {
  return python::guard<PyObject*>(
      nullptr, [&] { return optional_str_object(metadata(self).description).release(); });
}
int set_description(PyObject* self, PyObject* value, void*) {
  if (value == nullptr) return no_deleter();
  return python::guard<int>(-1, [&] {
    return store("description", optional_of<std::string>(value, python::to_string),
                 metadata(self).description);
  });
}
PyObject* get_timeout_secs(PyObject* self, void*) {
  const auto& timeout = metadata(self).timeout_secs;
  // An unset timeout stays unset in to_task_metadata, which converts the timeout only when one is
  // present.
  return timeout ? PyFloat_FromDouble(*timeout) : Py_NewRef(Py_None);
}
int set_timeout_secs(PyObject* self, PyObject* value, void*) {
  if (value == nullptr) return no_deleter();
  return store("timeout_secs", optional_of<double>(value, python::to_double),
               metadata(self).timeout_secs);
}
PyObject* get_retries(PyObject* self, void*) {
  return python::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    const auto& retries = metadata(self).retries;
    if (!retries) return Py_NewRef(Py_None);
    PyObject* type = retry_policy_type();
    if (type == nullptr) return nullptr;
    // Each read builds a new PyRetryPolicy from a copy of the stored values, so
    // m.retries.max_retries = 5 changes only that temporary object; assigning m.retries is what
    // updates the metadata.
    return python::box_new(python::as_type(type), *retries).release();
  });
}
int set_retries(PyObject* self, PyObject* value, void*) {
  if (value == nullptr) return no_deleter();
  // None is handled before the class lookup, so clearing works without the class.
  if (value == Py_None) {
    metadata(self).retries.reset();
    return 0;
  }
  PyObject* type = retry_policy_type();
  if (type == nullptr) return -1;
  // Subclass instances pass too; 3 raises TypeError "argument 'retries': 'int' object is not an
  // instance of 'PyRetryPolicy'".
  if (!PyObject_TypeCheck(value, python::as_type(type))) {
    python::raise(PyExc_TypeError, python::not_an_instance(value, "PyRetryPolicy"));
    python::wrap_argument_error("retries");
    return -1;
  }
  metadata(self).retries = retry_policy_values(value);
  return 0;
}
PyObject* get_tags(PyObject* self, void*) {
  return python::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    const auto& tags = metadata(self).tags;
    if (!tags) return Py_NewRef(Py_None);
    // The list is made at full length and filled in place; PyList_SET_ITEM takes over the
    // reference released from tag, and if a str fails the Ref drops the partly filled list.
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(tags->size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < tags->size(); ++i) {
      Ref tag = python::make_str((*tags)[i]);
      if (!tag) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), tag.release());
    }
    return list.release();
  });
}
int set_tags(PyObject* self, PyObject* value, void*) {
  if (value == nullptr) return no_deleter();
  return python::guard<int>(-1, [&] {
    // A failing item leaves the stored tags unchanged, since store assigns only a fully converted
    // list.
    return store("tags", optional_of<std::vector<std::string>>(value, python::to_string_list),
                 metadata(self).tags);
  });
}

PyGetSetDef task_metadata_getset[] = {
    {"display_name", get_display_name, set_display_name, nullptr, nullptr},
    {"description", get_description, set_description, nullptr, nullptr},
    {"timeout_secs", get_timeout_secs, set_timeout_secs, nullptr, nullptr},
    {"retries", get_retries, set_retries, nullptr, nullptr},
    {"tags", get_tags, set_tags, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot task_metadata_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(task_metadata_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(python::box_dealloc<TaskMetadataValues>)},
    {Py_tp_getset, task_metadata_getset},
    {Py_tp_doc, const_cast<char*>("PyTaskMetadata(display_name=None, description=None, "
                                  "timeout_secs=None, retries=None, tags=None)\n--\n\n"
                                  "Python-exposed task metadata.")},
    {0, nullptr},
};

PyType_Spec task_metadata_spec = {"builtins.PyTaskMetadata",
                                  static_cast<int>(sizeof(PyBox<TaskMetadataValues>)), 0,
                                  python::kClassFlags, task_metadata_slots};

// One message serves every DurationError, naming the field the user set.
std::string duration_refusal(const char* name) {
  return std::string(name) + " must be a finite, non-negative number of seconds below 2^64";
}

}  // namespace

std::expected<korvel_core::Duration, DurationError> duration_from_secs(double secs) {
  if (std::isnan(secs) || std::isinf(secs)) return std::unexpected(DurationError::NotFinite);
  if (secs < 0.0) return std::unexpected(DurationError::Negative);
  if (secs >= kTwoTo64) return std::unexpected(DurationError::TooLarge);
  // Negative zero compares equal to 0.0, so it passes the sign check and becomes a zero duration
  // here.
  if (secs == 0.0) return korvel_core::Duration{};
  // secs = mantissa * 2^exponent exactly; the nanosecond count is mantissa * 10^9 * 2^exponent,
  // which fits in 128 bits for every accepted value, so the rounding below is exact.
  int exponent = 0;
  const double fraction = std::frexp(secs, &exponent);  // secs = fraction * 2^exponent
  // fraction lies in [0.5, 1), so ldexp(fraction, 53) is a whole number below 2^53 and the cast
  // loses nothing.
  const auto mantissa = static_cast<unsigned __int128>(std::ldexp(fraction, 53));
  exponent -= 53;
  // Example: secs 1.5 gives fraction 0.75 and exponent 1, so mantissa is 3 * 2^51 and exponent
  // becomes -52; scaled >> 52 is exactly 1,500,000,000 with no remainder, giving Duration{1,
  // 500000000}.
  const unsigned __int128 scaled = mantissa * 1'000'000'000u;
  unsigned __int128 nanos = 0;
  if (exponent >= 0) {
    nanos = scaled << exponent;  // secs is a whole number here; exponent <= 11
  } else if (-exponent < 128) {
    const int shift = -exponent;
    nanos = scaled >> shift;
    const unsigned __int128 remainder = scaled - (nanos << shift);
    const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
    // Half to even: a remainder above half of 2^shift rounds up, and exactly half rounds up only
    // when nanos is odd.
    if (remainder > half || (remainder == half && (nanos & 1) != 0)) ++nanos;
  }
  // nanos is below 2^64 * 10^9, so the quotient fits 64 bits and the remainder is the nanosecond
  // part below 10^9.
  return korvel_core::Duration{static_cast<std::uint64_t>(nanos / 1'000'000'000u),
                               static_cast<std::uint32_t>(nanos % 1'000'000'000u)};
}

std::expected<korvel_core::TaskMetadata, std::string> to_task_metadata(
    const TaskMetadataValues& values) {
  korvel_core::TaskMetadata out;
  out.display_name = values.display_name;
  out.description = values.description;
  if (values.timeout_secs) {
    auto timeout = duration_from_secs(*values.timeout_secs);
    if (!timeout) return std::unexpected(duration_refusal("timeout_secs"));
    out.timeout = *timeout;
  }
  if (values.retries) {
    // The delay is checked before the multiplier, so when both are invalid the message names
    // initial_delay_secs.
    auto delay = duration_from_secs(values.retries->initial_delay_secs);
    if (!delay) return std::unexpected(duration_refusal("initial_delay_secs"));
    // Doubles from half an ulp above the largest float upwards round to infinity; checking first
    // keeps the narrowing itself within the float range.
    const double wide = values.retries->backoff_multiplier;
    // Negative multipliers within range pass; the check refuses NaN and magnitudes that would not
    // survive narrowing to float.
    if (std::isnan(wide) || std::fabs(wide) >= 0x1.ffffffp127) {
      return std::unexpected(std::string(
          "backoff_multiplier must be a finite number within the single-precision range"));
    }
    out.retries = korvel_core::RetryPolicy{values.retries->max_retries, *delay,
                                           static_cast<float>(wide), std::nullopt};
  }
  if (values.tags) out.tags = *values.tags;
  return out;
}

PyObject* retry_policy_type() {
  // The spec is turned into a class only inside get_or_create's callback; adopt_metadata_types
  // feeds the same ProcessWideObject with a class from elsewhere.
  return retry_policy_class.get_or_create([] { return python::make_class(retry_policy_spec); });
}

PyObject* task_metadata_type() {
  return task_metadata_class.get_or_create([] { return python::make_class(task_metadata_spec); });
}

// Unchecked: the caller must pass a PyRetryPolicy, as task_metadata_new and set_retries do after
// their type checks.
const RetryPolicyValues& retry_policy_values(PyObject* policy_object) {
  return unbox<RetryPolicyValues>(policy_object);
}

const TaskMetadataValues& task_metadata_values(PyObject* metadata_object) {
  return unbox<TaskMetadataValues>(metadata_object);
}

// Adopting both keeps retries checked against the same PyRetryPolicy class that users of the
// shared module construct.
void adopt_metadata_types(PyObject* retry_policy, PyObject* task_metadata) {
  retry_policy_class.adopt(retry_policy);
  task_metadata_class.adopt(task_metadata);
}

}  // namespace korvel_py
