// How Ctrl-C reaches long work in the core: the stop check the core asks between the steps of
// its loops (util/interrupt), and the exception a signal handler raised there, raised once the
// work has unwound with its interrupted error; and the same check asked by the bindings' own
// loops that make Python objects, one per row or element.
#pragma once

#include <algorithm>
#include <cstdint>

#include "error.hpp"
#include "python/errors.hpp"
#include "util/interrupt.hpp"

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

// How many Python objects a loop that holds the interpreter's lock makes between two looks at
// the clock (ObjectPoll).
inline constexpr std::uint64_t kObjectsPerPoll = 256;

// The stop check asked between the Python objects a loop makes, one per row or element of a
// table, as the core's loops ask between their steps: such a loop holds the interpreter's lock
// all along, so no signal handler would run before it ends. The objects are counted a run at a
// time and the clock read once per kObjectsPerPoll of them; the check itself is asked at most
// every kPollEvery.
class ObjectPoll {
  public:
    // Counts `made` more objects, about to be made; once the work should stop, raises what the
    // signal handler raised (nb::python_error), so that the caller's partial objects go as it
    // unwinds.
    void operator()(std::uint64_t made) {
        if (poll_(made)) to_fits_error(Error::interrupted());
    }

  private:
    WorkPoll poll_{kObjectsPerPoll};
};

// Calls `make(i)` for each i in [0, n), each call making one Python object, and asks whether to
// stop before each run of kObjectsPerPoll calls: the loop that makes the objects stays as tight
// as it was without asking.
template <class F>
void make_each(std::uint64_t n, F&& make) {
    ObjectPoll poll;
    for (std::uint64_t i = 0; i < n;) {
        const std::uint64_t end = i + std::min(kObjectsPerPoll, n - i);
        poll(end - i);
        for (; i < end; ++i)
            make(i);
    }
}

}  // namespace vexlo::py
