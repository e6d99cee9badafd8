// The module functions. Only `gepa_serve` releases the interpreter lock (the service's threads
// never call Python); engine errors are raised through the exception classes.
#include <signal.h>

#include <atomic>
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

// The pattern of the functions below: parse to borrowed objects, check each one's type, call the
// engine, then convert its result or raise its error.
PyObject* events_replay(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* keywords[] = {"path", nullptr};
    PyObject* argument = nullptr;
    // The format takes any object, leaving the type check to `text_argument`, whose message names
    // function and parameter. The name after the colon serves the parser's own messages, such as
    // one for a missing argument.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:events_replay", const_cast<char**>(keywords),
                                     &argument))
      return nullptr;
    // Points into the str object, which the call's arguments keep alive until the function
    // returns.
    const char* path = text_argument(argument, "events_replay", "path");
    if (!path) return nullptr;
    auto text = tavro_optimizer_platform::replay_event_feed(path);
    if (!text) return raise_optimizer_error(text.error());
    return text_to_py(*text);
  });
}

// Has two outcomes, True or an exception. A difference between the feeds arrives as an engine
// error, so False is not returned.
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

// Registered as METH_NOARGS, so the interpreter itself refuses arguments and the second parameter
// is unused.
PyObject* default_proposer_best_practices(PyObject*, PyObject*) {
  return guarded([] { return text_to_py(tavro_gepa::default_prompting_best_practices()); });
}

// A SIGTERM stops a serving `gepa_serve` as Ctrl-C does, instead of killing the process before
// it releases the service's ownership. The handler is put in place only while serving and only
// where the default action stood (a handler of the caller's own is left alone); its first
// delivery restores the default, so a second SIGTERM still ends a stop that hangs.
std::atomic<bool> terminate_requested{false};

// Does no more than set the flag, as very little may be done inside a signal handler. The serving
// loop finds it through `requested()` the next time it asks whether to stop.
extern "C" void note_terminate(int) { terminate_requested.store(true); }

// Scope guard over the process's SIGTERM action: the constructor installs the handler, the
// destructor puts the former action back. The flag it reads is shared by the whole process, so two
// guards alive at once would disturb each other.
class TerminateStopsService {
 public:
  TerminateStopsService() {
    struct sigaction current {};
    // With no new action given, this call only reads the current one.
    if (::sigaction(SIGTERM, nullptr, &current) != 0) return;
    // The flag is tested first because a handler set with SA_SIGINFO is stored in `sa_sigaction`,
    // and `sa_handler` then has no meaning of its own.
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return;
    // Must come before the installation. A flag left over from an earlier serve would stop this
    // one at once, while clearing it after installing could wipe out a signal that had just
    // arrived.
    terminate_requested.store(false);
    struct sigaction ours {};
    ours.sa_handler = note_terminate;
    sigemptyset(&ours.sa_mask);
    ours.sa_flags = SA_RESETHAND;
    // One call installs the new action and saves the old one, and `installed_` records whether
    // there is anything to undo.
    installed_ = ::sigaction(SIGTERM, &ours, &previous_) == 0;
  }
  // A copy would restore the action a second time, perhaps over a handler installed in the
  // meantime.
  TerminateStopsService(const TerminateStopsService&) = delete;
  TerminateStopsService& operator=(const TerminateStopsService&) = delete;
  ~TerminateStopsService() {
    // Also right after a delivery: the action is then already the default, which is what
    // `previous_` holds.
    if (installed_) ::sigaction(SIGTERM, &previous_, nullptr);
  }

  // `installed_` is asked first because a constructor that left the caller's handler alone did not
  // clear the flag, which may still be set from an earlier serve. The answer stays true after a
  // signal, so it can be asked again once the service has returned.
  bool requested() const { return installed_ && terminate_requested.load(); }

 private:
  struct sigaction previous_ {};
  bool installed_ = false;
};

