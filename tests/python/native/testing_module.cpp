// A test-only extension exposing the binding's two conversions, so the Python tests can reach
// every error variant and any JSON value without a run. Never installed.
#include <utility>

#include "config_reference.hpp"
#include "src/tavro_optimizers_py/py_support.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace {

namespace platform = tavro_optimizer_platform;

PyObject* value_to_py(PyObject*, PyObject* args) {
  const char* text = nullptr;
  if (!PyArg_ParseTuple(args, "s", &text)) return nullptr;
  auto value = platform::parse_json(text);
  if (!value) return tavro_py::raise_optimizer_error(value.error());
  return tavro_py::value_to_py(*value);
}

template <std::size_t... I>
platform::OptimizerError variant_at(std::size_t index, std::index_sequence<I...>) {
  platform::OptimizerError::Variant variant;
  ((index == I ? (void)variant.emplace<I>() : (void)0), ...);
  return std::visit([](auto& v) { return platform::OptimizerError(std::move(v)); }, variant);
}

// Raises the translation of a default-valued error of the variant at `index`.
PyObject* raise_variant(PyObject*, PyObject* args) {
  unsigned long index = 0;
  if (!PyArg_ParseTuple(args, "k", &index)) return nullptr;
  constexpr std::size_t count = std::variant_size_v<platform::OptimizerError::Variant>;
  if (index >= count) {
    PyErr_SetString(PyExc_IndexError, "no such variant");
    return nullptr;
  }
  return tavro_py::raise_optimizer_error(
      variant_at(index, std::make_index_sequence<count>{}));
}

// The configuration's tables, keys, types, defaults and accepted names (config_reference.hpp).
PyObject* configuration_reference(PyObject*, PyObject*) {
  auto reference = tavro_testing::configuration_reference();
  if (!reference) {
    PyErr_SetString(PyExc_LookupError, reference.error().c_str());
    return nullptr;
  }
  return tavro_py::value_to_py(*reference);
}

PyMethodDef functions[] = {
    {"value_to_py", value_to_py, METH_VARARGS, nullptr},
    {"raise_variant", raise_variant, METH_VARARGS, nullptr},
    {"configuration_reference", configuration_reference, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_tavro_testing", nullptr, 0, functions,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__tavro_testing() { return PyModule_Create(&module_def); }
