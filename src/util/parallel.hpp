// Splitting a pass over independent parts across the machine's cores.
//
// A pass is one call: its parts return a result, the failure of the lowest failing part is
// the answer, and an exception a part throws becomes that part's error. Threads come from one
// process-wide budget of the usable cores: each pass takes a slot for its calling thread, and
// helper threads only from the slots left, so concurrent passes never crowd the machine (once
// callers alone spend the budget, each pass runs on its own thread). Helpers are all joined
// before the call returns, so a fork between calls finds no thread of ours.
//
// A pass stops early when the thread that started the work is told to (util/interrupt): its
// helpers take no more parts, the parts' own loops stop at their next poll, and the pass answers
// with the interrupted error once every helper is joined.
//
// Once a helper is made, nothing it does needs memory it did not ask for: the C++ runtime's
// per-thread exception record, which a first throw or catch would otherwise allocate (and end
// the process when that fails), is static thread-local storage of the module, made with the
// thread (see exception_state.cpp). So code a helper runs must not use `thread_local` either.
#pragma once

#include <algorithm>
#include <array>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/interrupt.hpp"

namespace vexlo {

// The most threads one pass uses, the calling thread included.
inline constexpr std::size_t kMaxThreads = 8;

// The cores this process may run on, at least 1, read once: its CPU affinity (else the cores
// online), lowered to a cgroup CPU quota where one is set, since a container commonly has
// every core's affinity and a quota of one or two.
std::size_t usable_cores();

// The cores a cgroup v2 `cpu.max` text ("<quota> <period>", "max <period>" for none) allows,
// rounded up; none for no quota or a text of another form.
std::optional<std::size_t> cpu_max_cores(std::string_view text);

// The cores usable under an affinity of `affinity` cores and a cgroup quota of `quota` cores
// (none for no quota): the lower of the two.
std::size_t cores_within_quota(std::size_t affinity, std::optional<std::size_t> quota);

// How many parts `items` independent items make when each part should hold at least
// `min_per_part` of them: one per usable core, at most kMaxThreads, at least 1.
std::size_t parts_for(std::size_t items, std::size_t min_per_part);

// For tests only: every later parts_for answers `parts` (0 gives the machine's answer
// back), so that the split paths run on every machine, a one-core one included.
void force_parts_for_tests(std::size_t parts);

// For tests only: the budget becomes `helpers` + 1 threads, callers included, as on a machine
// of that many cores (none gives the usable cores back), so that helpers take parts on a
// one-core machine too.
void force_helper_budget_for_tests(std::optional<std::size_t> helpers);

// For tests only: after the next `starts` helper threads, every start fails as when the system
// refuses a thread (none: threads start as usual), so that a pass is seen to finish on the
// threads it has.
void fail_helper_starts_for_tests(std::optional<std::size_t> starts);

// The threads of all passes running now: their calling threads and their helpers.
std::size_t pass_threads_alive();

namespace detail {

// The calling thread's slot in the budget and its seat in pass `stop` for the length of a pass.
// A thread already in a pass (a part that runs a pass of its own, on a caller or a helper)
// holds a slot and takes none; the inner pass stops with the one around it.
class CallerSlot {
  public:
    explicit CallerSlot(PassStop& stop) noexcept;
    ~CallerSlot();
    CallerSlot(const CallerSlot&) = delete;
    CallerSlot& operator=(const CallerSlot&) = delete;

  private:
    PassSeat* outer_;
    PassSeat seat_;
    bool seated_ = false;
    bool taken_;
};

// A helper thread's seat in pass `stop` while it runs the pass's parts.
class HelperSeat {
  public:
    explicit HelperSeat(PassStop& stop) noexcept;
    ~HelperSeat();
    HelperSeat(const HelperSeat&) = delete;
    HelperSeat& operator=(const HelperSeat&) = delete;

