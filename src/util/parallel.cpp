#include "util/parallel.hpp"

#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace vexlo {

namespace {

constexpr std::size_t kNoOverride = SIZE_MAX;

std::atomic<std::size_t> forced_parts{0};
std::atomic<std::size_t> forced_budget{kNoOverride};
// Helper starts left before each fails, or kNoOverride.
std::atomic<std::size_t> starts_left{kNoOverride};
// Calling threads in passes and helper threads, together held within thread_budget().
std::atomic<std::size_t> threads_alive{0};

// The text of a small file, or none when it cannot be read.
std::optional<std::string> small_file(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr) return std::nullopt;
    std::string text(4096, '\0');
    const std::size_t n = std::fread(text.data(), 1, text.size(), f);
    std::fclose(f);
    text.resize(n);
    return text;
}

// The unsigned decimal number that is all of `token`, or none.
std::optional<std::uint64_t> whole_number(std::string_view token) {
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
    if (token.empty() || ec != std::errc() || end != token.data() + token.size()) {
        return std::nullopt;
    }
    return v;
}

// The next blank-separated word of `text`, taken off its front.
std::string_view next_word(std::string_view& text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::size_t at = 0;
    while (at < text.size() && blank(text[at]))
        ++at;
    std::size_t end = at;
    while (end < text.size() && !blank(text[end]))
        ++end;
    const std::string_view word = text.substr(at, end - at);
    text.remove_prefix(end);
    return word;
}

// The lowest quota of the process's cgroup v2 group and its ancestors, as cores. The group
// is the "0::" line of /proc/self/cgroup; a process in a cgroup namespace sees "/" there and
// its own limits at the mount's root.
std::optional<std::size_t> cgroup_cores() {
    std::string group = "/";
    if (const std::optional<std::string> lines = small_file("/proc/self/cgroup")) {
        std::string_view rest = *lines;
        while (!rest.empty()) {
            const std::size_t eol = std::min(rest.find('\n'), rest.size());
            const std::string_view line = rest.substr(0, eol);
            if (line.starts_with("0::")) group = std::string(line.substr(3));
            rest.remove_prefix(std::min(eol + 1, rest.size()));
        }
    }
    std::optional<std::size_t> lowest;
    for (std::string dir = "/sys/fs/cgroup" + group;;) {
        while (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        if (const std::optional<std::string> text = small_file(dir + "/cpu.max")) {
            if (const std::optional<std::size_t> cores = cpu_max_cores(*text)) {
                lowest = std::min(lowest.value_or(SIZE_MAX), *cores);
            }
        }
        if (dir.size() <= std::string_view("/sys/fs/cgroup").size()) break;
        dir.erase(dir.rfind('/'));
    }
    return lowest;
}

std::size_t affinity_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    return static_cast<std::size_t>(std::max(1u, std::thread::hardware_concurrency()));
}

std::size_t thread_budget() {
    const std::size_t forced = forced_budget.load(std::memory_order_relaxed);
    return forced != kNoOverride ? forced + 1 : usable_cores();
}

// pthread_create, or the refusal a test asked for, as the system gives it.
int create_thread(pthread_t& id, const pthread_attr_t& attr, void* (*fn)(void*), void* arg) {
    std::size_t left = starts_left.load(std::memory_order_relaxed);
    while (left != kNoOverride) {
        if (left == 0) return EAGAIN;
        if (starts_left.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) break;
    }
    return pthread_create(&id, &attr, fn, arg);
}

}  // namespace

std::optional<std::size_t> cpu_max_cores(std::string_view text) {
    const std::string_view quota_word = next_word(text);
    const std::string_view period_word = next_word(text);
    if (!next_word(text).empty() || quota_word == "max") return std::nullopt;
    const std::optional<std::uint64_t> quota = whole_number(quota_word);
    const std::optional<std::uint64_t> period = whole_number(period_word);
    if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
    const std::uint64_t cores = *quota / *period + (*quota % *period != 0 ? 1 : 0);
    return static_cast<std::size_t>(std::min<std::uint64_t>(cores, SIZE_MAX));
}

std::size_t cores_within_quota(std::size_t affinity, std::optional<std::size_t> quota) {
    return std::min(affinity, quota.value_or(affinity));
}

std::size_t usable_cores() {
    static const std::size_t cores = [] {
        const std::size_t affinity = affinity_cores();
        try {
            return cores_within_quota(affinity, cgroup_cores());
        } catch (const std::bad_alloc&) {
            return affinity;
        }
    }();
    return cores;
}

std::size_t parts_for(std::size_t items, std::size_t min_per_part) {
    if (const std::size_t forced = forced_parts.load(std::memory_order_relaxed)) return forced;
    return std::max<std::size_t>(1, std::min({usable_cores(), kMaxThreads, items / min_per_part}));
}

