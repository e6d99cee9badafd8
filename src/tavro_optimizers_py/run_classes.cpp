// `GepaRun` (a configuration path) and `GepaRunResult` (an engine run result): heap types with
// no constructor, no subclassing, no instance dictionary; their instances never change. Their
// names carry no module of ours, so Python reports them as built-in.
#include <csignal>
#include <string>

#include "py_support.hpp"
#include "run_bridge.hpp"

namespace tavro_py {

namespace platform = tavro_optimizer_platform;
using platform::artifacts::GepaRunResult;

namespace {

// Python allocates this struct as raw zeroed memory and runs no C++ constructor, so the string is
// held by pointer: null after allocate, set by run_from_toml, deleted by dealloc. PyObject_HEAD
// has to stay first, because the code casts freely between this struct and PyObject.
struct GepaRunObject {
  PyObject_HEAD
  std::string* config_path;
};

// Same layout rule as GepaRunObject; wrap_result fills the pointer, and the getters dereference it
// without a null check.
struct GepaRunResultObject {
  PyObject_HEAD
  GepaRunResult* result;
};

// Each cell owns one reference to its type, taken by cached_type on first creation and never given
// up here. allocate uses them unchecked, so the make_ functions must have succeeded before an
// instance is made.
PyObject* g_run_type = nullptr;
PyObject* g_result_type = nullptr;

// Returns a new instance with its C++ pointer still null, or null with a Python error set. The
// caller must fill the pointer before handing the object to Python.
template <typename Object>
Object* allocate(PyObject* type) {
  // The slot is read through PyType_GetSlot because PyTypeObject is opaque under the limited API.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type),
                                                          Py_tp_alloc));
  // The 0 is the count of variable-length items; these objects have a fixed size. For a heap type
  // the default allocator also takes a reference to the type, which dealloc returns.
  return reinterpret_cast<Object*>(alloc(reinterpret_cast<PyTypeObject*>(type), 0));
}

// Member selects the owned pointer at compile time, so one template serves both structs with the
// right C++ destructor.
template <typename Object, auto Member>
void dealloc(PyObject* self) {
  // Read first, since self can no longer be touched once free_slot has run.
  PyTypeObject* type = Py_TYPE(self);
  delete (reinterpret_cast<Object*>(self)->*Member);
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  // Gives back the reference the instance held on its heap type. It comes last because it may
  // destroy the type.
  Py_DECREF(type);
}

// Installed as tp_new, so calling GepaRun() raises TypeError. Without it the types would inherit
// object's constructor and produce instances whose C++ pointer is null, which the methods
// dereference.
PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    PyRef name(PyType_GetName(type));
    if (!name) return nullptr;
    PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name.get());
    return nullptr;
  });
}

// ---- GepaRun ----

PyObject* run_from_toml(PyObject*, PyObject* args, PyObject* kwargs) {
  // As a static method it receives null in place of self, hence the unnamed first parameter.
  return guarded([&]() -> PyObject* {
    static const char* keywords[] = {"path", nullptr};
    PyObject* argument = nullptr;
    // The text after the colon is the function name Python puts in its argument errors. argument
    // is a borrowed reference, so it needs no release.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:from_toml", const_cast<char**>(keywords),
                                     &argument))
      return nullptr;
    // On failure path_argument has already set the TypeError or ValueError, so returning null is
    // enough. Converting before allocating means a bad path leaves no half-built object.
    const auto path = path_argument(argument, "from_toml", "path");
    if (!path) return nullptr;
    GepaRunObject* self = allocate<GepaRunObject>(g_run_type);
    if (!self) return nullptr;
    self->config_path = new std::string(*path);
    return reinterpret_cast<PyObject*>(self);
  });
}

// Takes the result by value and moves it to the heap, so the Python object becomes its sole owner.
// Needs the interpreter lock.
PyObject* wrap_result(GepaRunResult result) {
  GepaRunResultObject* self = allocate<GepaRunResultObject>(g_result_type);
  if (!self) return nullptr;
  self->result = new GepaRunResult(std::move(result));
  return reinterpret_cast<PyObject*>(self);
}

