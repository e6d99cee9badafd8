// The module functions. Only `gepa_serve` releases the interpreter lock (the service's threads
// never call Python); engine errors are raised through the exception classes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "py_support.hpp"
#include "tavro_gepa/proposer_workspace/best_practices.hpp"
#include "tavro_gepa_service/server/service_main.hpp"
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

// An optional str argument: none for a missing argument or None; false with `TypeError` set.
bool optional_text_argument(PyObject* value, const char* parameter,
                            std::optional<std::string>& out) {
  if (!value || value == Py_None) return true;
  const char* text = text_argument(value, "gepa_serve", parameter);
  if (!text) return false;
  out = text;
  return true;
}

// An int argument as an unsigned value no larger than `max`; false with `TypeError` (not an
// int, None included) or `OverflowError` (negative or too large) set.
bool unsigned_argument(PyObject* value, const char* parameter, unsigned long long max,
                       unsigned long long& out) {
  if (!PyLong_Check(value)) {
    PyRef type_name(PyType_GetName(Py_TYPE(value)));
    PyErr_Format(PyExc_TypeError, "gepa_serve() argument '%s' must be int, not %U", parameter,
                 type_name.get());
    return false;
  }
  const unsigned long long number = PyLong_AsUnsignedLongLong(value);
  if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    PyErr_Format(PyExc_OverflowError, "gepa_serve() argument '%s' is out of range", parameter);
    return false;
  }
  if (number > max) {
    PyErr_Format(PyExc_OverflowError, "gepa_serve() argument '%s' is out of range", parameter);
    return false;
  }
  out = number;
  return true;
}

PyObject* gepa_serve(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* keywords[] = {"db_path", "bind_addr",  "worker_id", "lease_seconds",
                                     "workers", "instance_id", nullptr};
    PyObject* db_path_argument = nullptr;
    PyObject* bind_argument = nullptr;
    PyObject* worker_argument = nullptr;
    PyObject* lease_argument = nullptr;
    PyObject* workers_argument = nullptr;
    PyObject* instance_argument = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOOOO:gepa_serve",
                                     const_cast<char**>(keywords), &db_path_argument,
                                     &bind_argument, &worker_argument, &lease_argument,
                                     &workers_argument, &instance_argument))
      return nullptr;
    const char* db_path = text_argument(db_path_argument, "gepa_serve", "db_path");
    if (!db_path) return nullptr;
    std::string bind_addr(tavro_gepa_service::kDefaultBindAddr);
    if (bind_argument) {
      const char* text = text_argument(bind_argument, "gepa_serve", "bind_addr");
      if (!text) return nullptr;
      bind_addr = text;
    }
    std::optional<std::string> worker_id;
    std::optional<std::string> instance_id;
    if (!optional_text_argument(worker_argument, "worker_id", worker_id)) return nullptr;
    unsigned long long lease_seconds = tavro_gepa_service::kDefaultLeaseSeconds;
    if (lease_argument &&
        !unsigned_argument(lease_argument, "lease_seconds", UINT64_MAX, lease_seconds))
      return nullptr;
    unsigned long long workers = tavro_gepa_service::kDefaultWorkers;
    if (workers_argument && !unsigned_argument(workers_argument, "workers", SIZE_MAX, workers))
      return nullptr;
    if (!optional_text_argument(instance_argument, "instance_id", instance_id)) return nullptr;

    auto config = tavro_gepa_service::GepaServiceConfig::make(db_path, std::move(bind_addr));
    if (worker_id) config.worker_id = std::move(*worker_id);
    if (instance_id) config.instance_id = std::move(*instance_id);
    config.lease_seconds = lease_seconds;
    config.workers = static_cast<std::size_t>(workers);

    bool keyboard_interrupt = false;
    tavro_gepa_service::ServeOptions options;
    // Asked between accepts on this thread: take the lock just long enough for the
    // interpreter to run its signal handlers.
    options.should_stop = [&keyboard_interrupt]() {
      PyGILState_STATE state = PyGILState_Ensure();
      if (PyErr_CheckSignals() != 0) {
        keyboard_interrupt = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) != 0;
        if (!keyboard_interrupt) PyErr_Print();  // another handler failed; keep serving
        PyErr_Clear();
      }
      PyGILState_Release(state);
      return keyboard_interrupt;
    };
    tavro_optimizer_platform::Result<void> outcome;
    std::string fault;  // a C++ exception must not leave the block without the lock
    Py_BEGIN_ALLOW_THREADS
    try {
      outcome = tavro_gepa_service::run_gepa_service(std::move(config), options);
    } catch (const std::exception& e) {
      fault = e.what();
    } catch (...) {
      fault = "unknown native fault";
    }
    Py_END_ALLOW_THREADS
    if (!fault.empty()) {
      raise_native_fault(fault.c_str());
      return nullptr;
    }
    if (keyboard_interrupt) {
      PyErr_SetNone(PyExc_KeyboardInterrupt);
      return nullptr;
    }
    if (!outcome) return raise_optimizer_error(outcome.error());
    Py_RETURN_NONE;
  });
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
    {"gepa_serve", with_keywords(gepa_serve), METH_VARARGS | METH_KEYWORDS,
     "gepa_serve(db_path, bind_addr=\"127.0.0.1:8879\", worker_id=None, lease_seconds=3600, "
     "workers=10, instance_id=None)\n--\n\n"},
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
