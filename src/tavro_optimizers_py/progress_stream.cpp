// Progress lines through Python's `sys.stdout`: a notebook, a redirected `sys.stdout` and pytest's
// capture see what a run prints, as they see `print`. The engine renders from its own threads,
// which hold no interpreter lock; each line takes the lock for its write and flush.
#include <string_view>

#include "py_support.hpp"
#include "tavro_optimizer_platform/terminal/renderer.hpp"

namespace tavro_py {

// Nothing is written when the interpreter is finalizing or `sys.stdout` is unset; a failing
// stream is reported as Python reports an unraisable error, and the run goes on.
void write_line_to_sys_stdout(std::string_view line) {
  if (!Py_IsInitialized()) return;
  PyGILState_STATE state = PyGILState_Ensure();
  PyObject* out = PySys_GetObject("stdout");  // borrowed
  if (out && out != Py_None) {
    PyRef text(text_to_py(line));
    PyRef written(text ? PyObject_CallMethod(out, "write", "O", text.get()) : nullptr);
    PyRef flushed(written ? PyObject_CallMethod(out, "flush", nullptr) : nullptr);
    if (!flushed) PyErr_WriteUnraisable(out);
  }
  PyGILState_Release(state);
}

void install_progress_stream() {
  tavro_optimizer_platform::event_visualization::TerminalRenderer::process().set_line_sink(
      write_line_to_sys_stdout);
}

}  // namespace tavro_py