// An optional str argument: none for a missing argument or None; false with `TypeError` set.
bool optional_text_argument(PyObject* value, const char* parameter,
                            std::optional<std::string>& out) {
  // A null pointer is an argument the caller left out. `out` is not touched then, so it keeps what
  // it held.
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
  // bool is a subclass of int in Python, so True passes here as 1.
  if (!PyLong_Check(value)) {
    PyRef type_name(PyType_GetName(Py_TYPE(value)));
    PyErr_Format(PyExc_TypeError, "gepa_serve() argument '%s' must be int, not %U", parameter,
                 type_name.get());
    return false;
  }
  const unsigned long long number = PyLong_AsUnsignedLongLong(value);
  // The error value equals the largest valid result, 2^64-1, so only a pending Python error tells
  // a failure from that number.
  if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    // Python's own message does not name the argument, so it is replaced by one that does.
    PyErr_Clear();
    PyErr_Format(PyExc_OverflowError, "gepa_serve() argument '%s' is out of range", parameter);
    return false;
  }
  // Matters where `max` is narrower than `unsigned long long`, as SIZE_MAX is on a 32-bit
  // platform. On a 64-bit one both callers pass 2^64-1 and the test cannot succeed.
  if (number > max) {
    PyErr_Format(PyExc_OverflowError, "gepa_serve() argument '%s' is out of range", parameter);
    return false;
  }
  out = number;
  return true;
}

// Checks all arguments, fills the configuration, then runs the service on the calling thread
// without the interpreter lock until it fails or `should_stop` answers true. The way it ended is
// kept in local variables and turned into a Python result only after the lock is held again.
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
    // Only `db_path` is required. The pointers of arguments left out stay null, which the checks
    // below read as "use the default".
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOOOO:gepa_serve",
                                     const_cast<char**>(keywords), &db_path_argument,
                                     &bind_argument, &worker_argument, &lease_argument,
                                     &workers_argument, &instance_argument))
      return nullptr;
    const char* db_path = text_argument(db_path_argument, "gepa_serve", "db_path");
    if (!db_path) return nullptr;
    std::string bind_addr(tavro_gepa_service::kDefaultBindAddr);
    // Unlike the two ids, an explicit None is not taken as absent here: it goes on to
    // `text_argument` and raises `TypeError`.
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

    // The ids are overwritten only when given, so otherwise whatever `make` put there stands.
    auto config = tavro_gepa_service::GepaServiceConfig::make(db_path, std::move(bind_addr));
    if (worker_id) config.worker_id = std::move(*worker_id);
    if (instance_id) config.instance_id = std::move(*instance_id);
    config.lease_seconds = lease_seconds;
    // Loses nothing, since `workers` was held to SIZE_MAX above or is the default.
    config.workers = static_cast<std::size_t>(workers);

    // Carries a Ctrl-C out of the callback, where the exception has to be cleared, to the code
    // after the service, which raises it anew.
    bool keyboard_interrupt = false;
    // Declared ahead of `options`, whose callback refers to it, and alive until the function
    // returns, so that `requested()` can still be asked once the service has stopped.
    const TerminateStopsService terminate;
    tavro_gepa_service::ServeOptions options;
    // Asked between accepts on this thread: take the lock just long enough for the
    // interpreter to run its signal handlers.
    options.should_stop = [&keyboard_interrupt, &terminate]() {
      // Needs no interpreter lock, so a SIGTERM is seen without waiting for other Python threads.
      if (terminate.requested()) return true;
      PyGILState_STATE state = PyGILState_Ensure();
      // Python runs its signal handlers on the main thread only. Called from another thread this
      // returns 0, and Ctrl-C does not stop the service through it.
      if (PyErr_CheckSignals() != 0) {
        // Ctrl-C is Python's default SIGINT handler raising `KeyboardInterrupt`; an exception of
        // another kind comes from a handler the program installed.
        keyboard_interrupt = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) != 0;
        if (!keyboard_interrupt) PyErr_Print();  // another handler failed; keep serving
        // No exception may stay pending once the lock is given back and the service goes on. For
        // Ctrl-C the flag has recorded it by now.
        PyErr_Clear();
      }
      PyGILState_Release(state);
      return keyboard_interrupt;
    };
    // Started on port 0, the address is the user's only way to learn the port.
    options.on_serving = [](const tavro_gepa_service::GepaServiceRuntime& runtime) {
      write_line_to_sys_stdout("listening on " + runtime.service_url + "\n");
    };
    // Declared outside the block because the two thread macros open and close a C++ scope, and a
    // variable declared between them would end with it.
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
      // Tested before everything else: after an exception `outcome` was not assigned and says
      // nothing about the run.
      raise_native_fault(fault.c_str());
      return nullptr;
    }
    // Ctrl-C goes first when both signals came, and it also takes the place of an error the
    // service returned while stopping.
    if (keyboard_interrupt) {
      PyErr_SetNone(PyExc_KeyboardInterrupt);
      return nullptr;
    }
    if (terminate.requested()) {
      // The process was asked to end: it does, after the clean stop, with the shell's status
      // for a SIGTERM, unless the caller catches the SystemExit.
      PyRef code(PyLong_FromLong(128 + SIGTERM));
      // SIGTERM is 15, so the status is 128 + 15 = 143. If the int could not be made, its own
      // error is already set and the null below reports that one.
      if (code) PyErr_SetObject(PyExc_SystemExit, code.get());
      return nullptr;
    }
    // Reached when neither signal ended the service, so an error here is a failed start or a
    // failure while serving.
    if (!outcome) return raise_optimizer_error(outcome.error());
    Py_RETURN_NONE;
  });
}

