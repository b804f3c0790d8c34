// A stop check for tests (util/interrupt): it says "stop" from its n-th ask on, and records how
// often it was asked and whether any thread but the one that installed it asked; and a way to run
// work as the later steps of a call told to stop.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "error.hpp"
#include "util/interrupt.hpp"
#include "util/parallel.hpp"

namespace vexlo {

// A sleep after which a poll made before it is due to ask, whatever the tick of the coarse clock
// it reads (up to 10 ms on some kernels).
inline constexpr auto kPollDue = kPollEvery + std::chrono::milliseconds(30);

class StopAfterAsks {
  public:
    // Installed for the object's life; `asks` 0 never says stop.
    explicit StopAfterAsks(int asks) {
        stop_at().store(asks);
        asked().store(0);
        off_caller().store(false);
        caller() = pthread_self();
        set_stop_check(&check);
    }
    ~StopAfterAsks() { set_stop_check(nullptr); }
    StopAfterAsks(const StopAfterAsks&) = delete;
    StopAfterAsks& operator=(const StopAfterAsks&) = delete;

    int asks() const { return asked().load(); }
    bool asked_off_caller() const { return off_caller().load(); }

  private:
    static bool check() noexcept {
        if (pthread_equal(pthread_self(), caller()) == 0) off_caller().store(true);
        const int n = asked().fetch_add(1) + 1;
        return stop_at().load() != 0 && n >= stop_at().load();
    }
    static std::atomic<int>& stop_at() {
        static std::atomic<int> v{0};
        return v;
    }
    static std::atomic<int>& asked() {
        static std::atomic<int> v{0};
        return v;
    }
    static std::atomic<bool>& off_caller() {
        static std::atomic<bool> v{false};
        return v;
    }
    static pthread_t& caller() {
        static pthread_t v{};
        return v;
    }
};

// Runs `work` on the calling thread inside a pass already told to stop, as the later steps of a
// long call are once the check has said so: every poll there says stop at once, without waiting
// for its interval. Returns what `work` returned.
template <class Work>
auto inside_stopped_pass(Work&& work) {
    const StopAfterAsks check(1);
    std::optional<std::invoke_result_t<Work&>> out;
    static_cast<void>(run_parts(1, [&](std::size_t) -> Result<void> {
        StopPoll stop;
        // The poll reads a coarse clock (a tick of up to 10 ms), so one sleep of kPollEvery
        // may end before the poll finds it due: wait until it asks, within a bound.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!stop() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (stop()) out.emplace(work());
        return {};
    }));
    return std::move(out).value();
}

}  // namespace vexlo
