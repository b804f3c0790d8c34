// How failures leave the Python layer: library errors as vexlo.FitsError, the layer's own
// failures as built-in exceptions, and internal failures as a panic exception that ordinary
// `except Exception` handlers do not swallow.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cxxabi.h>

#include <exception>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "error.hpp"

namespace vexlo::py {

namespace nb = nanobind;

// The class vexlo.FitsError (base OSError), created on first call and kept for the process.
nb::handle fits_error_type();

// The class raised for internal failures: derived directly from BaseException, created on
// first call and kept for the process. Not a module attribute.
nb::handle panic_exception_type();

// Sets vexlo.FitsError with the error's display text as its single argument (no cause) and
// throws nb::python_error; an error of memory running out sets MemoryError with that text, and
// one of work stopped at the user's request the exception the signal handler raised (Ctrl-C's
// KeyboardInterrupt, see python/interrupt). Every binding that receives an Error raises it
// through here.
[[noreturn]] void to_fits_error(const Error& error);

// The value of a library result, or its error raised as vexlo.FitsError.
template <class T>
T unwrap(Result<T>&& result) {
    if (!result) to_fits_error(result.error());
    return std::move(*result);
}

inline void unwrap(Result<void>&& result) {
    if (!result) to_fits_error(result.error());
}

// A failure of the Python layer itself, raised as a built-in exception `type` (TypeError,
// ValueError, KeyError, ...) whose single argument is `message`. The exception object is made
// only when the failure reaches the interpreter.
struct BuiltinError : std::exception {
    PyObject* type;  // a built-in exception class (immortal for the process)
    std::string message;

    BuiltinError(PyObject* type, std::string message) : type(type), message(std::move(message)) {}
    const char* what() const noexcept override { return message.c_str(); }
};

[[noreturn]] inline void raise(PyObject* type, std::string message) {
    throw BuiltinError(type, std::move(message));
}

// An internal failure: a violated invariant of the module's own code.
struct Panic : std::exception {
    std::string message;
    std::source_location where;