namespace storage = tavro_optimizer_platform::storage;

// Parameters typed "str or None": None is absent.
bool optional_text(PyObject* value, const char* function, const char* parameter,
                   std::optional<std::string>& out) {
  // Absence leaves `out` as it was: the callers pass an optional that starts empty.
  if (value == nullptr || value == Py_None) return true;
  const char* text = text_argument(value, function, parameter);
  if (!text) return false;
  out = text;
  return true;
}

// Parameters typed bool: exactly True or False, never a truthy stand-in.
bool bool_argument(PyObject* value, const char* function, const char* parameter, bool& out) {
  // None and the ints 0 and 1 are refused as well. For `dry_run` this means that a stray 0 or
  // empty value cannot turn a report into a removal.
  if (!PyBool_Check(value)) {
    PyRef type_name(PyType_GetName(Py_TYPE(value)));
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be bool, not %U", function, parameter,
                 type_name.get());
    return false;
  }
  // There is one True and one False object, and bool cannot be subclassed, so comparing addresses
  // is enough.
  out = value == Py_True;
  return true;
}

// Keeps three states apart: an empty `out` for None or a missing argument, otherwise the True or
// False that was given.
bool optional_bool(PyObject* value, const char* function, const char* parameter,
                   std::optional<bool>& out) {
  if (value == nullptr || value == Py_None) return true;
  bool flag = false;
  if (!bool_argument(value, function, parameter, flag)) return false;
  out = flag;
  return true;
}

// Shared by the two readers below. They deal with None before calling, which is why the message
// names it as allowed although this test would refuse it.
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
    // Setting a new error replaces the pending one, so no clearing is needed first. Negative
    // numbers end up here too: -5 does not fit.
    PyErr_Format(PyExc_OverflowError, "%s() argument '%s' must fit an unsigned 64-bit integer",
                 function, parameter);
    return false;
  }
  out = parsed;
  return true;
}

// The signed counterpart of `optional_u64`: negative numbers within 64 bits are accepted and
// passed on.
bool optional_i64(PyObject* value, const char* function, const char* parameter,
                  std::int64_t& out) {
  if (value == nullptr || value == Py_None) return true;
  if (!require_int(value, function, parameter)) return false;
  const long long parsed = PyLong_AsLongLong(value);
  // -1 is both the error value and a valid input, so the pending error decides.
  if (parsed == -1 && PyErr_Occurred()) {
    PyErr_Format(PyExc_OverflowError, "%s() argument '%s' must fit a signed 64-bit integer",
                 function, parameter);
    return false;
  }
  out = parsed;
  return true;
}

// The common end of the storage functions: a failed result raises its engine error, a report
// becomes nested Python dicts and lists.
PyObject* report_to_py(const tavro_optimizer_platform::Result<tavro_optimizer_platform::Json>& report) {
  if (!report) return raise_optimizer_error(report.error());
  return value_to_py(*report);
}

