/*
 * Carries values and failures across the border between the engine and Python. JSON values become
 * Python objects through a mutual recursion: `value_to_py` counts the depth and `convert` builds
 * each level. Engine errors become exceptions by two table look-ups, from error variant to class
 * index and from index to a Python type that is made on first use and then cached. The argument
 * helpers go the other way, turning Python strings and paths into C++ text, and refuse text with
 * an embedded null. A null or empty result means that a Python error is set.
 */
#include <string>

#include "py_support.hpp"

namespace tavro_py {

namespace platform = tavro_optimizer_platform;

namespace {

// The position of a row is its class index, which `kClassOfVariant` and `exception_type` rely on:
// row 0 must stay the base, and moving a row means renumbering the table below.
constexpr ExceptionClass kClasses[kExceptionClassCount] = {
    {"TavroOptimizerError", "tavro_optimizer_error",
     "The base of every error the engine raises.\n\n"
     "The message is the error code, \": \" and the engine's text; the class attribute\n"
     "error_code holds the code of the class."},
    {"ConfigError", "tavro_optimizer_config_error",
     "The run configuration is invalid, or the run is already running elsewhere."},
    {"ContainerContractError", "tavro_optimizer_container_error",
     "The task container could not be reached, answered with an error status or broke\n"
     "its contract."},
    {"ProposerError", "tavro_optimizer_proposer_error",
     "The proposer (a chat-completions model or a Codex agent) failed to propose."},
    {"CacheMissError", "tavro_optimizer_cache_miss",
     "A read-only request cache has no answer for a request."},
    {"CacheFullError", "tavro_optimizer_cache_full",
     "The request cache reached its size limit."},
    {"CacheCorruptError", "tavro_optimizer_cache_corrupt",
     "The request cache's database is damaged."},
    {"BudgetExceededError", "tavro_optimizer_budget_exceeded",
     "A run limit (rollouts, cost, tokens or time) left no room for the next step."},
    {"CancelledError", "tavro_optimizer_cancelled",
     "The run was cancelled."},
    {"EventCompareError", "tavro_optimizer_event_compare_failed",
     "Two event feeds differ (raised by events_compare)."},
    {"RunFailedError", "tavro_optimizer_failed",
     "The run ended as failed."},
    {"InvariantError", "tavro_optimizer_invariant_error",
     "An internal consistency check failed."},
    {"StateTransitionError", "tavro_optimizer_state_transition_error",
     "A run or entity state machine was asked for a transition it does not allow."},
    {"OptimizerIoError", "tavro_optimizer_io_error",
     "A file or directory could not be read or written."},
    {"OptimizerDiskBudgetError", "tavro_optimizer_disk_budget_exceeded",
     "The disk budget was reached: its soft limit when a run starts, its hard limit\n"
     "while it runs."},
    {"OptimizerJsonError", "tavro_optimizer_json_error",
     "A JSON text or stored record could not be read."},
    {"OptimizerTomlDecodeError", "tavro_optimizer_toml_decode_error",
     "The configuration is not valid TOML, or a key is unknown or has the wrong type.\n\n"
     "The message shows the line, a caret under the fault and the keys expected."},
    {"OptimizerHttpError", "tavro_optimizer_http_error",
     "An HTTP exchange failed."},
    {"OptimizerSqliteError", "tavro_optimizer_sqlite_error",
     "A SQLite database operation failed."},
};

// Process-wide cells, filled under the interpreter lock and kept for the process's life.
PyObject* g_exception_types[kExceptionClassCount] = {};

// The class index of each engine error variant, in the variant's declaration order.
constexpr int kClassOfVariant[] = {
    1,   // Config
    2,   // Container
    2,   // ContainerHttpStatus
    3,   // Proposer
    4,   // CacheMiss
    5,   // CacheFull
    6,   // CacheCorrupt
    7,   // BudgetExceeded
    8,   // Cancelled
    1,   // AlreadyRunning
    9,   // EventCompare
    10,  // Failed
    11,  // Invariant
    12,  // StateTransition
    13,  // Io
    14,  // DiskBudgetExceeded
    15,  // Json
    16,  // TomlDecode
    17,  // Http
    18,  // Sqlite
};
// Catches a variant added or removed without its row here. It compares lengths alone, so two
// swapped rows would still compile and raise the wrong classes.
static_assert(std::size(kClassOfVariant) ==
              std::variant_size_v<platform::OptimizerError::Variant>);

// Gives a new reference, or null with a Python error set. Nested elements go through `value_to_py`
// and not straight back here, so that each level of nesting is counted against the recursion
// limit.
PyObject* convert(const platform::Json& value) {
  switch (value.type()) {
    case platform::Json::value_t::null:
      Py_RETURN_NONE;
    case platform::Json::value_t::boolean:
      return PyBool_FromLong(value.get<bool>() ? 1 : 0);
    // Kept apart from the signed case so that values above the signed range stay positive:
    // 18446744073709551615 would come out as -1 if read as signed.
    case platform::Json::value_t::number_unsigned:
      return PyLong_FromUnsignedLongLong(value.get<std::uint64_t>());
    case platform::Json::value_t::number_integer:
      return PyLong_FromLongLong(value.get<std::int64_t>());
    case platform::Json::value_t::number_float:
      return PyFloat_FromDouble(value.get<double>());
    case platform::Json::value_t::string:
      return text_to_py(value.get_ref<const std::string&>());
    case platform::Json::value_t::array: {
      PyRef list(PyList_New(0));
      if (!list) return nullptr;
      for (const platform::Json& element : value) {
        PyRef item(value_to_py(element));
        // The list takes a reference of its own, so `item` still drops its one at the end of the
        // pass. On failure the half-built list is dropped as well.
        if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
      }
      return list.release();
    }
    case platform::Json::value_t::object: {
      PyRef dict(PyDict_New());
      if (!dict) return nullptr;
      for (const auto& [key, member] : value.items()) {
        PyRef py_key(text_to_py(key));
        if (!py_key) return nullptr;
        PyRef item(value_to_py(member));
        // Like the append above, this does not take over the references to key and value; both
        // holders release theirs.
        if (!item || PyDict_SetItem(dict.get(), py_key.get(), item.get()) != 0) return nullptr;
      }
      return dict.release();
    }
    default:
      break;
  }
  // Reached for kinds without a JSON text form, such as binary values.
  PyErr_SetString(PyExc_TypeError, "JSON value of an unsupported kind");
  return nullptr;
}

}  // namespace

// A Python error already pending is kept, since it tells more than the general `what`.
void raise_native_fault(const char* what) {
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, what);
}

