// What every part of the binding shares: owned references, the guard around Python-callable
// entries, the exception classes, and the two conversions on the way out of the engine.
// Everything here runs with the interpreter lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_py {

// A strong reference, released on destruction.
class PyRef {
 public:
  PyRef() = default;
  explicit PyRef(PyObject* owned) : ptr_(owned) {}
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }
  ~PyRef() { Py_XDECREF(ptr_); }
  PyObject* get() const { return ptr_; }
  PyObject* release() { return std::exchange(ptr_, nullptr); }
  explicit operator bool() const { return ptr_ != nullptr; }

 private:
  PyObject* ptr_ = nullptr;
};

// Raises the binding's fault exception (`SystemError`) for a C++ exception that reached an
// entry point, so no native fault crosses into the interpreter.
void raise_native_fault(const char* what);

// Runs `body` (returning a new reference or null with an exception set) behind the guard.
template <typename Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    raise_native_fault(e.what());
  } catch (...) {
    raise_native_fault("unknown native fault");
  }
  return nullptr;
}

// The exception classes, created once per process (the root first). Index order is the
// module's attribute order; null with a Python error set when a class cannot be created.
inline constexpr int kExceptionClassCount = 19;
struct ExceptionClass {
  const char* name;
  const char* error_code;
  const char* doc;
};
const ExceptionClass& exception_class(int index);
PyObject* exception_type(int index);  // borrowed

// Sets the Python exception for an engine error (its class by variant, the message
// "<code>: <display text>"); returns null for the caller to return.
PyObject* raise_optimizer_error(const tavro_optimizer_platform::OptimizerError& error);

// A new Python object for a JSON value: dicts keep the value's key order, integers above
// 2^63 - 1 stay unsigned. Nesting is bounded by the interpreter's recursion limit
// (`RecursionError`). Null with a Python error set on failure.
PyObject* value_to_py(const tavro_optimizer_platform::Json& value);

// The UTF-8 text of a str argument; null with a `TypeError` naming the function's parameter
// when it is not a str.
const char* text_argument(PyObject* value, const char* function, const char* parameter);

// The text of a path argument: a str, bytes or any os.PathLike (through os.fspath); none with
// a `TypeError` naming the function's parameter otherwise, or a `ValueError` for a null
// character.
std::optional<std::string> path_argument(PyObject* value, const char* function,
                                         const char* parameter);

// A str from UTF-8 text (invalid bytes replaced).
PyObject* text_to_py(std::string_view text);

// Registers the two run classes; each returns the type (new reference) or null.
PyObject* make_gepa_run_type();
PyObject* make_gepa_run_result_type();

// From now on the process's progress lines are written through `sys.stdout`.
void install_progress_stream();

// Writes `line` (with its line break) to `sys.stdout` and flushes it, taking the interpreter lock
// for the call; safe from any thread that does not hold it.
void write_line_to_sys_stdout(std::string_view line);

// The module functions, in attribute order, ending with an all-null entry.
PyMethodDef* module_functions();

}  // namespace tavro_py