  private:
    PassSeat seat_;
};

// Takes up to `wanted` helper threads from the slots left; returns how many were granted.
std::size_t take_helpers(std::size_t wanted) noexcept;
// Gives `n` helper threads back to the budget once they have ended.
void give_back_helpers(std::size_t n) noexcept;

// Helper threads are made with pthread_create rather than std::thread, for the size of their
// stack: the C library's default is the process's stack limit (commonly 8 MiB), reserved for
// each helper and kept after it ends for the next one, which under an address-space limit
// (ulimit -v) leaves far less for the data than one thread alone would.
//
// The stack a helper gets: the deepest a helper went over the C++ and Python test suites, every
// threaded path with its failures included, was 73 KiB (its stack painted before its parts and
// read after them), thread descriptor and static thread-local storage included; the parts keep
// their buffers on the heap and none recurses. 256 KiB leaves more than three times that.
inline constexpr std::size_t kHelperStackBytes = std::size_t{256} << 10;

// Starts a helper running fn(arg); false, having started nothing, when the thread cannot be
// made (no memory for its stack, or the system's thread limit).
bool start_helper(pthread_t& id, void* (*fn)(void*), void* arg) noexcept;
// Waits for a started helper to end.
void join_helper(pthread_t id) noexcept;
// The same on the thread that started the pass, asking `poll` as it waits: a stop asked for
// while the helpers finish their parts then reaches them through the pass at their next poll,
// not once they are done.
void join_helper(pthread_t id, StopPoll& poll) noexcept;

// The failure of the lowest part that failed so far: a returned result or a thrown exception.
template <class R>
struct FirstFailure {
    std::mutex lock;
    std::size_t part = SIZE_MAX;
    std::optional<R> failed;
    std::exception_ptr thrown;

    void keep(std::size_t k, R&& r) {
        const std::lock_guard<std::mutex> hold(lock);
        if (k >= part) return;
        part = k;
        failed.emplace(std::move(r));
        thrown = nullptr;
    }
    void keep(std::size_t k, std::exception_ptr e) {
        const std::lock_guard<std::mutex> hold(lock);
        if (k >= part) return;
        part = k;
        failed.reset();
        thrown = std::move(e);
    }
};

// The error an exception thrown by a part stands for. E is the library's Error, reached
// through the part's result type because util sits below it.
template <class E>
E error_of(const std::exception_ptr& thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const std::bad_alloc&) {
        return E::out_of_memory();
    } catch (const std::exception& e) {
        return E::io(std::string("internal failure: ") + e.what());
    } catch (...) {
        return E::io("internal failure: unknown exception");
    }
}

}  // namespace detail

// One piece of work run beside the calling thread, for a caller that keeps working (holding
// the interpreter, say) while it runs: run(fn, arg) starts fn(arg) on a helper thread when the
// budget has a slot for it beside the caller's own, else keeps it for wait(), which then runs
// it on the calling thread. wait(), and the destructor, join the helper, so none outlives its
// owner. As a pass's parts, fn allocates nothing on a helper, and it must not throw.
class Beside {
  public:
    using Work = void (*)(void*) noexcept;
    Beside() = default;
    ~Beside() { wait(); }
    Beside(const Beside&) = delete;
    Beside& operator=(const Beside&) = delete;

    // Starts fn(arg), once any earlier work has been waited for.
    void run(Work fn, void* arg) noexcept;
    // Returns once the work started last has run, on the helper or here.
    void wait() noexcept;

  private:
    Work fn_ = nullptr;
    void* arg_ = nullptr;
    pthread_t id_{};
    bool started_ = false;  // running on a helper
    bool kept_ = false;     // left for wait() to run here
    detail::PassStop stop_;
};

