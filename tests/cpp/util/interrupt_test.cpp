// Long work stops when its thread is told to: passes end with the interrupted error and their
// helpers joined, helpers stop on the pass's flag without asking the check, and short work never
// asks it.
#include "util/interrupt.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "../stop_check.hpp"
#include "error.hpp"
#include "util/parallel.hpp"

namespace vexlo {
namespace {

using namespace std::chrono_literals;

struct Budget {
    explicit Budget(std::size_t helpers) { force_helper_budget_for_tests(helpers); }
    ~Budget() { force_helper_budget_for_tests(std::nullopt); }
};

// Steps of about a millisecond, polled in between, up to `steps` of them; the steps run.
std::size_t polled_steps(std::size_t steps) {
    StopPoll stop;
    std::size_t done = 0;
    while (done < steps && !stop()) {
        std::this_thread::sleep_for(1ms);
        ++done;
    }
    return done;
}

// Four parts on three helpers and the caller (on any machine, one core included), each two
// seconds of polled steps: the check says stop at its second ask, some 40 ms in. Every part stops
// early, the pass says it was interrupted, and no thread of it is left when it returns.
TEST(Interrupt, PassStopsWithItsCallerAndJoinsItsHelpers) {
    const Budget budget(3);
    const StopAfterAsks check(2);
    constexpr std::size_t kSteps = 2000;
    std::vector<std::size_t> done(4, 0);
    std::vector<std::thread::id> ran_on(4);
    const auto start = std::chrono::steady_clock::now();
    const Result<void> r = run_parts(4, [&](std::size_t k) -> Result<void> {
        ran_on[k] = std::this_thread::get_id();
        done[k] = polled_steps(kSteps);
        return done[k] < kSteps ? Result<void>(fail(Error::interrupted())) : Result<void>();
    });
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_interrupted());
    EXPECT_EQ(pass_threads_alive(), 0u);
    EXPECT_EQ(check.asks(), 2);
    // Helpers read the pass's flag; only the thread that started the work asks.
    EXPECT_FALSE(check.asked_off_caller());
    std::size_t helpers = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_LT(done[k], kSteps) << "part " << k;
        helpers += ran_on[k] != std::this_thread::get_id() ? 1 : 0;
    }
    EXPECT_GE(helpers, 1u);
    EXPECT_LT(took, 1s);
}

// A caller out of parts goes on asking while a helper works: its stop reaches the helper's part
// (which only reads the pass's flag) well before that part would be done. One helper beside the
// caller, on one core as on many.
TEST(Interrupt, ACallerOutOfPartsStillHearsAStopForItsHelpers) {
    const Budget budget(1);
    const StopAfterAsks check(1);
    constexpr std::size_t kSteps = 2000;
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> helper_started{false};
    std::atomic<std::size_t> helper_done{0};
    const auto start = std::chrono::steady_clock::now();
    const Result<void> r = run_parts(2, [&](std::size_t) -> Result<void> {
        if (std::this_thread::get_id() == caller) {
            // The caller's part ends at once, once the helper has taken the other.
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (!helper_started.load() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            return {};
        }
        helper_started = true;
        helper_done = polled_steps(kSteps);
        return {};
    });
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(helper_started.load());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_interrupted());
    EXPECT_LT(helper_done.load(), kSteps);
    EXPECT_LT(took, 1s);
    EXPECT_EQ(check.asks(), 1);
    EXPECT_FALSE(check.asked_off_caller());
    EXPECT_EQ(pass_threads_alive(), 0u);
}

// Parts not yet taken when the stop comes never run: on one thread, a part that hears the stop
// ends the pass there.
TEST(Interrupt, PartsAfterTheStopAreNotRun) {
    const Budget budget(0);
    const StopAfterAsks check(1);
    std::vector<int> runs(6, 0);
    const Result<void> r = run_parts(6, [&](std::size_t k) -> Result<void> {
        ++runs[k];
        if (k == 2) polled_steps(1000);
        return {};
    });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_interrupted());
    EXPECT_EQ(runs, (std::vector<int>{1, 1, 1, 0, 0, 0}));
}

// A stop heard inside a part that goes on to succeed still makes the pass answer interrupted, so
// that the stop is never lost with work half done elsewhere.
TEST(Interrupt, AStopHeardByAPartEndsThePassInterrupted) {
    const Budget budget(0);
    const StopAfterAsks check(1);
    const Result<void> r = run_parts(1, [&](std::size_t) -> Result<void> {
        StopPoll stop;
        std::this_thread::sleep_for(kPollDue);
        EXPECT_TRUE(stop());
        return {};
    });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_interrupted());
}

