#include "util/digest.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

namespace vexlo {
namespace {

std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(gen());
    return out;
}

// Arrays are digested by whichever build of XXH3 the processor runs, and compared with digests
// taken by another thread or call: every build must give the same digest for every length
// (XXH3 changes method at 16, 128 and 240 bytes and works in 1024-byte stripes).
TEST(Digest, EveryBuildGivesTheSameDigestAtEveryLength) {
    const std::vector<std::uint8_t> bytes = random_bytes(3 * 1024 + 100, 7);
    const std::optional<std::uint64_t> avx2_probe = digest64_avx2({});
    for (std::size_t n = 0; n <= bytes.size(); ++n) {
        const ByteSpan span(bytes.data(), n);
        const std::uint64_t portable = digest64_portable(span);
        ASSERT_EQ(digest64(span), portable) << n;
        if (avx2_probe) {
            ASSERT_EQ(digest64_avx2(span), portable) << n;
        }
    }
    const std::vector<std::uint8_t> large = random_bytes((std::size_t{5} << 20) + 13, 11);
    for (const std::size_t offset : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
        const ByteSpan span(large.data() + offset, large.size() - offset);
        EXPECT_EQ(digest64(span), digest64_portable(span)) << offset;
        if (avx2_probe) {
            EXPECT_EQ(digest64_avx2(span), digest64_portable(span)) << offset;
        }
    }
}

TEST(Digest, OneChangedBitChangesTheDigest) {
    std::vector<std::uint8_t> bytes = random_bytes(std::size_t{1} << 16, 3);
    const std::uint64_t before = digest64(bytes);
    for (const std::size_t at : {std::size_t{0}, std::size_t{1000}, bytes.size() - 1}) {
        bytes[at] ^= 0x10;
        EXPECT_NE(digest64(bytes), before) << at;
        bytes[at] ^= 0x10;
    }
    EXPECT_EQ(digest64(bytes), before);
}

}  // namespace
}  // namespace vexlo
