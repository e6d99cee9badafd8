// The module functions. Only `gepa_serve` releases the interpreter lock (the service's threads
// never call Python); engine errors are raised through the exception classes.
#include <cstdint>
#include <optional>
#include <string>

#include "py_support.hpp"
#include "tavro_gepa/proposer_workspace/best_practices.hpp"
#include "tavro_gepa_service/service_main.hpp"
#include "tavro_optimizer_platform/run_state/feed_normalization.hpp"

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
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* module_functions() { return functions; }

}  // namespace tavro_py
