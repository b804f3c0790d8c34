// Stopping long work early when the user asks for it (Ctrl-C in Python).
//
// The core knows nothing of signals or of Python: the bindings install one check that says
// whether the work of the calling thread should stop. Long loops ask through a StopPoll
// between their steps, and a poll asks the check only once its loop has run for kPollEvery
// (and from then on every kPollEvery, or more rarely when asking itself took long), so short
// calls never ask and long ones pay next to nothing. The thread that started the work is the
// only one that asks: a pass split over threads (util/parallel) carries a flag that its calling
// thread raises when told to stop, and its helpers read that flag between their parts and
// between the steps of their loops, so that they stop with it and the pass ends soon with an
// interrupted error, which the caller's failure paths undo like any other.
#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace vexlo {

// Whether the work of the calling thread should stop. It may take a moment (the bindings take
// the interpreter's lock), so it is asked rarely, and only by threads that are no helpers.
using StopCheck = bool (*)() noexcept;

// Installs the check every later poll asks (none: work never stops early).
void set_stop_check(StopCheck check) noexcept;

// How long a loop runs before its poll first asks the check, and at least how long between two
// asks.
inline constexpr std::chrono::milliseconds kPollEvery{20};

namespace detail {

// The stop flag of one pass, and of the pass whose part started it (none for an outermost pass):
// a pass stops when it or any pass around it was told to.
struct PassStop {
    std::atomic<bool> requested{false};
    PassStop* outer = nullptr;

    bool stopped() const noexcept {
        for (const PassStop* p = this; p != nullptr; p = p->outer) {
            if (p->requested.load(std::memory_order_relaxed)) return true;
        }
        return false;
    }
    // Tells this pass and every pass around it to stop.
    void request() noexcept {
        for (PassStop* p = this; p != nullptr; p = p->outer)
            p->requested.store(true, std::memory_order_relaxed);
    }
};

// A thread's place in the pass it works for: the pass, and whether this thread may ask the
// check (the thread that started the work does; helpers do not, and neither does a pass that a
// helper starts inside its part).
struct PassSeat {
    PassStop* pass = nullptr;
    bool asks = false;
};

// The calling thread's seat, none outside every pass.
PassSeat* current_seat() noexcept;

// Sets the calling thread's seat; false, leaving it as it was, when the system cannot store it.
bool set_current_seat(PassSeat* seat) noexcept;

// Monotonic nanoseconds at the grain of the system tick (a few milliseconds): a read costs a
// few nanoseconds, against some 20 for the precise clock, which polls made once per small tile
// would feel.
inline std::int64_t coarse_now() noexcept {
    timespec ts{};
#ifdef CLOCK_MONOTONIC_COARSE
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
#else
    clock_gettime(CLOCK_MONOTONIC, &ts);
#endif
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace detail

// The polling of one loop of long work, made where the loop starts and asked between its steps.
class StopPoll {
  public:
    StopPoll() noexcept;

    // Whether the work should stop: its pass was told to, or (on the thread that started the
    // work, once it is time to ask) the check says so. Once true, always true.
    bool operator()() noexcept {
        if (stopped_) return true;
        if (pass_ != nullptr && pass_->stopped()) return stopped_ = true;
        if (!asks_ || detail::coarse_now() < due_) return false;
        return ask();
    }
    // The same, asking the check now however recently it was asked: for the last moment at
    // which work can still be undone, where a stop the interval hid would surface only after
    // the work is done.
    bool now() noexcept {
        if (stopped_) return true;
        if (pass_ != nullptr && pass_->stopped()) return stopped_ = true;
        return asks_ && ask();
    }

  private:
    bool ask() noexcept;

    detail::PassStop* pass_ = nullptr;
    bool asks_ = false;
    bool stopped_ = false;
    std::int64_t due_ = 0;  // coarse_now() from which the check is asked
};

// The work a codec does on one tile between two asks of its WorkPoll: the pixels (or
// coefficients, or values) of a stretch. A tile of one stretch never asks, and one huge tile
// stops as soon as many small ones would.
inline constexpr std::uint64_t kPollStretch = std::uint64_t{1} << 18;

// A StopPoll for work counted in units (a codec's pixels): it is made, and asked, only once
// `every` units are done since it last asked, so that a short run of work (a small tile) never
// polls, and a long one asks at most once every `every` units.
class WorkPoll {
  public:
    explicit WorkPoll(std::uint64_t every) noexcept : every_(every) {}

    // Counts `units` more done; whether the work should stop.
    bool operator()(std::uint64_t units) noexcept {
        done_ += units;
        if (done_ < every_) return false;
        done_ = 0;
        return ask();
    }
    // Whether the work should stop, asked now whatever the count (which it leaves as it is):
    // for work that also measures its progress in a second unit, counted by the caller, so that
    // both measures share one poll and its interval.
    bool ask() noexcept {
        if (!poll_) poll_.emplace();
        return (*poll_)();
    }

  private:
    std::uint64_t every_;
    std::uint64_t done_ = 0;
    std::optional<StopPoll> poll_;
};

}  // namespace vexlo
