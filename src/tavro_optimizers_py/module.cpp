// The `_tavro_optimizers` extension module, written on the CPython limited API (3.11) so one
// abi3 build serves every later interpreter. Initialization adds the run classes, the
// exception classes, the functions and `__version__`, in that order; the first failure is the
// import error.
#include "py_support.hpp"

#include "tavro_optimizer_platform/base/version.hpp"

namespace {

constexpr const char* kVersion = tavro_optimizer_platform::kPackageVersionText;

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_tavro_optimizers",  // m_name
    nullptr,              // m_doc
    0,                    // m_size: no per-module state
    nullptr,              // m_methods: added one by one below
    nullptr,              // m_slots
    nullptr,              // m_traverse
    nullptr,              // m_clear
    nullptr,              // m_free
};

// The first interpreter to import the module and the module it got; kept for the process.
std::int64_t g_interpreter_id = -1;
PyObject* g_module = nullptr;

int add_owned(PyObject* module, const char* name, PyObject* value) {
  if (!value) return -1;
  const int rc = PyModule_AddObjectRef(module, name, value);
  Py_DECREF(value);
  return rc;
}

PyObject* create_module() {
  tavro_py::PyRef module(PyModule_Create(&module_def));
  if (!module) return nullptr;
  if (add_owned(module.get(), "GepaRun", tavro_py::make_gepa_run_type()) != 0) return nullptr;
  if (add_owned(module.get(), "GepaRunResult", tavro_py::make_gepa_run_result_type()) != 0)
    return nullptr;
  for (int i = 0; i < tavro_py::kExceptionClassCount; ++i) {
    PyObject* type = tavro_py::exception_type(i);
    if (!type || PyModule_AddObjectRef(module.get(), tavro_py::exception_class(i).name, type) != 0)
      return nullptr;
  }
  if (PyModule_AddFunctions(module.get(), tavro_py::module_functions()) != 0) return nullptr;
  if (PyModule_AddStringConstant(module.get(), "__version__", kVersion) != 0) return nullptr;
  tavro_py::install_progress_stream();
  return module.release();
}

}  // namespace

PyMODINIT_FUNC PyInit__tavro_optimizers() {
  return tavro_py::guarded([]() -> PyObject* {
    const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (g_module) {
      if (interpreter != g_interpreter_id) {
        PyErr_SetString(PyExc_ImportError,
                        "tavro_optimizers._tavro_optimizers does not support sub-interpreters");
        return nullptr;
      }
      Py_INCREF(g_module);
      return g_module;
    }
    PyObject* module = create_module();
    if (!module) return nullptr;
    g_interpreter_id = interpreter;
    g_module = Py_NewRef(module);
    return module;
  });
}
