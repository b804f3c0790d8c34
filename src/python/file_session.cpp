/*
 * Gives the update sessions hooks that release the interpreter lock around each blocking wait and
 * panic on misuse, and waits for a path's writer turn without that lock.
 */
#include "python/file_session.hpp"

#include <nanobind/nanobind.h>

#include "python/errors.hpp"
#include "python/method.hpp"

namespace vexlo::py {

namespace nb = nanobind;

void install_session_hooks() {
    SessionHooks hooks;
    hooks.around_wait = [](void* ctx, void (*block)(void*)) {
        // The lock is taken back when this guard leaves scope, so the session's code after the
        // wait runs with it held again.
        const GilReleased release;
        block(ctx);
    };
    hooks.misuse = [](const char* what) { panic(what); };
    set_session_hooks(hooks);
}

WriterTurn writer_turn_at(const std::string& path) {
    return unwrap(without_gil([&] { return wait_for_turn_at(path); }));
}

}  // namespace vexlo::py