// Calls part(k) at most once for every k in [0, parts) and returns the failure of the lowest
// k that failed, or success once every part ran. `part` returns a Result<void> (a
// std::expected<void, Error>); an exception it throws becomes that part's error,
// std::bad_alloc the out-of-memory one. Beside the calling thread, which takes a slot of the
// budget, up to threads - 1 helper threads take parts in order, as many as the budget has
// left; when it has none, the calling thread takes them all; a helper that cannot be made (no
// memory for its stack) leaves its parts to the others. A pass told to stop (see above) leaves
// the parts not yet taken and answers with the interrupted error. Every helper is joined before
// the call returns. An error built from an exception is made on the calling thread after the
// join; only the memory for its text can fail there, as std::bad_alloc.
template <class Part>
auto run_parts(std::size_t parts, std::size_t threads, Part&& part) {
    using R = std::remove_cvref_t<std::invoke_result_t<Part&, std::size_t>>;
    using E = typename R::error_type;
    detail::FirstFailure<R> first;
    std::atomic<std::size_t> next{0};
    detail::PassStop stop;
    const auto work = [&]() noexcept {
        // On the calling thread the poll asks the check; on a helper it reads the pass's flag.
        StopPoll poll;
        for (std::size_t k = next.fetch_add(1); k < parts; k = next.fetch_add(1)) {
            if (stop.stopped() || poll()) {
                stop.request();
                break;
            }
            try {
                R r = part(k);
                if (!r) first.keep(k, std::move(r));
            } catch (...) {
                first.keep(k, std::current_exception());
            }
        }
    };
    const detail::CallerSlot slot(stop);
    const std::size_t wanted = std::min({threads, parts, kMaxThreads});
    const std::size_t granted = wanted > 1 ? detail::take_helpers(wanted - 1) : 0;
    using Work = std::remove_cvref_t<decltype(work)>;
    struct Shared {
        const Work* run;
        detail::PassStop* stop;
    };
    Shared shared{&work, &stop};
    void* (*const run_helper)(void*) = [](void* s) -> void* {
        const Shared& sh = *static_cast<const Shared*>(s);
        const detail::HelperSeat seat(*sh.stop);
        (*sh.run)();
        return nullptr;
    };
    std::array<pthread_t, kMaxThreads - 1> helpers{};
    std::size_t started = 0;
    while (started < granted && detail::start_helper(helpers[started], run_helper, &shared))
        ++started;
    // A helper that could not be made leaves its parts to the others.
    detail::give_back_helpers(granted - started);
    work();
    StopPoll poll;
    for (std::size_t i = 0; i < started; ++i)
        detail::join_helper(helpers[i], poll);
    detail::give_back_helpers(started);
    // Told to stop, the pass may have left parts undone, whatever those that ran answered.
    if (stop.stopped()) return R(std::unexpected(E::interrupted()));
    if (first.thrown) return R(std::unexpected(detail::error_of<E>(first.thrown)));
    if (first.failed) return std::move(*first.failed);
    return R();
}

// run_parts with as many threads as parts.
template <class Part>
auto run_parts(std::size_t parts, Part&& part) {
    return run_parts(parts, parts, std::forward<Part>(part));
}

// The buffers of up to `parts` parts of a pass, made on the calling thread before it splits:
// `make(s)` readies one part's (throwing std::bad_alloc when memory runs out). A helper
// thread's first allocation, or free, would make it a malloc arena of its own (64 MiB of
// address space, kept for the life of the process), so the parts of a pass take every buffer
// from here and allocate nothing. As many are made as memory allows, and the pass runs in
// that many parts: where one thread's buffers fit, the pass works on all cores too. Where
// memory ran out before all were made, the last part made is given back (unless it is the
// only one), as room for what the pass needs beside its parts' buffers (helper stacks, its
// results). Returns how many were made, 0 when not even one part's fits.
template <class S, class Make>
std::size_t make_part_scratch(std::vector<S>& scratch, std::size_t parts, Make&& make) {
    scratch.clear();
    try {
        scratch.reserve(std::max<std::size_t>(parts, 1));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    while (scratch.size() < std::max<std::size_t>(parts, 1)) {
        try {
            S s;
            make(s);
            scratch.push_back(std::move(s));
        } catch (const std::bad_alloc&) {
            if (scratch.size() > 1) scratch.pop_back();
            break;
        }
    }
    return scratch.size();
}

// Range k of [0, items) split into `parts` consecutive ranges whose lengths differ by at most
// one, the longer ones first.
struct PartRange {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
};
inline PartRange part_range(std::size_t k, std::size_t parts, std::uint64_t items) {
    const std::uint64_t per = items / parts;
    const std::uint64_t longer = items % parts;
    return {k * per + std::min<std::uint64_t>(k, longer), per + (k < longer ? 1 : 0)};
}

// Splits [0, items) into max(parts, 1) ranges as part_range does and calls
// range(k, first, count) for range k as run_parts does, returning its answer.
template <class Range>
auto run_ranges(std::size_t parts, std::uint64_t items, Range&& range) {
    parts = std::max<std::size_t>(1, parts);
    return run_parts(parts, [&](std::size_t k) {
        const PartRange r = part_range(k, parts, items);
        return range(k, r.first, r.count);
    });
}

}  // namespace vexlo
