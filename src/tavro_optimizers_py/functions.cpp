// The module functions. None releases the interpreter lock; engine errors are raised through
// the exception classes.
#include "py_support.hpp"
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tavro_gepa/proposer_workspace/best_practices.hpp"
#include "tavro_optimizer_platform/run_state/feed_normalization.hpp"
#include "tavro_optimizer_platform/storage/health.hpp"
#include "tavro_optimizer_platform/storage/inspection.hpp"
#include "tavro_optimizer_platform/storage/maintenance.hpp"

namespace tavro_py {

namespace {

PyObject* events_replay(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* keywords[] = {"path", nullptr};
    PyObject* argument = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:events_replay", const_cast<char**>(keywords),
                                     &argument))
      return nullptr;
    const char* path = text_argument(argument, "events_replay", "path");
    if (!path) return nullptr;
    auto text = tavro_optimizer_platform::replay_event_feed(path);
    if (!text) return raise_optimizer_error(text.error());
    return text_to_py(*text);
  });
}

PyObject* events_compare(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* keywords[] = {"left", "right", nullptr};
    PyObject* left_argument = nullptr;
    PyObject* right_argument = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:events_compare",
                                     const_cast<char**>(keywords), &left_argument,
                                     &right_argument))
      return nullptr;
    const char* left = text_argument(left_argument, "events_compare", "left");
    if (!left) return nullptr;
    const char* right = text_argument(right_argument, "events_compare", "right");
    if (!right) return nullptr;
    auto same = tavro_optimizer_platform::compare_normalized_event_feeds(left, right);
    if (!same) return raise_optimizer_error(same.error());
    Py_RETURN_TRUE;
  });
}

PyObject* default_proposer_best_practices(PyObject*, PyObject*) {
  return guarded([] { return text_to_py(tavro_gepa::default_prompting_best_practices()); });
}

namespace storage = tavro_optimizer_platform::storage;

// Parameters typed "str or None": None is absent.
bool optional_text(PyObject* value, const char* function, const char* parameter,
                   std::optional<std::string>& out) {
  if (value == nullptr || value == Py_None) return true;
  const char* text = text_argument(value, function, parameter);
  if (!text) return false;
  out = text;
  return true;
}

// Parameters typed bool: exactly True or False, never a truthy stand-in.
bool bool_argument(PyObject* value, const char* function, const char* parameter, bool& out) {
  if (!PyBool_Check(value)) {
    PyRef type_name(PyType_GetName(Py_TYPE(value)));
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be bool, not %U", function, parameter,
                 type_name.get());
    return false;
  }
  out = value == Py_True;
  return true;
}

bool optional_bool(PyObject* value, const char* function, const char* parameter,
                   std::optional<bool>& out) {
  if (value == nullptr || value == Py_None) return true;
  bool flag = false;
  if (!bool_argument(value, function, parameter, flag)) return false;
  out = flag;
  return true;
}

bool require_int(PyObject* value, const char* function, const char* parameter) {
  if (PyLong_Check(value)) return true;
  PyRef type_name(PyType_GetName(Py_TYPE(value)));
  PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be int or None, not %U", function,
               parameter, type_name.get());
  return false;
}

// An unsigned 64-bit threshold; None keeps the default. Out of range: `OverflowError`.
bool optional_u64(PyObject* value, const char* function, const char* parameter,
                  std::uint64_t& out) {
  if (value == nullptr || value == Py_None) return true;
  if (!require_int(value, function, parameter)) return false;
  const unsigned long long parsed = PyLong_AsUnsignedLongLong(value);
  if (parsed == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Format(PyExc_OverflowError, "%s() argument '%s' must fit an unsigned 64-bit integer",
                 function, parameter);
    return false;
  }
  out = parsed;
  return true;
}

