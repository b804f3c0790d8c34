// A stop check for tests (util/interrupt): it says "stop" from its n-th ask on, and records how
// often it was asked and whether any thread but the one that installed it asked.
#pragma once

#include <pthread.h>

#include <atomic>

#include "util/interrupt.hpp"

namespace vexlo {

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

}  // namespace vexlo