// Copies the path, runs the engine with the lock released, then takes the lock back and turns the
// outcome into a result object or an exception. An interrupt travels through the local flag, not
// through a pending Python exception.
PyObject* run_execute(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    // A private copy, so the engine does not read the Python object's memory while the lock is
    // released.
    const std::string path = *reinterpret_cast<GepaRunObject*>(self)->config_path;
    bool keyboard_interrupt = false;
    // Asked between engine steps from the engine's thread: take the lock just long enough
    // for the interpreter to run its signal handlers.
    auto interrupted = [&keyboard_interrupt]() {
      // Once set, the flag stays set: later questions get the same answer without taking the lock.
      if (keyboard_interrupt) return true;
      PyGILState_STATE state = PyGILState_Ensure();
      // Nonzero means a handler raised and its exception is now set. Python runs signal handlers
      // on the main thread only; on another thread this call does nothing and returns 0.
      if (PyErr_CheckSignals() != 0) {
        // With Python's default handler, Ctrl-C raises KeyboardInterrupt and the flag becomes
        // true. A custom handler that raises ValueError leaves it false: the traceback is printed
        // and the run goes on.
        keyboard_interrupt = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) != 0;
        if (!keyboard_interrupt) PyErr_Print();  // another handler failed; keep running
        // Leaves no exception pending while the engine continues; the interrupt is raised afresh
        // after the run has returned.
        PyErr_Clear();
      }
      PyGILState_Release(state);
      return keyboard_interrupt;
    };
    // Declared out here because Py_BEGIN_ALLOW_THREADS opens a block that Py_END_ALLOW_THREADS
    // closes; a variable declared between them would be gone afterwards.
    platform::Result<GepaRunResult> outcome;
    Py_BEGIN_ALLOW_THREADS
    outcome = execute_run_from_toml(path, interrupted);
    // The lock is held again from here on, as raising errors and building the result object
    // require.
    Py_END_ALLOW_THREADS
    if (keyboard_interrupt) {
      // Tested before the outcome, so an interrupted run raises KeyboardInterrupt whatever the
      // engine returned, even a finished result.
      PyErr_SetNone(PyExc_KeyboardInterrupt);
      return nullptr;
    }
    if (!outcome) return raise_optimizer_error(outcome.error());
    return wrap_result(std::move(*outcome));
  });
}

PyObject* run_config_path(PyObject* self, void*) {
  return guarded([&] { return text_to_py(*reinterpret_cast<GepaRunObject*>(self)->config_path); });
}

// The signature line followed by "--" and a blank line is the form CPython splits off as
// __text_signature__, which help() and inspect.signature show. Keep it in step with the keywords
// in run_from_toml.
constexpr const char* kFromTomlDoc =
    "from_toml(path)\n--\n\n"
    "A run of the run configuration (TOML) file at path.\n\n"
    "Nothing is read yet: the file is read, resolved and validated when the run is\n"
    "executed, so a missing or invalid file raises from execute(), not here.\n\n"
    "Args:\n"
    "    path: the configuration file (str or os.PathLike); relative paths inside it are\n"
    "        taken from its folder.\n\n"
    "Returns:\n"
    "    GepaRun: the run, ready to execute.\n\n"
    "Raises:\n"
    "    TypeError: path is not a str or path-like object.\n"
    "    ValueError: path holds a null character.\n";

// In the signature line, $self marks the bound argument, which inspect.signature leaves out for a
// method on an instance.
constexpr const char* kExecuteDoc =
    "execute($self)\n--\n\n"
    "Run the configured optimization to its end, or resume it, and return its result.\n\n"
    "Reads and validates the configuration, then runs the GEPA search: it evaluates the\n"
    "seed candidate on the task container, asks the proposer for new prompts, keeps a\n"
    "Pareto frontier of candidates, evaluates the best on the heldout tasks and writes\n"
    "the result files under run.output_dir/run.run_id. A run that stopped part way (an\n"
    "interrupt, a crash) resumes from its last committed step when executed again with the\n"
    "same run id; a finished run returns its stored result when its configuration is the\n"
    "one it ran with. The interpreter lock is released while the run works; Ctrl-C stops\n"
    "it between steps. Progress lines go to standard output when\n"
    "TAVRO_OPTIMIZERS_TERMINAL=1; without them, a warning about the run's budget is\n"
    "issued through Python's warnings (UserWarning) before the first rollout.\n\n"
    "Returns:\n"
    "    GepaRunResult: the best candidate, the result files, cost and usage.\n\n"
    "Raises:\n"
    "    OptimizerIoError: the configuration or a run file cannot be read or written.\n"
    "    OptimizerTomlDecodeError: the file is not valid TOML or a key has the wrong type\n"
    "        (the message shows the line and the keys expected).\n"
    "    ConfigError: a setting is invalid, another process writes the run directory, or\n"
    "        a finished run is executed with another configuration (the keys are named).\n"
    "    ContainerContractError: the task container failed or broke its contract.\n"
    "    OptimizerHttpError: an HTTP exchange failed, as with a task container that is\n"
    "        not listening.\n"
    "    ProposerError: the proposer (model or agent) failed, or its provider refused\n"
    "        the key (found before the first rollout).\n"
    "    BudgetExceededError, OptimizerDiskBudgetError: a limit was reached.\n"
    "    RunFailedError: the run ended as failed.\n"
    "    KeyboardInterrupt: interrupted; executing again resumes the run.\n"
    "    TavroOptimizerError: the base of every error above (and of the others).\n";