// A pass started by a helper inside its part stops with the pass around it, though neither of
// its threads asks the check.
TEST(Interrupt, APassInsideAHelpersPartStopsWithTheOuterPass) {
    const Budget budget(3);
    const StopAfterAsks check(1);
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> inner_ran{false};
    std::atomic<bool> inner_stopped{false};
    const Result<void> r = run_parts(2, [&](std::size_t) -> Result<void> {
        if (std::this_thread::get_id() == caller) {
            // Asks only once the inner pass runs.
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (!inner_ran.load() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            polled_steps(2000);
            return {};
        }
        const Result<void> inner = run_parts(2, [&](std::size_t) -> Result<void> {
            inner_ran = true;
            polled_steps(2000);
            return {};
        });
        inner_stopped = !inner && inner.error().is_interrupted();
        return inner;
    });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_interrupted());
    EXPECT_TRUE(inner_ran.load());
    EXPECT_TRUE(inner_stopped.load());
    EXPECT_FALSE(check.asked_off_caller());
    EXPECT_EQ(pass_threads_alive(), 0u);
}

// Work shorter than the polling interval never asks, and a poll that said stop keeps saying it.
TEST(Interrupt, ShortWorkNeverAsksAndAStopStays) {
    const StopAfterAsks check(1);
    StopPoll stop;
    for (int i = 0; i < 1000; ++i)
        EXPECT_FALSE(stop());
    EXPECT_EQ(check.asks(), 0);
    const Result<void> r = run_parts(3, [](std::size_t) -> Result<void> { return {}; });
    EXPECT_TRUE(r);
    EXPECT_EQ(check.asks(), 0);
    std::this_thread::sleep_for(kPollDue);
    EXPECT_TRUE(stop());
    EXPECT_EQ(check.asks(), 1);
    EXPECT_TRUE(stop());
    EXPECT_EQ(check.asks(), 1);
}

// Without a check installed nothing stops.
TEST(Interrupt, NoCheckNeverStops) {
    set_stop_check(nullptr);
    StopPoll stop;
    std::this_thread::sleep_for(kPollDue);
    EXPECT_FALSE(stop());
}

// A work poll asks only once a stretch of units is done, and once each stretch however the
// units come (one at a time or many at once, the surplus of a call not carried over); inside a
// pass told to stop, its first such ask says stop. `ask` says so at once, leaving the count.
TEST(Interrupt, AWorkPollAsksOncePerStretch) {
    struct Case {
        std::vector<std::uint64_t> units;  // counted in turn, each through one call
        std::vector<bool> said;            // what each call said
    };
    const std::vector<Case> cases = {
        {{1, 1, 1, 1, 1, 1, 1, 1}, {false, false, false, true, false, false, false, true}},
        {{3, 1, 2, 2}, {false, true, false, true}},
        {{10, 1, 2, 1}, {true, false, false, true}},
        {{0, 0, 4}, {false, false, true}},
    };
    for (const Case& c : cases) {
        const std::vector<bool> said = inside_stopped_pass([&] {
            WorkPoll poll(4);
            std::vector<bool> out;
            for (const std::uint64_t u : c.units)
                out.push_back(poll(u));
            return out;
        });
        EXPECT_EQ(said, c.said) << "case starting with " << c.units.front();
    }
    const std::vector<bool> asked = inside_stopped_pass([] {
        WorkPoll poll(4);
        const bool before = poll(3);
        const bool now = poll.ask();
        return std::vector<bool>{before, now, poll(1)};
    });
    EXPECT_EQ(asked, (std::vector<bool>{false, true, true}));
}

// A work poll asks the check no sooner than a StopPoll would, timed from the end of its first
// stretch, and a stop the check says is answered by the poll's next ask.
TEST(Interrupt, AWorkPollAnswersAStopAtItsNextAsk) {
    const StopAfterAsks check(1);
    WorkPoll poll(4);
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(poll(4));
    EXPECT_EQ(check.asks(), 0);
    std::this_thread::sleep_for(kPollDue);
    EXPECT_FALSE(poll(3));
    EXPECT_EQ(check.asks(), 0);
    EXPECT_TRUE(poll(1));
    EXPECT_EQ(check.asks(), 1);
}

TEST(Interrupt, TheFlagIsSeenThroughNestingAndRestating) {
    const Error stopped = Error::interrupted();
    EXPECT_TRUE(stopped.is_interrupted());
    EXPECT_FALSE(stopped.is_out_of_memory());
    EXPECT_TRUE(Error::in_hdu(3, stopped).is_interrupted());
    EXPECT_TRUE(Error::restated(stopped, Error::data("x")).is_interrupted());
    EXPECT_FALSE(Error::restated(Error::data("y"), Error::data("x")).is_interrupted());
    EXPECT_FALSE(Error::io("interrupted").is_interrupted());
}

}  // namespace
}  // namespace vexlo