const ExceptionClass& exception_class(int index) { return kClasses[index]; }

// The result is borrowed from the cache, so callers must not release it. `index` must be below
// `kExceptionClassCount`; it is not checked.
PyObject* exception_type(int index) {
  if (g_exception_types[index]) return g_exception_types[index];
  PyObject* base = PyExc_RuntimeError;
  if (index != 0) {
    // Creates the base first if need be. The recursion ends there, because index 0 takes
    // `RuntimeError` as its base.
    base = exception_type(0);
    if (!base) return nullptr;
  }
  // Python splits the name at its last dot into module and class: index 1 gives
  // "tavro_optimizers.ConfigError".
  const std::string dotted = std::string("tavro_optimizers.") + kClasses[index].name;
  PyObject* type =
      PyErr_NewExceptionWithDoc(dotted.c_str(), kClasses[index].doc, base, nullptr);
  if (!type) return nullptr;
  PyRef code(PyUnicode_FromString(kClasses[index].error_code));
  // The type enters the cache only once its `error_code` is set. A failure here drops it, and the
  // next call starts afresh.
  if (!code || PyObject_SetAttrString(type, "error_code", code.get()) != 0) {
    Py_DECREF(type);
    return nullptr;
  }
  g_exception_types[index] = type;
  return type;
}

// Returns null in every case, so that a caller can write `return raise_optimizer_error(...)`. For
// example, variant 9 (AlreadyRunning) maps to class 1 and raises `ConfigError`.
PyObject* raise_optimizer_error(const platform::OptimizerError& error) {
  PyObject* type = exception_type(kClassOfVariant[error.variant().index()]);
  if (!type) return nullptr;
  std::string message(error.error_code());
  message += ": ";
  message += error.to_string();
  PyRef text(text_to_py(message));
  if (text) PyErr_SetObject(type, text.get());
  return nullptr;
}

// Accepts str, bytes or an object with `__fspath__`. It returns a copy because the text may belong
// to the temporary object `path`, which is gone after the return.
std::optional<std::string> path_argument(PyObject* value, const char* function,
                                         const char* parameter) {
  PyRef path(PyOS_FSPath(value));
  if (!path) {
    // Only a `TypeError` is reworded to name the argument; another exception out of `__fspath__`
    // reaches the caller as it is.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyRef type_name(PyType_GetName(Py_TYPE(value)));
      PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str or os.PathLike, not %U",
                   function, parameter, type_name.get());
    }
    return std::nullopt;
  }
  if (PyBytes_Check(path.get())) {
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(path.get(), &bytes, &size) != 0) return std::nullopt;
    // `length` stops at the first null, so the two sizes differ exactly when one is embedded:
    // b"a\0b" has size 3 but length 1.
    if (std::char_traits<char>::length(bytes) != static_cast<std::size_t>(size)) {
      PyErr_Format(PyExc_ValueError, "%s() argument '%s' holds a null character", function,
                   parameter);
      return std::nullopt;
    }
    return std::string(bytes, static_cast<std::size_t>(size));
  }
  const char* text = text_argument(path.get(), function, parameter);
  if (!text) return std::nullopt;
  return std::string(text);
}

// The pointer leads into the UTF-8 form that the str object keeps for itself: it is not to be
// freed and is valid only while `value` lives.
const char* text_argument(PyObject* value, const char* function, const char* parameter) {
  if (!PyUnicode_Check(value)) {
    PyRef type_name(PyType_GetName(Py_TYPE(value)));
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str, not %U", function, parameter,
                 type_name.get());
    return nullptr;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value, &size);
  if (text && std::char_traits<char>::length(text) != static_cast<std::size_t>(size)) {
    PyErr_Format(PyExc_ValueError, "%s() argument '%s' holds a null character", function,
                 parameter);
    return nullptr;
  }
  return text;
}

// Bytes that are not valid UTF-8 become U+FFFD instead of raising, so a damaged text still reaches
// Python.
PyObject* text_to_py(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// Nesting that is too deep ends in `RecursionError` instead of overflowing the C stack. The leave
// call must follow every successful enter, so it runs whether or not `convert` succeeded.
PyObject* value_to_py(const platform::Json& value) {
  if (Py_EnterRecursiveCall(" while converting a JSON value") != 0) return nullptr;
  PyObject* out = convert(value);
  Py_LeaveRecursiveCall();
  return out;
}

}  // namespace tavro_py