bool optional_i64(PyObject* value, const char* function, const char* parameter,
                  std::int64_t& out) {
  if (value == nullptr || value == Py_None) return true;
  if (!require_int(value, function, parameter)) return false;
  const long long parsed = PyLong_AsLongLong(value);
  if (parsed == -1 && PyErr_Occurred()) {
    PyErr_Format(PyExc_OverflowError, "%s() argument '%s' must fit a signed 64-bit integer",
                 function, parameter);
    return false;
  }
  out = parsed;
  return true;
}

PyObject* report_to_py(const tavro_optimizer_platform::Result<tavro_optimizer_platform::Json>& report) {
  if (!report) return raise_optimizer_error(report.error());
  return value_to_py(*report);
}

// The three arguments of both inspections; false with a Python error set.
bool inspection_input(PyObject* args, PyObject* kwargs, const char* format, const char* function,
                      storage::RunStorageInspectionInput& input) {
  static const char* keywords[] = {"run_dir", "run_id", "terminal", nullptr};
  PyObject* run_dir = nullptr;
  PyObject* run_id = nullptr;
  PyObject* terminal = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &run_dir,
                                   &run_id, &terminal))
    return false;
  const char* dir = text_argument(run_dir, function, "run_dir");
  if (!dir) return false;
  input.run_dir = dir;
  return optional_text(run_id, function, "run_id", input.run_id) &&
         optional_bool(terminal, function, "terminal", input.terminal);
}

PyObject* gepa_inspect_run_storage(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    storage::RunStorageInspectionInput input;
    if (!inspection_input(args, kwargs, "O|OO:gepa_inspect_run_storage",
                          "gepa_inspect_run_storage", input))
      return nullptr;
    return report_to_py(storage::inspect_run_storage(input));
  });
}

PyObject* gepa_inspect_run_storage_summary(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    storage::RunStorageInspectionInput input;
    if (!inspection_input(args, kwargs, "O|OO:gepa_inspect_run_storage_summary",
                          "gepa_inspect_run_storage_summary", input))
      return nullptr;
    return report_to_py(storage::inspect_run_storage_summary(input));
  });
}

PyObject* gepa_workspace_storage_health(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* keywords[] = {"roots", "run_warn_bytes", "root_warn_bytes",
                                     "stale_partial_warn_bytes", "partial_stale_after_seconds",
                                     nullptr};
    constexpr const char* kName = "gepa_workspace_storage_health";
    PyObject* roots = nullptr;
    PyObject* run_warn = nullptr;
    PyObject* root_warn = nullptr;
    PyObject* stale_warn = nullptr;
    PyObject* stale_after = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOOO:gepa_workspace_storage_health",
                                     const_cast<char**>(keywords), &roots, &run_warn, &root_warn,
                                     &stale_warn, &stale_after))
      return nullptr;
    // A str is a sequence of one-character roots, which is never what the caller meant.
    if (PyUnicode_Check(roots) || PyBytes_Check(roots) || !PySequence_Check(roots)) {
      PyRef type_name(PyType_GetName(Py_TYPE(roots)));
      PyErr_Format(PyExc_TypeError, "%s() argument 'roots' must be a sequence of str, not %U",
                   kName, type_name.get());
      return nullptr;
    }
    storage::StorageHealthOptions options;
    const Py_ssize_t count = PySequence_Size(roots);
    if (count < 0) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyRef item(PySequence_GetItem(roots, i));
      if (!item) return nullptr;
      const char* root = text_argument(item.get(), kName, "roots");
      if (!root) return nullptr;
      options.roots.emplace_back(root);
    }
    storage::StorageHealthThresholds& t = options.thresholds;
    if (!optional_u64(run_warn, kName, "run_warn_bytes", t.run_warn_bytes) ||
        !optional_u64(root_warn, kName, "root_warn_bytes", t.root_warn_bytes) ||
        !optional_u64(stale_warn, kName, "stale_partial_warn_bytes", t.stale_partial_warn_bytes) ||
        !optional_i64(stale_after, kName, "partial_stale_after_seconds",
                      t.partial_stale_after_seconds))
      return nullptr;
    return report_to_py(storage::inspect_workspace_storage_health(options));
  });
}