// The method descriptors keep pointers into this table, so it must live as long as the type.
// from_toml takes three arguments, unlike a plain PyCFunction; the cast through void (*)() avoids
// a mismatch warning, and METH_KEYWORDS makes Python call it with all three.
PyMethodDef run_methods[] = {
    {"from_toml", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run_from_toml)),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC, kFromTomlDoc},
    {"execute", run_execute, METH_NOARGS, kExecuteDoc},
    {nullptr, nullptr, 0, nullptr},
};

// The null setter makes the property read-only: assigning to it raises AttributeError.
PyGetSetDef run_getset[] = {
    {"config_path", run_config_path, nullptr, "The configuration file's path, as given.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- GepaRunResult ----

const GepaRunResult& result_of(PyObject* self) {
  // The reference is valid only while self is alive.
  return *reinterpret_cast<GepaRunResultObject*>(self)->result;
}

// Field is a template argument, so every property gets its own getter function and the closure
// pointer stays unused.
template <std::string GepaRunResult::*Field>
PyObject* path_property(PyObject* self, void*) {
  return guarded([&] { return text_to_py(result_of(self).*Field); });
}

// Builds new Python objects on each access, so changing a returned dict does not change the stored
// result.
template <platform::Json GepaRunResult::*Field>
PyObject* json_property(PyObject* self, void*) {
  return guarded([&] { return value_to_py(result_of(self).*Field); });
}

// Gathers the records into one JSON array first, so a single value_to_py call converts them; no
// references gives an empty list.
PyObject* result_artifact_refs(PyObject* self, void*) {
  return guarded([&] {
    platform::Json refs = platform::Json::array();
    for (const auto& ref : result_of(self).artifact_refs) refs.push_back(platform::record::to_json(ref));
    return value_to_py(refs);
  });
}

// The test is for presence, not for zero: a recorded cost of 0.0 returns 0.0, and only a missing
// one returns None.
PyObject* result_cost_usd(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    const auto& cost = result_of(self).cost_usd;
    if (!cost) Py_RETURN_NONE;
    return PyFloat_FromDouble(*cost);
  });
}

PyObject* result_to_dict(PyObject* self, PyObject*) {
  return guarded([&] { return value_to_py(result_of(self).to_json()); });
}

