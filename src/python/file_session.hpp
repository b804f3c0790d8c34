// The bindings' side of a file object's update session (hdu/update_session.hpp, where the lock
// order is): the hooks that make every wait let go of the interpreter lock, the leaf locks of
// the Python layer taken the same way, and the writer turn of a path.
#pragma once

#include <string>

#include "hdu/update_session.hpp"
#include "io/writer_turn.hpp"

namespace vexlo::py {

// Hands the sessions their hooks: a wait releases the interpreter lock (the caller holds it
// unless it says Wait::Plain), and a misused guard panics (an internal error). Called once when
// the module is initialized.
void install_session_hooks();

// Locks `mutex`, one of the session's locks or a leaf lock of the Python layer. The holder may
// need the interpreter lock to finish, so a thread that holds it (Wait::Handed) releases it
// while waiting on contention. Code holding a leaf lock may create Python objects but must not
// run Python code that could reach the same lock.
template <class Mutex>
std::unique_lock<Mutex> lock_mutex(Mutex& mutex,
                                   UpdateSession::Wait wait = UpdateSession::Wait::Handed) {
    return UpdateSession::lock(mutex, wait);
}

// The writer turn of the file at `path`, waited for without the interpreter lock, as opening
// a file for update and the path-level edits take it (vexlo.FitsError when the path cannot be
// resolved).
WriterTurn writer_turn_at(const std::string& path);

}  // namespace vexlo::py