// The three arguments of both inspections; false with a Python error set.
bool inspection_input(PyObject* args, PyObject* kwargs, const char* format, const char* function,
                      storage::RunStorageInspectionInput& input) {
  // The order here, the order of the pointers passed to the parser and the units in the caller's
  // `format` must agree. Both callers use "O|OO": one required argument, two optional.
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
  // Stops at the first failure, so that no further conversion runs while a Python error is
  // pending.
  return optional_text(run_id, function, "run_id", input.run_id) &&
         optional_bool(terminal, function, "terminal", input.terminal);
}

// Differs from the summary function below in the engine call and in the name used in messages;
// `inspection_input` reads the arguments of both.
PyObject* gepa_inspect_run_storage(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    storage::RunStorageInspectionInput input;
    if (!inspection_input(args, kwargs, "O|OO:gepa_inspect_run_storage",
                          "gepa_inspect_run_storage", input))
      return nullptr;
    return report_to_py(storage::inspect_run_storage(input));
  });
}

// The name appears twice on purpose: within the format for errors of the parser, and by itself for
// those of the type checks.
PyObject* gepa_inspect_run_storage_summary(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    storage::RunStorageInspectionInput input;
    if (!inspection_input(args, kwargs, "O|OO:gepa_inspect_run_storage_summary",
                          "gepa_inspect_run_storage_summary", input))
      return nullptr;
    return report_to_py(storage::inspect_run_storage_summary(input));
  });
}

// Collects the roots first and the thresholds second, so a bad root is reported before a bad
// threshold, and the engine is called only when all of them are valid.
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
      // Sets, dicts and generators are refused too, as they cannot be read by position. A list or
      // tuple passes.
      PyRef type_name(PyType_GetName(Py_TYPE(roots)));
      PyErr_Format(PyExc_TypeError, "%s() argument 'roots' must be a sequence of str, not %U",
                   kName, type_name.get());
      return nullptr;
    }
    storage::StorageHealthOptions options;
    const Py_ssize_t count = PySequence_Size(roots);
    // A negative size means that the object's `__len__` raised, and that error is already set.
    if (count < 0) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
      // Gives a new reference, which keeps the str alive while `root` points into it. If the
      // sequence became shorter since it was counted, this fails with an `IndexError` and the call
      // ends.
      PyRef item(PySequence_GetItem(roots, i));
      if (!item) return nullptr;
      const char* root = text_argument(item.get(), kName, "roots");
      if (!root) return nullptr;
      options.roots.emplace_back(root);
    }
    // The thresholds already hold their defaults. Each reader below writes only when a number was
    // given, so None and a missing argument both leave the default in force.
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

// Checks every argument and the profile name before the engine is called, so a wrong type or an
// unknown profile raises with the run directory untouched.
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
    // Used as a plain C string from here on, so the constant must end in a null: `data()` passes
    // no length along.
    const char* profile_name = storage::kDefaultCompactProfile.data();
    // The inner `=` is an assignment: the default stays when the argument is missing, otherwise
    // the given name replaces it. None is not a str and raises `TypeError`.
    if (profile && !(profile_name = text_argument(profile, kName, "profile"))) return nullptr;
    // Starts as true, so files are removed only for an explicit False.
    bool dry = true;
    if (dry_run && !bool_argument(dry_run, kName, "dry_run", dry)) return nullptr;
    auto parsed = storage::StorageMaintenanceProfile::parse(profile_name);
    if (!parsed) return raise_optimizer_error(parsed.error());
    return report_to_py(storage::compact_run_storage(dir, id, *parsed, dry));
  });
}

// Takes neither an id nor a profile, as the whole directory goes. Whether it may be deleted is for
// the engine to decide, and a refusal comes back as an error result.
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
    // As in compaction, leaving the argument out gives a report only.
    bool dry = true;
    if (dry_run && !bool_argument(dry_run, kName, "dry_run", dry)) return nullptr;
    return report_to_py(storage::delete_run_storage(dir, dry));
  });
}

