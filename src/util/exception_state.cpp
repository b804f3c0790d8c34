// The C++ runtime's per-thread exception record, kept in static thread-local storage.
//
// Linked into the Python extension only, together with a static copy of the C++ runtime
// (-static-libstdc++), in place of the runtime's own definition.
//
// Why: the runtime keeps each thread's record of thrown and caught exceptions in thread-local
// storage. In a shared library loaded with dlopen, as every Python extension is, that storage is
// "dynamic": the C library allocates it on the thread's first throw or catch, and when that
// allocation fails it prints "cannot allocate memory for thread-local data: ABORT" and ends the
// process. A helper thread that throws std::bad_alloc because memory ran out is exactly the
// thread whose first throw meets no memory. Checking for memory before the first throw can only
// make this unlikely (another thread may take the memory in between), and avoiding every throw
// in code a helper runs cannot be checked by the compiler.
//
// Storage of the initial-exec model is "static" instead: the loader reserves it once, from the
// room it keeps for such libraries, when the module is imported (an import finding no room fails
// with ImportError, which is clean), and every thread made afterwards gets it as part of its
// stack, made by pthread_create, whose failure is reported (the pass then leaves that helper's
// parts to the others). No step after the thread is made can then run out of memory for it.
//
// The record's layout and the two functions are fixed by the Itanium C++ ABI, which GCC and Clang
// follow on Linux; the static runtime then takes these definitions and not its own (a second
// definition would fail the link). The module's tests check the built module holds no dynamic
// thread-local storage at all.
//
// Declared here rather than taken from <cxxabi.h>, which gives them default visibility: defined
// hidden (as the module compiles everything), they stay the module's own.
namespace __cxxabiv1 {

struct __cxa_eh_globals {
    void* caughtExceptions;
    unsigned int uncaughtExceptions;
#ifdef __ARM_EABI_UNWINDER__
    void* propagatingExceptions;
#endif
};

namespace {

__thread __cxa_eh_globals exception_state __attribute__((tls_model("initial-exec")));

}  // namespace

extern "C" __cxa_eh_globals* __cxa_get_globals() noexcept;
extern "C" __cxa_eh_globals* __cxa_get_globals_fast() noexcept;

extern "C" __cxa_eh_globals* __cxa_get_globals() noexcept {
    return &exception_state;
}

extern "C" __cxa_eh_globals* __cxa_get_globals_fast() noexcept {
    return &exception_state;
}

}  // namespace __cxxabiv1