    Panic(std::string message, std::source_location where)
        : message(std::move(message)), where(where) {}
    const char* what() const noexcept override { return message.c_str(); }
};

[[noreturn]] inline void panic(std::string message,
                               std::source_location where = std::source_location::current()) {
    throw Panic(std::move(message), where);
}

// Panics with `message` unless `condition` holds.
inline void ensure(bool condition, std::string_view message,
                   std::source_location where = std::source_location::current()) {
    if (!condition) panic(std::string(message), where);
}

// A new reference from the C API or NumPy, owned. A null is raised as the error its maker set,
// or as MemoryError when it set none: CPython and NumPy leave some failed allocations without
// an error, and a null with nothing set would reach the interpreter as SystemError ("error
// return without exception set").
nb::object owned(PyObject* obj);

// What a C entry point (a method, a slot) hands back to the interpreter: `result`, with
// MemoryError set for a null that comes with no error, as owned() does.
PyObject* to_interpreter(PyObject* result) noexcept;

// Call inside a catch block, never for a thread's forced unwind (abi::__forced_unwind: handlers
// let it pass before they call this): turns the exception being handled into the pending Python
// error. nb::python_error is restored as it is; BuiltinError and nanobind's builtin
// exceptions become their Python classes; std::bad_alloc becomes MemoryError; a Panic, and any
// other C++ exception, is reported on standard error with its source location and becomes the
// panic exception carrying the message.
void set_error_from_current_exception() noexcept;

// Whether a Python failure is an ordinary one that code trying something ("is this an index?",
// "can NumPy reshape it?") may take as the answer no: an Exception other than MemoryError.
// KeyboardInterrupt, SystemExit, the panic exception and MemoryError always reach the caller.
bool is_ordinary(nb::python_error& e);

// Whether the pending Python error is ordinary, as is_ordinary says.
bool pending_error_is_ordinary();

// Clears the pending Python error when it is ordinary; raises it (nb::python_error) otherwise.
void drop_ordinary_error();

// Whether the C++ exception being handled (call inside a catch block, never for a forced
// unwind) is an ordinary failure as is_ordinary says: a Python exception that is, or a
// TypeError, ValueError, ... of this layer's own (BuiltinError, nanobind's builtin exceptions).
// Running out of memory, a panic and anything else are not.
bool current_exception_is_ordinary() noexcept;

// A trial: runs `body`, which asks something of the caller's objects, and answers whether it
// completed (for a body with a value, that value, or none). An ordinary failure means "no";
// KeyboardInterrupt, SystemExit, MemoryError and every other failure leave as themselves.
template <class F>
auto trial(F&& body) {
    using T = std::invoke_result_t<F&>;
    using Answer = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;
    try {
        if constexpr (std::is_void_v<T>) {
            body();
            return true;
        } else {
            return Answer(body());
        }
    } catch (abi::__forced_unwind&) {
        throw;  // a thread ended at interpreter exit unwinds to its end
    } catch (...) {
        if (!current_exception_is_ordinary()) throw;
    }
    return Answer();
}

// The entry-point guard. Runs `body`; any failure leaves as nb::python_error holding the
// Python exception described above. Bound functions and methods get the same treatment from
// the translator that `install_error_translator` registers, so they need the guard only
// around code that runs outside nanobind's dispatch (module initialisation, raw slots).
template <class F>
decltype(auto) guard(F&& body) {
    try {
        return std::forward<F>(body)();
    } catch (nb::python_error&) {
        throw;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        set_error_from_current_exception();
    }
    throw nb::python_error();
}

// For raw C entry points: runs `body`, returns false with the Python error set on failure.
// The one thing it lets pass is the forced unwind that ends a daemon thread which asks for the
// interpreter lock while the interpreter exits: caught and not thrown again, it aborts the
// process.
template <class F>
bool guard_c(F&& body) {
    try {
        std::forward<F>(body)();
        return true;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        set_error_from_current_exception();
        return false;
    }
}

// Takes the interpreter lock back for `state`, as PyEval_RestoreThread does. A daemon thread that
// asks for it once the interpreter has begun to exit is ended there by a forced unwind, whose
// destructors would drop the Python references of the frames above without the lock (a crash
// on Python 3.12 and later). So the unwind stops here and the thread sleeps until the process
// ends, as Python 3.14 itself leaves such threads; whatever its frames hold stays held.
void retake_gil(PyThreadState* state) noexcept;

// Where a daemon thread ended by the exiting interpreter stops: it sleeps until the process
// ends, its signals blocked so that they reach the threads still at work. Leaving the forced
// unwind's handler without rethrowing would abort the process, and rethrowing would run the
// destructors above without the interpreter lock.
[[noreturn]] void sleep_until_exit() noexcept;

// The result of `call`, a C API call that may run Python code: an import, NumPy's functions
// written in Python, a warning shown. A daemon thread can be inside such code when the
// interpreter exits, and the forced unwind that then ends it stops here, as in retake_gil, so
// that no frame above drops its references without the lock. `call` owns nothing by a
// destructor: the unwind would run it unlocked on its way here.
template <class F>
decltype(auto) parking_at_exit(F&& call) {
    try {
        return call();
    } catch (...) {
        // Only the forced unwind can come out of a C API call. Caught by its type, its null
        // object would be bound to a reference.
        sleep_until_exit();
    }
}

// `callable(*args, **kwargs)` and `import name`, each through parking_at_exit. A failed call
// raises its Python error.
nb::object call_parking_at_exit(nb::handle callable, nb::handle args,
                                nb::handle kwargs = nb::handle());
nb::object import_parking_at_exit(const char* name);

// The interpreter lock released for the object's life, as nb::gil_scoped_release does, but
// taken back through retake_gil.
class GilReleased {
  public:
    GilReleased() : state_(PyEval_SaveThread()) {}
    ~GilReleased() { retake_gil(state_); }
    GilReleased(const GilReleased&) = delete;
    GilReleased& operator=(const GilReleased&) = delete;

  private:
    PyThreadState* state_;
};

// Registers the nanobind exception translator for BuiltinError, Panic and stray C++
// exceptions. Idempotent; called once during module initialisation.
void install_error_translator();

}  // namespace vexlo::py