// The table stores every function under the two-argument type, though these take three. The step
// through `void (*)()` keeps compilers from warning about the mismatch. An entry made this way
// must carry METH_KEYWORDS, which tells the interpreter to call it with the third argument.
template <typename F>
PyCFunction with_keywords(F* function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// The docstrings: a signature line for `inspect`, then what the function does, its arguments,
// what it returns and what it raises.
constexpr const char* kEventsReplayDoc =
    "events_replay(path)\n--\n\n"
    "Render a run's event feed as terminal progress lines, without printing them.\n\n"
    "Colour and detail follow the same variables as a run's own progress\n"
    "(TAVRO_OPTIMIZERS_TERMINAL and its companions); running summaries are left out.\n\n"
    "Args:\n"
    "    path: an event feed, such as GepaRunResult.event_feed_path.\n\n"
    "Returns:\n"
    "    str: one line (with its line feed) per event that has one; empty when none has.\n\n"
    "Raises:\n"
    "    OptimizerIoError: the feed cannot be read.\n"
    "    OptimizerJsonError: a whole line of the feed is not a JSON event.\n"
    "    TypeError: path is not a str.\n";

// The "\n--\n\n" after the closing parenthesis is a marker for CPython, which cuts the line before
// it off the docstring and offers it as the signature. The name in that line must be the one in
// the method table.
constexpr const char* kEventsCompareDoc =
    "events_compare(left, right)\n--\n\n"
    "Check that two normalised event feeds are the same, byte for byte.\n\n"
    "Normalised feeds (GepaRunResult.normalized_event_feed_path) leave out what differs\n"
    "between two runs of one configuration, such as times and ids, so two such runs compare\n"
    "equal. Nothing is normalised here.\n\n"
    "Args:\n"
    "    left: the first feed.\n"
    "    right: the feed to compare it with.\n\n"
    "Returns:\n"
    "    bool: True; a difference raises instead.\n\n"
    "Raises:\n"
    "    EventCompareError: the files differ (\"<left> differs from <right>\").\n"
    "    OptimizerIoError: a file cannot be read or is not UTF-8.\n"
    "    TypeError: an argument is not a str.\n";

// The empty parentheses matter here too: they let `inspect` report a function without parameters.
constexpr const char* kBestPracticesDoc =
    "default_proposer_best_practices()\n--\n\n"
    "The built-in prompting best practices handed to the proposer.\n\n"
    "A run uses this Markdown document unless proposer.prompt.best_practices or\n"
    "proposer.prompt.best_practices_path names another.\n\n"
    "Returns:\n"
    "    str: the document, ending with a line feed.\n";

// The defaults in the signature are plain text. `gepa_serve` takes the real ones from the
// `tavro_gepa_service` constants, so a change there has to be repeated here by hand.
constexpr const char* kServeDoc =
    "gepa_serve(db_path, bind_addr=\"127.0.0.1:8879\", worker_id=None, lease_seconds=3600, "
    "workers=10, instance_id=None)\n--\n\n"
    "Run the GEPA Service (HTTP and WebSocket) on this thread until interrupted.\n\n"
    "The service takes run requests (POST /runs), runs them with its workers, and serves\n"
    "their state, events and results. Ctrl-C (KeyboardInterrupt) or SIGTERM stops it: the\n"
    "listener closes, the workers are joined and the database's ownership is released.\n\n"
    "Args:\n"
    "    db_path: the service database (created when missing) holding the run-request queue.\n"
    "    bind_addr: host:port to listen on; port 0 picks a free port.\n"
    "    worker_id: the id the workers lease requests under (\"tavro-gepa-service\" when None).\n"
    "    lease_seconds: how long a worker's lease on a request lasts without renewal.\n"
    "    workers: how many runs execute at once, kept between 2 and 10.\n"
    "    instance_id: this service instance's id; None reads TAVRO_BREVANTA_INSTANCE_ID,\n"
    "        then BREVANTA_INSTANCE_ID.\n\n"
    "Returns:\n"
    "    None, once stopped.\n\n"
    "Raises:\n"
    "    KeyboardInterrupt: the service was stopped by Ctrl-C (after shutting down).\n"
    "    SystemExit: the service was stopped by SIGTERM, with status 143 (after shutting\n"
    "        down).\n"
    "    TavroOptimizerError: start-up failed (the database is owned by another live\n"
    "        service, the address cannot be bound, ...) or the listener failed; the subclass\n"
    "        names the kind (OptimizerSqliteError, OptimizerIoError, ConfigError, ...).\n"
    "    TypeError, OverflowError: an argument of the wrong type or out of range.\n";

// The names and order in the signature follow the keyword list in `inspection_input`; a parameter
// added there belongs in this text and in the next one.
constexpr const char* kInspectDoc =
    "gepa_inspect_run_storage(run_dir, run_id=None, terminal=None)\n--\n\n"
    "Report what a run directory holds on disk, without changing anything.\n\n"
    "Args:\n"
    "    run_dir: the run directory (output_dir/run_id of a run configuration).\n"
    "    run_id: the run's id; None uses the directory's name for the registry lookup.\n"
    "    terminal: whether the run has ended; None infers it from the result manifest or\n"
    "        the run registry.\n\n"
    "Returns:\n"
    "    dict: the \"tavro.optimizer.run_storage_report.v1\" report: sizes, known artifacts,\n"
    "    the largest files, SQLite objects, the checkpoint compaction estimate, reclaimable\n"
    "    bytes and a recommendation.\n\n"
    "Raises:\n"
    "    OptimizerIoError: a file present cannot be read.\n"
    "    OptimizerJsonError: the result manifest is not JSON.\n"
    "    TypeError: an argument of the wrong type.\n";

// Shares its parameters with the full inspection, so the two argument sections should change
// together.
constexpr const char* kSummaryDoc =
    "gepa_inspect_run_storage_summary(run_dir, run_id=None, terminal=None)\n--\n\n"
    "The lighter storage report of a run directory, without changing anything.\n\n"
    "It is what a run writes as its storage_report.json: the inspection without the\n"
    "largest files, SQLite objects and checkpoint estimate.\n\n"
    "Args:\n"
    "    run_dir: the run directory.\n"
    "    run_id: the run's id; None uses the directory's name.\n"
    "    terminal: whether the run has ended; None infers it.\n\n"
    "Returns:\n"
    "    dict: the \"tavro.optimizer.run_storage_summary.v1\" report.\n\n"
    "Raises:\n"
    "    OptimizerIoError: a file present cannot be read.\n"
    "    OptimizerJsonError: the result manifest is not JSON.\n"
    "    TypeError: an argument of the wrong type.\n";

// The sizes quoted for None describe the defaults of `StorageHealthThresholds`, which the function
// leaves in place. They are repeated as text and do not follow a change of those defaults.
constexpr const char* kHealthDoc =
    "gepa_workspace_storage_health(roots, run_warn_bytes=None, root_warn_bytes=None, "
    "stale_partial_warn_bytes=None, partial_stale_after_seconds=None)\n--\n\n"
    "Measure storage roots (directories holding run directories) against thresholds.\n\n"
    "Only reads. A missing root is reported with \"exists\" false.\n\n"
    "Args:\n"
    "    roots: the root directories, inspected in order.\n"
    "    run_warn_bytes: alert when one run holds this many bytes (None: 5 GiB).\n"
    "    root_warn_bytes: alert when one root holds this many bytes (None: 20 GiB).\n"
    "    stale_partial_warn_bytes: alert when stale partial artifacts (\".partial_\" in the\n"
    "        name) hold this many bytes (None: 2 GiB).\n"
    "    partial_stale_after_seconds: age after which a partial artifact is stale\n"
    "        (None: 7200).\n\n"
    "Returns:\n"
    "    dict: the \"tavro.optimizer.storage_health.v1\" report: per-root run rows, partial\n"
    "    artifacts, totals and alerts.\n\n"
    "Raises:\n"
    "    OptimizerIoError: a root cannot be listed.\n"
    "    TypeError, OverflowError: an argument of the wrong type or out of range.\n";

// "compact" and True restate `kDefaultCompactProfile` and the initial value of `dry` in the
// function.
constexpr const char* kCompactDoc =
    "gepa_compact_run_storage(run_dir, run_id=None, profile=\"compact\", dry_run=True)\n--\n\n"
    "Remove what a finished run no longer needs, under a maintenance profile.\n\n"
    "Profiles: \"debug\" removes generated runtime directories; \"compact\" also compacts\n"
    "the checkpoints; \"minimal\" also removes rollout traces and the request cache. A real\n"
    "run (dry_run=False) writes compaction_manifest.json into the directory. Nothing checks\n"
    "that the run has ended: do not compact a run that is executing.\n\n"
    "Args:\n"
    "    run_dir: the run directory.\n"
    "    run_id: the run's id; None uses the directory's name.\n"
    "    profile: \"debug\", \"compact\" or \"minimal\".\n"
    "    dry_run: True (the default) only reports what would be removed.\n\n"
    "Returns:\n"
    "    dict: the \"tavro.optimizer.storage_compaction.v1\" report.\n\n"
    "Raises:\n"
    "    ConfigError: an unknown profile.\n"
    "    OptimizerIoError, OptimizerSqliteError: removal or compaction failed; what was\n"
    "        removed before the failure stays removed.\n"
    "    TypeError: an argument of the wrong type (dry_run must be a bool).\n";

// The default shown for `dry_run` restates the initial value of `dry`, which is what holds when
// the argument is left out.
constexpr const char* kDeleteDoc =
    "gepa_delete_run_storage(run_dir, dry_run=True)\n--\n\n"
    "Measure a run directory and, unless dry_run, remove it.\n\n"
    "The directory must hold a run (workspace.sqlite or result_manifest.json) and be\n"
    "neither / nor the home directory; a missing directory is no error. Links are removed\n"
    "as links, never followed.\n\n"
    "Args:\n"
    "    run_dir: the run directory.\n"
    "    dry_run: True (the default) only reports what would be removed.\n\n"
    "Returns:\n"
    "    dict: the \"tavro.optimizer.storage_delete.v1\" report.\n\n"
    "Raises:\n"
    "    ConfigError: the directory is not a run directory (\"refusing to delete ...\").\n"
    "    OptimizerIoError: removal failed.\n"
    "    TypeError: an argument of the wrong type (dry_run must be a bool).\n";

// Ends with the null entry, by which the interpreter finds the end, so new functions go before it.
// The table must last as long as the process, because function objects keep pointers to their
// entries. `default_proposer_best_practices` has the two-argument type already and needs no cast.
PyMethodDef functions[] = {
    {"events_replay", with_keywords(events_replay), METH_VARARGS | METH_KEYWORDS,
     kEventsReplayDoc},
    {"events_compare", with_keywords(events_compare), METH_VARARGS | METH_KEYWORDS,
     kEventsCompareDoc},
    {"default_proposer_best_practices", default_proposer_best_practices, METH_NOARGS,
     kBestPracticesDoc},
    {"gepa_serve", with_keywords(gepa_serve), METH_VARARGS | METH_KEYWORDS, kServeDoc},
    {"gepa_inspect_run_storage", with_keywords(gepa_inspect_run_storage),
     METH_VARARGS | METH_KEYWORDS, kInspectDoc},
    {"gepa_inspect_run_storage_summary", with_keywords(gepa_inspect_run_storage_summary),
     METH_VARARGS | METH_KEYWORDS, kSummaryDoc},
    {"gepa_workspace_storage_health", with_keywords(gepa_workspace_storage_health),
     METH_VARARGS | METH_KEYWORDS, kHealthDoc},
    {"gepa_compact_run_storage", with_keywords(gepa_compact_run_storage),
     METH_VARARGS | METH_KEYWORDS, kCompactDoc},
    {"gepa_delete_run_storage", with_keywords(gepa_delete_run_storage),
     METH_VARARGS | METH_KEYWORDS, kDeleteDoc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The way to the table from other source files, as the table itself is local to this one. It hands
// out the static array, not a copy.
PyMethodDef* module_functions() { return functions; }

}  // namespace tavro_py