PyMethodDef result_methods[] = {
    {"to_dict", result_to_dict, METH_NOARGS,
     "to_dict($self)\n--\n\n"
     "The whole result as a dict, in its JSON form (what result_manifest.json records).\n\n"
     "Returns:\n"
     "    dict: every field of the result, including those without a property, such as\n"
     "    the improvement verdict and the selected, heldout-best and deployment candidates.\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Takes the property name and the field from one token: TAVRO_PATH(manifest_path, ...) yields the
// name "manifest_path" and a getter for GepaRunResult::manifest_path, so the two cannot drift
// apart.
#define TAVRO_PATH(name, doc) \
  { #name, path_property<&GepaRunResult::name>, nullptr, doc, nullptr }
PyGetSetDef result_getset[] = {
    {"best_candidate", json_property<&GepaRunResult::best_candidate>, nullptr,
     "The best candidate's record.", nullptr},
    TAVRO_PATH(manifest_path, "Path of the result manifest."),
    TAVRO_PATH(event_feed_path, "Path of the run's event feed."),
    TAVRO_PATH(normalized_event_feed_path, "Path of the normalised event feed."),
    TAVRO_PATH(cache_profile_path, "Path of the cache profile."),
    TAVRO_PATH(candidate_registry_path, "Path of the candidate registry."),
    TAVRO_PATH(frontier_path, "Path of the Pareto frontier file."),
    TAVRO_PATH(score_chart_path, "Path of the score chart."),
    TAVRO_PATH(storage_report_path, "Path of the storage report."),
    TAVRO_PATH(run_registry_path, "Path of the run registry."),
    TAVRO_PATH(workspace_db_path, "Path of the run's workspace database."),
    {"artifact_refs", result_artifact_refs, nullptr, "The run's artifact references, as dicts.",
     nullptr},
    {"cost_usd", result_cost_usd, nullptr, "The run's cost in US dollars, or None when unknown.",
     nullptr},
    {"usage", json_property<&GepaRunResult::usage>, nullptr, "The run's token usage.", nullptr},
    {"state_history", json_property<&GepaRunResult::state_history>, nullptr,
     "The run's state transitions, in order.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
#undef TAVRO_PATH

PyObject* make_type(const char* name, const char* doc, int basicsize, destructor destroy,
                    PyMethodDef* methods, PyGetSetDef* getset) {
  // The array may be local because PyType_FromSpec copies the slot values; the method and getset
  // tables they point to must be static. The zero entry ends the list.
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(doc)},
      {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
      {Py_tp_dealloc, reinterpret_cast<void*>(destroy)},
      {Py_tp_methods, methods},
      {Py_tp_getset, getset},
      {0, nullptr},
  };
  // Leaving out Py_TPFLAGS_BASETYPE forbids subclassing, and IMMUTABLETYPE forbids setting
  // attributes on the class. There is no garbage-collector flag, so no traverse slot is needed.
  PyType_Spec spec = {name, basicsize, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
  return PyType_FromSpec(&spec);
}

// Returns a new reference to the type in cell, creating it on the first call. After that call the
// type has one reference for the cell and one for the caller. A failed creation leaves the cell
// null, so a later call tries again.
PyObject* cached_type(PyObject*& cell, const char* name, const char* doc, int basicsize,
                      destructor destroy, PyMethodDef* methods, PyGetSetDef* getset) {
  if (!cell) {
    PyObject* type = make_type(name, doc, basicsize, destroy, methods, getset);
    if (!type) return nullptr;
    // Checked again because creating a type can let other Python code run, which may have filled
    // the cell; the newer type is then dropped so that all callers share one.
    if (!cell) cell = type; else Py_DECREF(type);
  }
  Py_INCREF(cell);
  return cell;
}

constexpr const char* kGepaRunDoc =
    "A GEPA prompt-optimization run of a run configuration file.\n\n"
    "Made by GepaRun.from_toml(path), never by calling the class; execute() runs it:\n\n"
    "    from tavro_optimizers import GepaRun\n\n"
    "    result = GepaRun.from_toml(\"run.toml\").execute()\n"
    "    print(result.best_candidate, result.manifest_path)\n\n"
    "The configuration's keys are described in docs/configuration.md. The run object is\n"
    "immutable; config_path is the path as given.";

constexpr const char* kGepaRunResultDoc =
    "The result of a finished GEPA run: its best candidate, result files, cost and usage.\n\n"
    "Returned by GepaRun.execute(); immutable. The path properties name files under the\n"
    "run directory (run.output_dir/run.run_id); to_dict() gives the whole result.";

}  // namespace

// PyType_FromSpec splits the name at its last dot: __module__ becomes tavro_optimizers and
// __name__ becomes GepaRun. The basic size must be that of the struct that allocate and dealloc
// are instantiated with.
PyObject* make_gepa_run_type() {
  return cached_type(g_run_type, "tavro_optimizers.GepaRun",
                     kGepaRunDoc,
                     sizeof(GepaRunObject), dealloc<GepaRunObject, &GepaRunObject::config_path>,
                     run_methods, run_getset);
}

// Must have run before execute() can return a result, since wrap_result allocates from
// g_result_type.
PyObject* make_gepa_run_result_type() {
  return cached_type(g_result_type, "tavro_optimizers.GepaRunResult",
                     kGepaRunResultDoc,
                     sizeof(GepaRunResultObject),
                     dealloc<GepaRunResultObject, &GepaRunResultObject::result>, result_methods,
                     result_getset);
}

}  // namespace tavro_py
