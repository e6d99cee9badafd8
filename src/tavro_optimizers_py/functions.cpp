// The module functions. None releases the interpreter lock; engine errors are raised through
// the exception classes.
#include "py_support.hpp"
#include "tavro_gepa/proposer_workspace/best_practices.hpp"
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
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* module_functions() { return functions; }

}  // namespace tavro_py