void force_parts_for_tests(std::size_t parts) {
    forced_parts.store(parts, std::memory_order_relaxed);
}

void force_helper_budget_for_tests(std::optional<std::size_t> helpers) {
    forced_budget.store(helpers.value_or(kNoOverride), std::memory_order_relaxed);
}

void fail_helper_starts_for_tests(std::optional<std::size_t> starts) {
    starts_left.store(starts.value_or(kNoOverride), std::memory_order_relaxed);
}

std::size_t pass_threads_alive() {
    return threads_alive.load(std::memory_order_relaxed);
}

namespace detail {

// A caller is never refused its slot: past the budget it runs its pass alone, taking no
// helper. Whether a thread already holds a slot (a caller inside a pass, or a helper) is whether
// it has a seat in a pass (util/interrupt); a thread the system could not seat counts a slot
// again for a pass it runs inside a part, so takes fewer helpers, never more.
CallerSlot::CallerSlot(PassStop& stop) noexcept
    : outer_(current_seat()), taken_(outer_ == nullptr) {
    // A pass started inside another's part stops with it; its thread asks the check when the
    // outer pass's thread there did.
    stop.outer = outer_ != nullptr ? outer_->pass : nullptr;
    seat_ = {&stop, outer_ == nullptr || outer_->asks};
    seated_ = set_current_seat(&seat_);
    if (taken_) threads_alive.fetch_add(1, std::memory_order_relaxed);
}

CallerSlot::~CallerSlot() {
    if (taken_) threads_alive.fetch_sub(1, std::memory_order_relaxed);
    // Putting back a seat the thread held before allocates nothing: its value was stored once.
    if (seated_) static_cast<void>(set_current_seat(outer_));
}

HelperSeat::HelperSeat(PassStop& stop) noexcept : seat_{&stop, false} {
    static_cast<void>(set_current_seat(&seat_));
}

HelperSeat::~HelperSeat() {
    static_cast<void>(set_current_seat(nullptr));
}

std::size_t take_helpers(std::size_t wanted) noexcept {
    const std::size_t budget = thread_budget();
    std::size_t alive = threads_alive.load(std::memory_order_relaxed);
    for (;;) {
        const std::size_t n = alive < budget ? std::min(wanted, budget - alive) : 0;
        if (n == 0) return 0;
        if (threads_alive.compare_exchange_weak(alive, alive + n, std::memory_order_relaxed)) {
            return n;
        }
    }
}

void give_back_helpers(std::size_t n) noexcept {
    if (n != 0) threads_alive.fetch_sub(n, std::memory_order_relaxed);
}

bool start_helper(pthread_t& id, void* (*fn)(void*), void* arg) noexcept {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    const bool made = pthread_attr_setstacksize(&attr, kHelperStackBytes) == 0 &&
                      create_thread(id, attr, fn, arg) == 0;
    pthread_attr_destroy(&attr);
    return made;
}

void join_helper(pthread_t id) noexcept {
    static_cast<void>(pthread_join(id, nullptr));
}

void join_helper(pthread_t id, StopPoll& poll) noexcept {
    // Woken this often to ask: well within the poll's own interval.
    constexpr long kWakeNs = 10'000'000;
    for (;;) {
        timespec at{};
        clock_gettime(CLOCK_REALTIME, &at);
        at.tv_nsec += kWakeNs;
        if (at.tv_nsec >= 1'000'000'000) {
            at.tv_nsec -= 1'000'000'000;
            ++at.tv_sec;
        }
        if (pthread_timedjoin_np(id, nullptr, &at) != ETIMEDOUT) return;
        static_cast<void>(poll());
    }
}

}  // namespace detail

void Beside::run(Work fn, void* arg) noexcept {
    wait();
    fn_ = fn;
    arg_ = arg;
    kept_ = true;
    // Two slots, the caller's and the helper's, so that on a one-core budget the work waits.
    const std::size_t granted = detail::take_helpers(2);
    detail::give_back_helpers(granted == 2 ? 1 : granted);
    if (granted != 2) return;
    void* (*const body)(void*) = [](void* self) -> void* {
        Beside& b = *static_cast<Beside*>(self);
        const detail::HelperSeat seat(b.stop_);
        b.fn_(b.arg_);
        return nullptr;
    };
    started_ = detail::start_helper(id_, body, this);
    if (started_) {
        kept_ = false;
    } else {
        detail::give_back_helpers(1);
    }
}

void Beside::wait() noexcept {
    if (started_) {
        detail::join_helper(id_);
        detail::give_back_helpers(1);
        started_ = false;
    }
    if (kept_) {
        kept_ = false;
        fn_(arg_);
    }
}

}  // namespace vexlo
