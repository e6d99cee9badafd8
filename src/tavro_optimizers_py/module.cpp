// The `_tavro_optimizers` extension module, written on the CPython limited API (3.11) so one
// abi3 build serves every later interpreter.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

constexpr const char* kVersion = "0.2.22";

int exec_module(PyObject* module) {
  return PyModule_AddStringConstant(module, "__version__", kVersion);
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_tavro_optimizers",                         // m_name
    "GEPA prompt-optimization engine (native).",  // m_doc
    0,                                            // m_size: no per-module state yet
    nullptr,                                      // m_methods
    module_slots,                                 // m_slots
    nullptr,                                      // m_traverse
    nullptr,                                      // m_clear
    nullptr,                                      // m_free
};

}  // namespace

PyMODINIT_FUNC PyInit__tavro_optimizers() { return PyModuleDef_Init(&module_def); }
