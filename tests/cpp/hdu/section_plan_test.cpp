// The one section planner: how start/shape in an image of given axes and pixel type becomes
// a plan of byte runs, and the inputs it refuses.
#include "hdu/section_plan.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace vexlo {
namespace {

using V = std::vector<std::uint64_t>;

// What the planner gives: the plan's counts and its runs, or its error's message.
struct Walked {
    std::uint64_t pixels = 0;
    std::uint64_t byte_len = 0;
    std::uint64_t run_len = 0;
    V offsets;
    std::string error;
};

Walked walk(const V& axes, const V& start, const V& shape, Bitpix bitpix, std::uint64_t data_len,
            std::uint64_t base) {
    Walked out;
    const Result<SectionPlan> plan = plan_section(axes, start, shape, bitpix, data_len);
    if (!plan) {
        out.error = plan.error().message();
        return out;
    }
    // The plan carries the section it was made for.
    EXPECT_EQ(V(plan->start().begin(), plan->start().end()), start);
    EXPECT_EQ(V(plan->shape().begin(), plan->shape().end()), shape);
    EXPECT_EQ(plan->bitpix(), bitpix);
    out.pixels = plan->pixels();
    out.byte_len = plan->byte_len();
    out.run_len = plan->run_len();
    const Result<void> r = plan->for_each_run(base, [&](std::uint64_t at) {
        out.offsets.push_back(at);
        return Result<void>{};
    });
    if (!r) {
        out.error = r.error().message();
    } else {
        EXPECT_EQ(plan->runs(), out.offsets.size());
    }
    return out;
}

TEST(SectionPlanTest, RunIndexSteps) {
    // The first axis is never stepped; the second steps fastest.
    std::vector<std::uint64_t> idx = {0, 0, 0};
    const std::uint64_t shape[] = {2, 3, 2};
    std::vector<std::vector<std::uint64_t>> seen = {idx};
    while (next_run_index(idx, shape))
        seen.push_back(idx);
    EXPECT_EQ(seen, (std::vector<std::vector<std::uint64_t>>{
                        {0, 0, 0}, {0, 1, 0}, {0, 2, 0}, {0, 0, 1}, {0, 1, 1}, {0, 2, 1}}));
    std::vector<std::uint64_t> one = {0};
    const std::uint64_t shape1[] = {7};
    EXPECT_FALSE(next_run_index(one, shape1));
}

// Runs in file order (NAXIS2 stepping fastest), placed from the base. A section with a zero
// anywhere in its shape has none, though its index would otherwise visit one run, and is
// planned without looking at the axes' strides or the data section. Every other input the
// planner refuses is refused with the message of what is wrong, in the order the checks run;
// a run that cannot be placed after the base is refused after the runs before it were handed
// out.
TEST(SectionPlanTest, PlansOfSections) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t two61 = std::uint64_t{1} << 61, two62 = std::uint64_t{1} << 62;
    const std::uint64_t big = std::uint64_t{1} << 32;
    struct Case {
        const char* name;
        V axes, start, shape;
        Bitpix bitpix;
        std::uint64_t data_len;
        std::uint64_t base;
        Walked want;
    };
    const std::vector<Case> cases = {
        {"one axis", {10}, {3}, {4}, Bitpix::U8, 10, 0, {4, 4, 4, {3}, ""}},
        {"two axes",
         {10, 10},
         {1, 1},
         {3, 2},
         Bitpix::I16,
         200,
         2880,
         {6, 12, 6, {2902, 2922}, ""}},
        {"three axes",
         {4, 3, 2},
         {1, 1, 0},
         {2, 2, 2},
         Bitpix::I32,
         96,
         0,
         {8, 32, 8, {20, 36, 68, 84}, ""}},
        {"whole rows", {5, 2}, {0, 0}, {5, 2}, Bitpix::F64, 80, 0, {10, 80, 40, {0, 40}, ""}},
        {"data longer than the image", {4, 2}, {0, 1}, {4, 1}, Bitpix::U8, 2880, 0,
         {4, 4, 4, {4}, ""}},
        {"zero on a later axis", {4, 3}, {0, 3}, {4, 0}, Bitpix::U8, 12, 0, {0, 0, 0, {}, ""}},
        {"zero on the first axis", {4, 3}, {4, 0}, {0, 3}, Bitpix::U8, 12, 0, {0, 0, 0, {}, ""}},
        {"an axis of length zero", {4, 0, 2}, {0, 0, 0}, {4, 0, 2}, Bitpix::I16, 0, 0,
         {0, 0, 0, {}, ""}},
        {"empty, of axes beyond the data", {big, big, 2}, {0, 0, 0}, {0, 1, 1}, Bitpix::U8, 0, 0,
         {0, 0, 0, {}, ""}},
        {"no axes",
         {},
         {},
         {},
         Bitpix::U8,
         0,
         0,
         {0, 0, 0, {}, "data: section of an image with no axes (NAXIS = 0) is undefined"}},
        {"start of another rank",
         {4, 4},
         {0},
         {1, 1},
         Bitpix::U8,
         16,
         0,
         {0, 0, 0, {}, "data: start/shape have length 1/2, expected NAXIS = 2"}},
        {"beyond an axis",
         {10, 5},
         {8, 0},
         {3, 1},
         Bitpix::I16,
         100,
         0,
         {0, 0, 0, {}, "data: axis 0 (NAXIS1) range 8..11 out of bounds (length 10)"}},
        {"start beyond the axes",
         {4, 4},
         {0, two62},
         {1, 1},
         Bitpix::U8,
         16,
         0,
         {0,
          0,
          0,
          {},
          "data: axis 1 (NAXIS2) range 4611686018427387904..4611686018427387905 out of bounds "
          "(length 4)"}},
        {"end beyond 64 bits",
         {4, 4},
         {0, kMax},
         {1, 2},
         Bitpix::U8,
         16,
         0,
         {0,
          0,
          0,
          {},
          "data: axis 1 (NAXIS2) range 18446744073709551615..18446744073709551615 out of "
          "bounds (length 4)"}},
        {"pixel count beyond 64 bits",
         {big, big},
         {0, 0},
         {big, big},
         Bitpix::U8,
         kMax,
         0,
         {0, 0, 0, {}, "data: shape product overflows u64"}},
        {"byte count beyond 64 bits",
         {two62},
         {0},
         {two62},
         Bitpix::I64,
         kMax,
         0,
         {0, 0, 0, {}, "data: total bytes overflows usize"}},
        {"stride beyond 64 bits",
         {big, big, 2},
         {0, 0, 0},
         {1, 1, 1},
         Bitpix::U8,
         kMax,
         0,
         {0, 0, 0, {}, "data: axis stride overflows u64"}},
        {"axes beyond the data",
         {10, 6},
         {0, 0},
         {1, 1},
         Bitpix::I16,
         100,
         0,
         {0, 0, 0, {}, "data: image axes describe more than the 100-byte data section"}},
        {"image bytes beyond 64 bits",
         {two61, 4},
         {0, 0},
         {1, 2},
         Bitpix::I64,
         kMax,
         0,
         {0,
          0,
          0,
          {},
          "data: image axes describe more than the 18446744073709551615-byte data section"}},
        {"base beyond 64 bits",
         {4, 2},
         {1, 0},
         {1, 2},
         Bitpix::U8,
         8,
         kMax - 4,
         {2, 2, 1, {kMax - 3}, "data: byte offset overflows u64"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Walked w = walk(c.axes, c.start, c.shape, c.bitpix, c.data_len, c.base);
        EXPECT_EQ(w.error, c.want.error);
        EXPECT_EQ(w.pixels, c.want.pixels);
        EXPECT_EQ(w.byte_len, c.want.byte_len);
        EXPECT_EQ(w.run_len, c.want.run_len);
        EXPECT_EQ(w.offsets, c.want.offsets);
    }
}

// An error of the caller's stops the walk at that run.
TEST(SectionPlanTest, AnErrorOfTheCallerStopsTheWalk) {
    const V axes = {3, 4}, start = {0, 0}, shape = {3, 4};
    const SectionPlan plan = plan_section(axes, start, shape, Bitpix::U8, 12).value();
    int calls = 0;
    const Result<void> r = plan.for_each_run(0, [&](std::uint64_t) -> Result<void> {
        if (++calls == 2) return fail(Error::io("read failed"));
        return {};
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "i/o error: read failed");
    EXPECT_EQ(calls, 2);
}

// Sections with steps, as the sections of tile-compressed images check them: the same texts as
// plain sections, a step of 0 refused, and an axis reaching one past its last index taken.
TEST(SectionPlanTest, ChecksOfSectionsWithSteps) {
    const V axes = {10, 7};
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        V start, shape, step;
        const char* message;  // empty: accepted
    };
    const Case cases[] = {
        {{0}, {1}, {1}, "start/shape have length 1/1, expected NAXIS = 2"},
        {{0, 0}, {1, 1}, {1}, "start/shape have length 2/2, expected NAXIS = 2"},
        {{0, 0}, {1, 1}, {1, 0}, "axis 1 (NAXIS2) step 0"},
        {{9, 0}, {2, 1}, {1, 1}, "axis 0 (NAXIS1) range 9..11 out of bounds (length 10)"},
        {{0, 0}, {1, 3}, {1, 4}, "axis 1 (NAXIS2) range 0..9 out of bounds (length 7)"},
        {{0, 1}, {1, 2}, {1, kMax},
         "axis 1 (NAXIS2) range 1..18446744073709551615 out of bounds (length 7)"},
        {{9, 0}, {1, 3}, {1, 3}, ""},  // the last index of each axis
        {{3, 0}, {0, 7}, {5, 1}, ""},  // empty anywhere
        {{0, 6}, {10, 1}, {}, ""},     // no steps: steps of 1
    };
    for (const Case& c : cases) {
        const Result<void> r = check_section(axes, c.start, c.shape, c.step);
        if (*c.message == '\0') {
            EXPECT_TRUE(r) << r.error().msg;
            continue;
        }
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().msg, c.message);
    }
}

}  // namespace
}  // namespace vexlo
