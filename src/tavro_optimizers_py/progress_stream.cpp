// Progress lines through Python's `sys.stdout`: a notebook, a redirected `sys.stdout` and pytest's
// capture see what a run prints, as they see `print`; with progress off, configuration warnings
// go through Python's `warnings`. The engine renders from its own threads, which hold no
// interpreter lock; each line takes the lock for its write and flush.
#include <string>
#include <string_view>

#include "py_support.hpp"
#include "tavro_optimizer_platform/terminal/primitives.hpp"
#include "tavro_optimizer_platform/terminal/renderer.hpp"

namespace tavro_py {

namespace event_visualization = tavro_optimizer_platform::event_visualization;

// Nothing is written when the interpreter is finalizing or `sys.stdout` is unset; a failing
// stream is reported as Python reports an unraisable error, and the run goes on.
void write_line_to_sys_stdout(std::string_view line) {
  if (!Py_IsInitialized()) return;
  PyGILState_STATE state = PyGILState_Ensure();
  PyObject* out = PySys_GetObject("stdout");  // borrowed
  if (out && out != Py_None) {
    // Colour only where `sys.stdout` says it is a terminal: a notebook's stream, a file or a
    // pipe into `tee` would keep the codes as text. A stream without `isatty` counts as none.
    PyRef tty(PyObject_CallMethod(out, "isatty", nullptr));
    const bool terminal = tty && PyObject_IsTrue(tty.get()) == 1;
    PyErr_Clear();
    const std::string plain =
        terminal ? std::string() : event_visualization::without_colour_codes(line);
    PyRef text(text_to_py(terminal ? line : std::string_view(plain)));
    PyRef written(text ? PyObject_CallMethod(out, "write", "O", text.get()) : nullptr);
    PyRef flushed(written ? PyObject_CallMethod(out, "flush", nullptr) : nullptr);
    if (!flushed) PyErr_WriteUnraisable(out);
  }
  PyGILState_Release(state);
}

// A configuration warning of a run without progress lines, as Python's `warnings` issues one
// (category UserWarning), so that filters, logging's capture and notebooks see it. A filter
// that turns it into an error cannot stop the run from this thread; the error is reported as an
// unraisable one instead.
void warn_through_python(std::string_view text) {
  if (!Py_IsInitialized()) return;
  PyGILState_STATE state = PyGILState_Ensure();
  const std::string message(text);
  if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) != 0) PyErr_WriteUnraisable(nullptr);
  PyGILState_Release(state);
}

void install_progress_stream() {
  event_visualization::TerminalRenderer::process().set_line_sink(write_line_to_sys_stdout);
  event_visualization::set_quiet_warning_sink(warn_through_python);
}

}  // namespace tavro_py
