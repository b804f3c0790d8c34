/*
 * Checks whether check_section_values accepts or refuses values written to an image, for a given
 * pixel type and scaling, with the values held as doubles, signed integers or unsigned integers.
 * Each table row names a Bitpix, a Scaling, the values and a piece of the expected refusal
 * message. `refusal` runs the check on whichever vector the variant holds and returns its message.
 * A row passes when that message is empty or contains the expected piece.
 */
#include "hdu/image_patch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace vexlo {
namespace {

using Values =
    std::variant<std::vector<double>, std::vector<std::int64_t>, std::vector<std::uint64_t>>;

// The message of a refused assignment, or "" when every value stores.
std::string refusal(Bitpix b, const Scaling& s, const Values& values) {
    // std::visit instantiates the lambda for the vector the variant actually holds, so one helper
    // checks double, int64 and uint64 values through the same span-taking call.
    const Result<void> r =
        std::visit([&](const auto& v) { return check_section_values(b, s, std::span(v)); }, values);
    // An accepted check maps to the empty string, which the loop below compares against.
    return r ? std::string() : r.error().message();
}

// Only scale, zero and blank are set; every other Scaling field keeps its default.
Scaling scaled(double scale, double zero, std::optional<std::int64_t> blank = std::nullopt) {
    Scaling s;
    s.scale = scale;
    s.zero = zero;
    s.blank = blank;
    return s;
}

TEST(CheckSectionValues, RefusesWhatTheImageCannotStoreWhateverItsKind) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Scaling plain;
    // A zero of 32768 lets I16 hold 0..65535: 65535 stores as 65535 - 32768 = 32767, the i16
    // maximum, while -1 stores as -32769 and is refused.
    const Scaling u16 = scaled(1.0, 32768.0);
    const Scaling u64 = scaled(1.0, 9223372036854775808.0);
    // The stored value is (physical - zero) / scale, so 80010 becomes (80010 - 10) / 2 = 40000,
    // which is above 32767 and matches the refusal message expected below.
    const Scaling two_ten = scaled(2.0, 10.0);
    // With a BLANK value a NaN has something to store as, so the "BLANK takes NaN" row is
    // accepted.
    const Scaling blank = scaled(1.0, 0.0, -32768);
    struct Case {
        const char* name;
        Bitpix bitpix;
        Scaling scaling;
        Values values;
        std::string refused;  // a part of the message; "" when taken
    };
    const std::vector<Case> cases = {
        {"int16 takes its range", Bitpix::I16, plain, std::vector<std::int64_t>{-32768, 32767}, ""},
        {"int16 refuses 70000", Bitpix::I16, plain, std::vector<std::int64_t>{1, 70000},
         "physical value 70000 scales to 70000, outside the range of i16"},
        {"int16 refuses NaN cast to integers", Bitpix::I16, plain, std::vector<double>{nan},
         "BLANK"},
        {"uint16 refuses -1", Bitpix::I16, u16, std::vector<std::int64_t>{-1},
         "outside the range of i16"},
        {"uint16 takes 65535", Bitpix::I16, u16, std::vector<std::uint64_t>{65535}, ""},
        {"uint64 refuses -1", Bitpix::I64, u64, std::vector<std::int64_t>{-1},
         "physical value -1 scales to"},
        {"uint64 takes 2**64-1", Bitpix::I64, u64,
         std::vector<std::uint64_t>{std::numeric_limits<std::uint64_t>::max()}, ""},
        {"scaled refuses NaN without BLANK", Bitpix::I16, two_ten, std::vector<double>{nan},
         "BLANK"},
        {"scaled refuses 1e30", Bitpix::I16, two_ten, std::vector<double>{1e30}, "does not fit"},
        {"scaled refuses 80010", Bitpix::I16, two_ten, std::vector<double>{80010.0},
         "physical value 80010 scales to 40000, outside the range of i16"},
        {"scaled refuses an integer beyond it", Bitpix::I16, two_ten,
         std::vector<std::int64_t>{80010}, "outside the range of i16"},
        {"scaled takes values off its grid", Bitpix::I16, two_ten, std::vector<double>{5.0, 12.0},
         ""},
        {"BLANK takes NaN", Bitpix::I16, blank, std::vector<double>{nan, 3.0}, ""},
        {"floating point takes anything", Bitpix::F32, two_ten, std::vector<double>{nan, 1e300},
         ""},
        {"nothing to check", Bitpix::I16, plain, std::vector<std::int64_t>{}, ""},
    };
    for (const Case& c : cases) {
        const std::string got = refusal(c.bitpix, c.scaling, c.values);
        if (c.refused.empty()) {
            EXPECT_EQ(got, "") << c.name;
        } else {
            // Only a fragment of the message is matched, and the full message is printed when it
            // is missing.
            EXPECT_NE(got.find(c.refused), std::string::npos) << c.name << ": " << got;
        }
    }
}

}  // namespace
}  // namespace vexlo
