#include "python/interrupt.hpp"

#include <Python.h>

#include <atomic>

#include "python/errors.hpp"
#include "util/interrupt.hpp"

namespace vexlo::py {

namespace {

// The thread the interpreter runs signal handlers on.
std::atomic<unsigned long> main_thread{0};

// The exception a handler raised during long work, kept under the interpreter's lock from the
// check that ran the handler until the work has unwound and its error is raised. Kept out of the
// thread's error state meanwhile: code between the two may call the interpreter, which expects
// no error pending.
#if PY_VERSION_HEX >= 0x030C0000
PyObject* kept = nullptr;
#else
PyObject* kept_type = nullptr;
PyObject* kept_value = nullptr;
PyObject* kept_traceback = nullptr;
#endif
// Whether one is kept, read without the lock.
std::atomic<bool> has_kept{false};

void keep_raised() {
#if PY_VERSION_HEX >= 0x030C0000
    Py_XDECREF(kept);
    kept = PyErr_GetRaisedException();
#else
    Py_XDECREF(kept_type);
    Py_XDECREF(kept_value);
    Py_XDECREF(kept_traceback);
    PyErr_Fetch(&kept_type, &kept_value, &kept_traceback);
#endif
    has_kept.store(true, std::memory_order_relaxed);
}

// The check the core asks (util/interrupt). Once an exception is kept the answer stays "stop"
// until it is raised, so work that went on after one stop (a pass whose failure was not
// waited for) stops at its next poll too.
bool stop_requested() noexcept {
    if (PyThread_get_thread_ident() != main_thread.load(std::memory_order_relaxed)) return false;
    if (has_kept.load(std::memory_order_relaxed)) return true;
    if (Py_IsInitialized() == 0) return false;
    const PyGILState_STATE gil = PyGILState_Ensure();
    bool stop = false;
    // An error already pending belongs to the code that set it; the handlers wait.
    if (PyErr_Occurred() == nullptr && PyErr_CheckSignals() != 0) {
        keep_raised();
        stop = true;
    }
    PyGILState_Release(gil);
    return stop;
}

// The interpreter's main thread: the one that made the threading module's main thread object,
// or, before anything imported threading (so no thread was started through it), this one.
unsigned long find_main_thread() {
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* threading = modules != nullptr ? PyDict_GetItemString(modules, "threading") : nullptr;
    if (threading != nullptr) {
        PyObject* main = PyObject_CallMethod(threading, "main_thread", nullptr);
        PyObject* ident = main != nullptr ? PyObject_GetAttrString(main, "ident") : nullptr;
        const unsigned long id = ident != nullptr ? PyLong_AsUnsignedLong(ident) : 0;
        Py_XDECREF(ident);
        Py_XDECREF(main);
        if (id != 0 && PyErr_Occurred() == nullptr) return id;
        // A threading module that cannot answer leaves this thread; a stop during the
        // import is raised.
        drop_ordinary_error();
    }
    return PyThread_get_thread_ident();
}

}  // namespace

void install_interrupt_check() {
    main_thread.store(find_main_thread(), std::memory_order_relaxed);
    set_stop_check(&stop_requested);
}

bool interrupt_kept() {
    return has_kept.load(std::memory_order_relaxed);
}

void restore_interrupt() {
#if PY_VERSION_HEX >= 0x030C0000
    if (kept != nullptr) {
        PyErr_SetRaisedException(kept);
        kept = nullptr;
    } else {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
#else
    if (kept_type != nullptr) {
        PyErr_Restore(kept_type, kept_value, kept_traceback);
        kept_type = kept_value = kept_traceback = nullptr;
    } else {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
#endif
    has_kept.store(false, std::memory_order_relaxed);
}

}  // namespace vexlo::py
