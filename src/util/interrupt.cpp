#include "util/interrupt.hpp"

#include <pthread.h>

#include <algorithm>
#include <optional>

namespace vexlo {

namespace {

std::atomic<StopCheck> installed{nullptr};

constexpr std::int64_t kPollEveryNs =
    std::chrono::duration_cast<std::chrono::nanoseconds>(kPollEvery).count();
// Asking may wait for the interpreter's lock while another thread runs Python code; the next
// ask then waits this many times as long as the last took, so asking never takes more than a
// small share of the work's time.
constexpr std::int64_t kAskShare = 20;

// A POSIX key, not a thread_local: in a module loaded with dlopen a thread_local's storage is
// allocated on each thread's first touch, and when that allocation fails the C library ends the
// process. Setting a key's value reports such a failure instead.
const std::optional<pthread_key_t>& seat_key() {
    static const std::optional<pthread_key_t> key = []() -> std::optional<pthread_key_t> {
        pthread_key_t k;
        if (pthread_key_create(&k, nullptr) != 0) return std::nullopt;
        return k;
    }();
    return key;
}

}  // namespace

void set_stop_check(StopCheck check) noexcept {
    installed.store(check, std::memory_order_release);
}

namespace detail {

PassSeat* current_seat() noexcept {
    const std::optional<pthread_key_t>& key = seat_key();
    return key ? static_cast<PassSeat*>(pthread_getspecific(*key)) : nullptr;
}

bool set_current_seat(PassSeat* seat) noexcept {
    const std::optional<pthread_key_t>& key = seat_key();
    return key && pthread_setspecific(*key, seat) == 0;
}

}  // namespace detail

StopPoll::StopPoll() noexcept {
    const detail::PassSeat* seat = detail::current_seat();
    pass_ = seat != nullptr ? seat->pass : nullptr;
    asks_ = seat == nullptr || seat->asks;
    if (asks_) due_ = detail::coarse_now() + kPollEveryNs;
}

bool StopPoll::ask() noexcept {
    const StopCheck check = installed.load(std::memory_order_acquire);
    if (check == nullptr) {
        // Nothing to ask, now or later.
        asks_ = false;
        return false;
    }
    const std::int64_t before = detail::coarse_now();
    const bool stop = check();
    const std::int64_t after = detail::coarse_now();
    due_ = after + std::max(kPollEveryNs, kAskShare * (after - before));
    if (!stop) return false;
    stopped_ = true;
    if (pass_ != nullptr) pass_->request();
    return true;
}

}  // namespace vexlo
