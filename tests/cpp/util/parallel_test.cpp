#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "error.hpp"
#include "util/parallel.hpp"

namespace vexlo {
namespace {

// Gives the machine's budget and part counts back whatever a test forced.
struct Overrides {
    explicit Overrides(std::optional<std::size_t> budget) { force_helper_budget_for_tests(budget); }
    ~Overrides() {
        force_helper_budget_for_tests(std::nullopt);
        force_parts_for_tests(0);
    }
};

TEST(Parallel, RangesCoverEveryItemOnceInOrder) {
    for (const std::optional<std::size_t> budget : {std::optional<std::size_t>(0), {3}}) {
        const Overrides restore(budget);
        for (std::size_t parts = 1; parts <= 9; ++parts) {
            std::vector<std::uint64_t> counts = {0, 1, 2 * parts + 1, 100};
            for (const std::uint64_t m : {1, 2, 5}) {
                for (const int d : {-1, 0, 1})
                    counts.push_back(m * parts + d);
            }
            for (const std::uint64_t items : counts) {
                std::vector<std::atomic<int>> seen(items);
                std::vector<std::uint64_t> first(parts, ~0ull), count(parts, ~0ull);
                std::atomic<int> calls{0};
                const Result<void> r =
                    run_ranges(parts, items, [&](std::size_t k, std::uint64_t f, std::uint64_t n) {
                        ++calls;
                        first[k] = f;
                        count[k] = n;
                        for (std::uint64_t i = f; i < f + n && i < items; ++i)
                            ++seen[i];
                        return Result<void>();
                    });
                SCOPED_TRACE("parts " + std::to_string(parts) + ", items " + std::to_string(items));
                ASSERT_TRUE(r);
                ASSERT_EQ(calls.load(), static_cast<int>(parts));
                std::uint64_t end = 0;
                for (std::size_t k = 0; k < parts; ++k) {
                    EXPECT_EQ(first[k], end);
                    // Lengths differ by at most one, the longer ones first.
                    EXPECT_TRUE(count[k] == items / parts || count[k] == items / parts + 1);
                    if (k > 0) {
                        EXPECT_LE(count[k], count[k - 1]);
                    }
                    end = first[k] + count[k];
                }
                EXPECT_EQ(end, items);
                for (std::uint64_t i = 0; i < items; ++i)
                    ASSERT_EQ(seen[i].load(), 1) << "item " << i;
            }
        }
    }
    EXPECT_EQ(pass_threads_alive(), 0u);
}

TEST(Parallel, SpentBudgetRunsEveryPartOnTheCallingThread) {
    const Overrides restore(0);
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<int> runs(9, 0);
    std::vector<std::size_t> order;
    const Result<void> r = run_parts(9, [&](std::size_t k) -> Result<void> {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        ++runs[k];
        order.push_back(k);
        return {};
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(runs, std::vector<int>(9, 1));
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

// How part k of a pass ends.
enum class End { Ok, Fails, BadAlloc, Throws };

Result<void> end_as(End end, std::size_t k) {
    switch (end) {
        case End::Ok:
            return {};
        case End::Fails:
            return fail(Error::data("part " + std::to_string(k)));
        case End::BadAlloc:
            throw std::bad_alloc();
        case End::Throws:
            throw std::runtime_error("part " + std::to_string(k));
    }
    return {};
}

TEST(Parallel, FirstFailureInPartOrderWinsWhateverItsKind) {
    struct Case {
        std::vector<End> parts;
        std::string message;
    };
    const std::string oom = Error::out_of_memory().message();
    const std::vector<Case> cases = {
        {{End::Ok, End::Ok, End::Ok}, ""},
        {{End::Ok, End::Fails, End::BadAlloc, End::Throws}, "data: part 1"},
        {{End::Ok, End::Ok, End::Throws, End::Fails}, "i/o error: internal failure: part 2"},
        {{End::BadAlloc, End::Fails, End::Throws}, oom},
        {{End::Ok, End::Ok, End::Ok, End::Ok, End::Ok, End::Ok, End::Ok, End::Ok, End::Fails},
         "data: part 8"},
        {{End::Ok, End::Ok, End::Ok, End::Ok, End::Ok, End::BadAlloc, End::Fails}, oom},
    };
    for (const std::size_t budget : {0, 8}) {
        const Overrides restore(budget);
        for (const Case& c : cases) {
            std::vector<std::atomic<int>> runs(c.parts.size());
            const Result<void> r = run_parts(c.parts.size(), [&](std::size_t k) {
                ++runs[k];
                return end_as(c.parts[k], k);
            });
            EXPECT_EQ(r ? std::string() : r.error().message(), c.message);
            for (const std::atomic<int>& n : runs)
                EXPECT_EQ(n.load(), 1);
        }
    }
    EXPECT_EQ(pass_threads_alive(), 0u);
}

TEST(Parallel, ExceptionsOnHelpersAndOnTheCallingThreadBecomeErrors) {
    // Four threads take one part each: every part waits until all four have started.
    struct Case {
        End on_caller;
        End on_helper;
    };
    for (const Case c : {Case{End::Throws, End::BadAlloc}, Case{End::BadAlloc, End::Throws}}) {
        const Overrides restore(3);
        const std::thread::id caller = std::this_thread::get_id();
        std::latch all_started(4);
        std::vector<char> on_caller(4);  // not vector<bool>: each part writes its own
        const Result<void> r = run_parts(4, [&](std::size_t k) {
            all_started.arrive_and_wait();
            on_caller[k] = std::this_thread::get_id() == caller;
            return end_as(on_caller[k] ? c.on_caller : c.on_helper, k);
        });
        ASSERT_FALSE(r);
        EXPECT_EQ(std::count(on_caller.begin(), on_caller.end(), 1), 1);
        const End first = on_caller[0] ? c.on_caller : c.on_helper;
        EXPECT_EQ(r.error().message(), first == End::BadAlloc
                                           ? Error::out_of_memory().message()
                                           : "i/o error: internal failure: part 0");
        EXPECT_EQ(pass_threads_alive(), 0u);
    }
}

// The most helper threads seen running parts at once while `threads` threads run passes.
int most_helpers_at_once(int threads) {
    std::atomic<int> live{0};
    std::atomic<int> most{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
        callers.emplace_back([&] {
            const std::thread::id caller = std::this_thread::get_id();
            for (int round = 0; round < 10; ++round) {
                const Result<void> r = run_ranges(
                    8, 64, [&](std::size_t, std::uint64_t, std::uint64_t) -> Result<void> {
                        const bool helper = std::this_thread::get_id() != caller;
                        if (helper) {
                            const int now = ++live;
                            int seen = most.load();
                            while (now > seen && !most.compare_exchange_weak(seen, now)) {
                            }
                        }
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                        if (helper) --live;
                        return {};
                    });
                EXPECT_TRUE(r);
            }
        });
    }
    for (std::thread& t : callers)
        t.join();
    return most.load();
}

TEST(Parallel, HelpersOfConcurrentPassesStayWithinTheBudget) {
    {
        // Two callers leave room in a budget of 4 threads, so helpers take parts; 16 callers
        // spend it by themselves, and helpers appear only while few of them are in passes.
        const Overrides restore(3);
        const int most = most_helpers_at_once(2);
        EXPECT_LE(most, 3);
        EXPECT_GE(most, 1);
        EXPECT_LE(most_helpers_at_once(16), 3);
    }
    const Overrides restore(std::nullopt);
    EXPECT_LE(most_helpers_at_once(16), static_cast<int>(usable_cores()) - 1);
    EXPECT_EQ(pass_threads_alive(), 0u);
}

// Threads that stay inside one-part passes until released, each holding its slot.
struct HeldCallers {
    std::mutex lock;
    std::condition_variable changed;
    std::size_t inside = 0;
    bool released = false;
    std::vector<std::thread> threads;

    explicit HeldCallers(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            threads.emplace_back([this] {
                const Result<void> r = run_parts(1, [this](std::size_t) -> Result<void> {
                    std::unique_lock<std::mutex> hold(lock);
                    ++inside;
                    changed.notify_all();
                    changed.wait(hold, [this] { return released; });
                    return {};
                });
                EXPECT_TRUE(r);
            });
        }
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return inside == n; });
    }
    ~HeldCallers() {
        {
            const std::lock_guard<std::mutex> hold(lock);
            released = true;
        }
        changed.notify_all();
        for (std::thread& t : threads)
            t.join();
    }
};

// The distinct threads that ran the parts of a pass of `parts` parts while `held` slots of the
// budget are held by threads outside the pass. Every part waits, without a clock, until as many
// threads have arrived as the pass was granted (its slots in the budget, its own included, read
// inside the pass), so that each of them takes a part however late it starts, and none takes a
// second before.
std::size_t threads_granted_a_pass(std::size_t parts, std::size_t held) {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::thread::id> ids;
    const Result<void> r = run_parts(parts, [&](std::size_t) -> Result<void> {
        const std::size_t granted = std::min(pass_threads_alive() - held, parts);
        std::unique_lock<std::mutex> hold(lock);
        if (std::find(ids.begin(), ids.end(), std::this_thread::get_id()) == ids.end()) {
            ids.push_back(std::this_thread::get_id());
            changed.notify_all();
        }
        changed.wait(hold, [&] { return ids.size() >= granted; });
        return {};
    });
    EXPECT_TRUE(r);
    return ids.size();
}

TEST(Parallel, CallingThreadsCountAgainstTheBudget) {
    // A budget of 4 threads: with `held` other callers inside passes, a new pass may use the
    // slots left, its own thread included, and always its own thread.
    const Overrides restore(3);
    struct Case {
        std::size_t held;
        std::size_t threads;
    };
    for (const Case c : {Case{0, 4}, Case{1, 3}, Case{2, 2}, Case{3, 1}, Case{4, 1}, Case{6, 1}}) {
        SCOPED_TRACE("held callers " + std::to_string(c.held));
        const HeldCallers held(c.held);
        EXPECT_EQ(pass_threads_alive(), c.held);
        EXPECT_EQ(threads_granted_a_pass(c.threads, c.held), c.threads);
        // Asked for more, the pass gets no more than the budget leaves.
        EXPECT_EQ(threads_granted_a_pass(8, c.held), c.threads);
    }
    EXPECT_EQ(pass_threads_alive(), 0u);
}

TEST(Parallel, PassesInsideAPartTakeNoSecondSlot) {
    // A part that runs a pass of its own, on the calling thread and on a helper: its thread
    // already holds a slot, so the inner pass has the rest of the budget of 4.
    const Overrides restore(3);
    std::vector<std::size_t> inner(2);
    std::latch both(2);
    const Result<void> r = run_parts(2, [&](std::size_t k) -> Result<void> {
        both.arrive_and_wait();  // the outer pass holds 2 threads
        // Outside each inner pass, the other part's thread holds a slot.
        if (k == 1) {
            inner[k] = threads_granted_a_pass(1, 1);
            return {};
        }
        inner[k] = threads_granted_a_pass(3, 1);
        return {};
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(inner, (std::vector<std::size_t>{3, 1}));
    EXPECT_EQ(pass_threads_alive(), 0u);
}

TEST(Parallel, UsableCoresStayWithinTheAffinity) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_GE(usable_cores(), 1u);
    EXPECT_LE(usable_cores(), static_cast<std::size_t>(CPU_COUNT(&set)));
}

TEST(Parallel, CgroupQuotaText) {
    struct Case {
        const char* text;
        std::optional<std::size_t> cores;
    };
    const Case cases[] = {
        {"max 100000\n", std::nullopt},
        {"max", std::nullopt},
        {"200000 100000\n", 2},
        {"150000 100000\n", 2},
        {"100001 100000", 2},
        {"100000 100000", 1},
        {"50000 100000\n", 1},
        {"  300000\t 100000 \n", 3},
        {"18446744073709551615 1", SIZE_MAX},
        {"", std::nullopt},
        {"\n", std::nullopt},
        {"100000", std::nullopt},
        {"100000 0", std::nullopt},
        {"0 100000", std::nullopt},
        {"-200000 100000", std::nullopt},
        {"+200000 100000", std::nullopt},
        {"2e5 100000", std::nullopt},
        {"200000 100000 7", std::nullopt},
        {"18446744073709551616 1", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cpu_max_cores(c.text), c.cores) << '"' << c.text << '"';
}

TEST(Parallel, QuotaLowersTheAffinity) {
    struct Case {
        std::size_t affinity;
        std::optional<std::size_t> quota;
        std::size_t cores;
    };
    const Case cases[] = {
        {8, std::nullopt, 8},  // no quota: the affinity
        {8, 2, 2},             // a container of every core with a quota of two
        {8, 1, 1},
        {2, 8, 2},  // a quota above the affinity lowers nothing
        {4, 4, 4},
        {1, SIZE_MAX, 1},
        {1, std::nullopt, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cores_within_quota(c.affinity, c.quota), c.cores)
            << c.affinity << " cores, quota " << c.quota.value_or(0);
    }
}

TEST(Parallel, ForcedPartsSplitSmallPasses) {
    const Overrides restore(std::nullopt);
    EXPECT_EQ(parts_for(10, 1000), 1u);
    force_parts_for_tests(5);
    EXPECT_EQ(parts_for(10, 1000), 5u);
    EXPECT_EQ(parts_for(0, 1), 5u);
    force_parts_for_tests(0);
    EXPECT_EQ(parts_for(10, 1000), 1u);
    EXPECT_EQ(parts_for(std::size_t{1} << 40, 1), std::min(usable_cores(), kMaxThreads));
}

// The address space this process holds now, from /proc/self/statm (pages); 0 when unread.
std::uint64_t address_space_bytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    unsigned long long pages = 0;
    const int got = std::fscanf(f, "%llu", &pages);
    std::fclose(f);
    return got == 1 ? pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

TEST(Parallel, HelpersRunOnStacksOfTheSizeSet) {
    const Overrides restore(3);
    std::atomic<int> helper_parts{0};
    std::atomic<int> wrong_size{0};
    const pthread_t caller = pthread_self();
    std::latch all_started(4);
    const Result<void> r = run_parts(4, [&](std::size_t) -> Result<void> {
        all_started.count_down();
        all_started.wait();  // every part on a thread of its own
        if (pthread_equal(pthread_self(), caller)) return {};
        ++helper_parts;
        pthread_attr_t attr;
        std::size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstacksize(&attr, &size);
            pthread_attr_destroy(&attr);
        }
        if (size != detail::kHelperStackBytes) ++wrong_size;
        return {};
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(helper_parts.load(), 3);
    EXPECT_EQ(wrong_size.load(), 0);
}

// In a child whose address space is capped below the room for one more helper stack, a pass
// whose budget allows three helpers; exits 0 when the calling thread ran every part, once, and
// the budget's slots came back.
[[noreturn]] void pass_with_no_room_for_helpers() {
    force_helper_budget_for_tests(3);
    std::vector<int> runs(6, 0);
    const pthread_t caller = pthread_self();
    bool elsewhere = false;
    const std::uint64_t size = address_space_bytes();
    const rlimit limit{static_cast<rlim_t>(size + detail::kHelperStackBytes / 2), RLIM_INFINITY};
    if (size == 0 || setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
    const Result<void> r = run_parts(6, [&](std::size_t k) -> Result<void> {
        elsewhere = elsewhere || !pthread_equal(pthread_self(), caller);
        ++runs[k];
        return {};
    });
    const bool once = std::all_of(runs.begin(), runs.end(), [](int n) { return n == 1; });
    std::_Exit(r && once && !elsewhere && pass_threads_alive() == 0 ? 0 : 1);
}

TEST(Parallel, HelpersThatCannotBeMadeLeaveTheirPartsToTheCaller) {
    // The child starts afresh: a child forked from a process whose earlier tests ran helpers
    // inherits the C library's cache of their stacks, and a thread started on a cached stack
    // needs no new address space, so the cap would not stop it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(pass_with_no_room_for_helpers(), testing::ExitedWithCode(0), "");
}

TEST(Parallel, PartScratchIsMadeForAsManyPartsAsMemoryAllows) {
    // Memory runs out at the `fails`-th part's buffers: the parts made so far are kept, less
    // one left as room for the rest of the pass, but never fewer than one; none when the
    // first cannot be made.
    struct Case {
        std::size_t fails, made;
    };
    for (const Case c : {Case{99, 5}, Case{1, 0}, Case{2, 1}, Case{3, 1}, Case{4, 2}}) {
        std::vector<std::vector<int>> scratch(3);  // left from an earlier pass
        std::size_t calls = 0;
        const std::size_t n = make_part_scratch(scratch, 5, [&](std::vector<int>& s) {
            if (++calls == c.fails) throw std::bad_alloc();
            s.assign(10, static_cast<int>(calls));
        });
        EXPECT_EQ(n, c.made) << c.fails;
        ASSERT_EQ(scratch.size(), c.made);
        for (std::size_t k = 0; k < n; ++k)
            EXPECT_EQ(scratch[k], std::vector<int>(10, static_cast<int>(k + 1)));
    }
}

// A pass whose budget grants seven helpers of which the system starts only `starts`: every
// item's result lands in its place, in order, on no more threads than were started, and the
// budget counts only the threads that run (a start reported made when it failed would count
// helpers that never run, and starve other passes of theirs).
TEST(Parallel, PassesFinishOnTheHelpersThatStart) {
    for (const std::size_t starts : {0, 2, 6}) {
        SCOPED_TRACE("starts " + std::to_string(starts));
        const Overrides restore(7);
        fail_helper_starts_for_tests(starts);
        struct Restore {
            ~Restore() { fail_helper_starts_for_tests(std::nullopt); }
        } restore_starts;
        constexpr std::uint64_t kItems = 1000;
        std::vector<std::uint64_t> out(kItems, 0);
        std::mutex lock;
        std::vector<pthread_t> threads;
        std::atomic<std::size_t> most_alive{0};
        std::latch begun(static_cast<std::ptrdiff_t>(starts + 1));
        const Result<void> r =
            run_ranges(8, kItems, [&](std::size_t, std::uint64_t first, std::uint64_t n) {
                {
                    const std::lock_guard<std::mutex> hold(lock);
                    if (std::none_of(threads.begin(), threads.end(), [](pthread_t t) {
                            return pthread_equal(t, pthread_self());
                        })) {
                        threads.push_back(pthread_self());
                        begun.count_down();
                    }
                }
                // Every thread started is in the pass before the parts are counted.
                begun.wait();
                std::size_t seen = most_alive.load();
                while (seen < pass_threads_alive() &&
                       !most_alive.compare_exchange_weak(seen, pass_threads_alive())) {
                }
                for (std::uint64_t i = first; i < first + n; ++i)
                    out[i] = i * i + 1;
                return Result<void>();
            });
        ASSERT_TRUE(r);
        for (std::uint64_t i = 0; i < kItems; ++i)
            ASSERT_EQ(out[i], i * i + 1) << "item " << i;
        EXPECT_EQ(threads.size(), starts + 1);
        EXPECT_EQ(most_alive.load(), starts + 1);
        EXPECT_EQ(pass_threads_alive(), 0u);
    }
}

// Work run beside the caller goes to a helper while the budget has a slot beside the caller's,
// and runs at wait() on the calling thread when it has none or the helper cannot be made;
// either way it has run once when wait() returns, and no thread is left.
TEST(Parallel, WorkBesideTheCallerRunsOnAHelperOrAtWait) {
    struct Case {
        std::optional<std::size_t> helpers;
        bool refuse_start;
        bool on_helper;
    };
    const Case cases[] = {{3, false, true}, {0, false, false}, {3, true, false}};
    struct Seen {
        std::thread::id ran_on;
        int runs = 0;
        std::atomic<bool> done{false};
    };
    const auto work = [](void* p) noexcept {
        Seen& seen = *static_cast<Seen*>(p);
        seen.ran_on = std::this_thread::get_id();
        ++seen.runs;
        seen.done.store(true);
    };
    for (const Case& c : cases) {
        const Overrides forced(c.helpers);
        if (c.refuse_start) fail_helper_starts_for_tests(0);
        Seen seen;
        {
            Beside beside;
            beside.run(work, &seen);
            if (c.on_helper) {
                // The caller goes on while the helper runs the work.
                while (!seen.done.load())
                    std::this_thread::yield();
            } else {
                EXPECT_FALSE(seen.done.load());  // left for wait()
            }
            beside.wait();
            EXPECT_EQ(seen.runs, 1);
            EXPECT_EQ(seen.ran_on == std::this_thread::get_id(), !c.on_helper);
            // Run again, the destructor waits for it.
            beside.run(work, &seen);
        }
        fail_helper_starts_for_tests(std::nullopt);
        EXPECT_EQ(seen.runs, 2);
        EXPECT_EQ(pass_threads_alive(), 0u);
    }
}

}  // namespace
}  // namespace vexlo
