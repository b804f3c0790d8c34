// How Ctrl-C reaches long work in the core: the stop check the core asks between the steps of
// its loops (util/interrupt), and the exception a signal handler raised there, raised once the
// work has unwound with its interrupted error.
#pragma once

namespace vexlo::py {

// Installs the check the core asks. On the interpreter's main thread, the only one its signal
// handlers run on, it takes the interpreter's lock for a moment (long work runs without it) and
// runs the handlers of the signals that arrived; when one raises (KeyboardInterrupt for
// Ctrl-C), the exception is kept and the work told to stop. On other threads it answers at once
// and takes no lock. Idempotent; called when a module is initialised.
void install_interrupt_check();

// Whether an exception a handler raised is kept, not raised yet.
bool interrupt_kept();

// Sets the kept exception as the pending Python error (KeyboardInterrupt when none is kept, for
// an interrupted error with nothing kept), and keeps nothing more. Needs the interpreter's lock.
void restore_interrupt();

}  // namespace vexlo::py