PyObject* gepa_compact_run_storage(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* keywords[] = {"run_dir", "run_id", "profile", "dry_run", nullptr};
    constexpr const char* kName = "gepa_compact_run_storage";
    PyObject* run_dir = nullptr;
    PyObject* run_id = nullptr;
    PyObject* profile = nullptr;
    PyObject* dry_run = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOO:gepa_compact_run_storage",
                                     const_cast<char**>(keywords), &run_dir, &run_id, &profile,
                                     &dry_run))
      return nullptr;
    const char* dir = text_argument(run_dir, kName, "run_dir");
    if (!dir) return nullptr;
    std::optional<std::string> id;
    if (!optional_text(run_id, kName, "run_id", id)) return nullptr;
    const char* profile_name = storage::kDefaultCompactProfile.data();
    if (profile && !(profile_name = text_argument(profile, kName, "profile"))) return nullptr;
    bool dry = true;
    if (dry_run && !bool_argument(dry_run, kName, "dry_run", dry)) return nullptr;
    auto parsed = storage::StorageMaintenanceProfile::parse(profile_name);
    if (!parsed) return raise_optimizer_error(parsed.error());
    return report_to_py(storage::compact_run_storage(dir, id, *parsed, dry));
  });
}

PyObject* gepa_delete_run_storage(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* keywords[] = {"run_dir", "dry_run", nullptr};
    constexpr const char* kName = "gepa_delete_run_storage";
    PyObject* run_dir = nullptr;
    PyObject* dry_run = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:gepa_delete_run_storage",
                                     const_cast<char**>(keywords), &run_dir, &dry_run))
      return nullptr;
    const char* dir = text_argument(run_dir, kName, "run_dir");
    if (!dir) return nullptr;
    bool dry = true;
    if (dry_run && !bool_argument(dry_run, kName, "dry_run", dry)) return nullptr;
    return report_to_py(storage::delete_run_storage(dir, dry));
  });
}

template <typename F>
PyCFunction with_keywords(F* function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyMethodDef functions[] = {
    {"events_replay", with_keywords(events_replay), METH_VARARGS | METH_KEYWORDS,
     "events_replay(path)\n--\n\n"},
    {"events_compare", with_keywords(events_compare), METH_VARARGS | METH_KEYWORDS,
     "events_compare(left, right)\n--\n\n"},
    {"default_proposer_best_practices", default_proposer_best_practices, METH_NOARGS,
     "default_proposer_best_practices()\n--\n\n"},
    {"gepa_inspect_run_storage", with_keywords(gepa_inspect_run_storage),
     METH_VARARGS | METH_KEYWORDS,
     "gepa_inspect_run_storage(run_dir, run_id=None, terminal=None)\n--\n\n"},
    {"gepa_inspect_run_storage_summary", with_keywords(gepa_inspect_run_storage_summary),
     METH_VARARGS | METH_KEYWORDS,
     "gepa_inspect_run_storage_summary(run_dir, run_id=None, terminal=None)\n--\n\n"},
    {"gepa_workspace_storage_health", with_keywords(gepa_workspace_storage_health),
     METH_VARARGS | METH_KEYWORDS,
     "gepa_workspace_storage_health(roots, run_warn_bytes=None, root_warn_bytes=None, "
     "stale_partial_warn_bytes=None, partial_stale_after_seconds=None)\n--\n\n"},
    {"gepa_compact_run_storage", with_keywords(gepa_compact_run_storage),
     METH_VARARGS | METH_KEYWORDS,
     "gepa_compact_run_storage(run_dir, run_id=None, profile=\"compact\", dry_run=True)\n--\n\n"},
    {"gepa_delete_run_storage", with_keywords(gepa_delete_run_storage),
     METH_VARARGS | METH_KEYWORDS, "gepa_delete_run_storage(run_dir, dry_run=True)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* module_functions() { return functions; }

}  // namespace tavro_py
