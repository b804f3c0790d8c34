// The shared gzip codec: bounded inflation, inflation into a caller's buffer and deflation,
// checked against members built by the test fixture.
#include "io/gzip.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../stop_check.hpp"
#include "fits_fixture.hpp"

namespace vexlo {
namespace {

using namespace fits_test;

// The decoded members with nothing looked at first, through the inflation a gzip file takes.
Result<Bytes> gzip_inflate(ByteSpan in, std::size_t max_out) {
    static const std::function<Result<void>(ByteSpan)> none = [](ByteSpan) {
        return Result<void>();
    };
    return gzip_inflate_checked(in, max_out, 0, 0, none);
}

TEST(Gzip, InflateRespectsItsBound) {
    const Bytes plain = ramp(100000);
    const Bytes member = gzip(plain);
    struct Case {
        const char* name;
        std::size_t max_out;
        std::string error;  // "" when the member fits
    };
    const std::vector<Case> cases = {
        {"exact", plain.size(), ""},
        {"generous", plain.size() * 10, ""},
        {"one short", plain.size() - 1,
         "i/o error: gzip: decoded data exceeds the expected 99999 bytes by 1"},
        {"nothing allowed", 0,
         "i/o error: gzip: decoded data exceeds the expected 0 bytes by 100000"},
    };
    for (const Case& c : cases) {
        const Result<Bytes> out = gzip_inflate(member, c.max_out);
        if (c.error.empty()) {
            ASSERT_TRUE(out) << c.name << ": " << out.error().message();
            EXPECT_EQ(*out, plain) << c.name;
        } else {
            ASSERT_FALSE(out) << c.name;
            EXPECT_EQ(out.error().message(), c.error) << c.name;
        }
    }
}

// A long stream (of input or of output) stops once its call is told to; a short one (a small
// tile's) is decoded whole.
TEST(Gzip, ALongStreamStopsWhenItsCallIsToldTo) {
    Bytes noise(std::size_t{2} << 20);
    std::uint32_t x = 1;
    for (std::uint8_t& b : noise) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    const Bytes long_member = gzip(noise);
    const Bytes short_member = gzip(ramp(30000));
    ASSERT_TRUE(gzip_inflate(long_member, noise.size()));
    const Result<Bytes> stopped =
        inside_stopped_pass([&] { return gzip_inflate(long_member, noise.size()); });
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().is_interrupted());
    // A member that inflates many times over (a huge tile of one value) stops too, though its
    // input is a piece or two.
    const Bytes zeros(std::size_t{40} << 20, 0);
    const Bytes dense_member = gzip(zeros);
    ASSERT_LT(dense_member.size(), std::size_t{1} << 16);
    const Result<Bytes> dense =
        inside_stopped_pass([&] { return gzip_inflate(dense_member, zeros.size()); });
    ASSERT_FALSE(dense);
    EXPECT_TRUE(dense.error().is_interrupted());
    EXPECT_EQ(gzip_inflate(dense_member, zeros.size()).value(), zeros);
    const Result<Bytes> whole =
        inside_stopped_pass([&] { return gzip_inflate(short_member, 30000); });
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, ramp(30000));
}

TEST(Gzip, EveryMemberIsDecodedUnderOneBound) {
    Bytes three = gzip(ramp(10));
    append(three, gzip({}));
    append(three, gzip(bytes_of({1, 2, 3})));
    Bytes want = ramp(10);
    append(want, bytes_of({1, 2, 3}));
    const Result<Bytes> out = gzip_inflate(three, 1000);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, want);

    // The bound counts the members together.
    EXPECT_EQ(gzip_inflate(three, 12).error().message(),
              "i/o error: gzip: decoded data exceeds the expected 12 bytes by 1");
    // Bytes after a member that do not start another one are not data.
    Bytes padded = three;
    append(padded, bytes_of({0, 0, 0, 0x1F}));
    EXPECT_EQ(gzip_inflate(padded, 1000).value(), want);
    // A member cut short is an error, also when it is not the first.
    Bytes cut = three;
    append(cut, bytes_of({0x1F, 0x8B, 8, 0}));
    EXPECT_FALSE(gzip_inflate(cut, 1000));
}

TEST(Gzip, DeflateAppendsAGzipMemberThatInflatesBack) {
    // One deflater for every piece, as a pass keeps it from tile to tile, and one output that
    // every member is appended to, within the room reserved for it.
    GzipDeflater deflater;
    ASSERT_TRUE(deflater.make_compressor());
    const std::vector<Bytes> pieces = {Bytes{}, ramp(1), ramp(300000), Bytes(200000, 0)};
    std::size_t room = 3;
    for (const Bytes& plain : pieces)
        room += gzip_deflate_bound(plain.size());
    Bytes out{1, 2, 3};
    out.reserve(room);
    const std::uint8_t* const buffer = out.data();
    std::vector<std::size_t> starts;
    for (const Bytes& plain : pieces) {
        starts.push_back(out.size());
        const Result<void> packed = gzip_deflate(plain, deflater, out);
        ASSERT_TRUE(packed) << packed.error().message();
    }
    starts.push_back(out.size());
    EXPECT_EQ(out.data(), buffer);  // never moved: nothing was allocated
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), (Bytes{1, 2, 3}));
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const ByteSpan member = ByteSpan(out).subspan(starts[i], starts[i + 1] - starts[i]);
        ASSERT_GE(member.size(), 18u);
        EXPECT_TRUE(is_gzip(member));
        EXPECT_EQ(member[2], 8);  // deflate
        const Result<Bytes> back = gzip_inflate(member, pieces[i].size());
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, pieces[i]);
    }
    // Level 6 shrinks a long run of zeros to a small fraction.
    EXPECT_LT(starts[4] - starts[3], 1000u);
}

TEST(Gzip, CountedInflationTakesItsStateFromTheInflatersMemory) {
    // The inflater's memory is enough for zlib's state and window, member after member (each
    // takes it from the start again); with too little the member fails as out of memory,
    // never by taking memory elsewhere.
    // Bytes that do not compress come in pieces of input, after each of which zlib keeps its
    // window.
    Bytes noise(100000);
    std::uint32_t x = 1;
    for (std::uint8_t& b : noise) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    GzipInflater inflater;
    inflater.memory.resize(kGzipInflaterBytes);
    for (const Bytes& plain : {noise, Bytes(70000, 9), ramp(5), noise}) {
        Bytes out(plain.size());
        const Result<std::uint64_t> n = gzip_inflate_counted(gzip(plain), out, inflater);
        ASSERT_TRUE(n) << n.error().message();
        EXPECT_EQ(*n, plain.size());
        EXPECT_EQ(out, plain);
        EXPECT_LE(inflater.used, kGzipInflaterBytes);
    }
    EXPECT_GT(inflater.used, 32768u);  // the window came from here too
    GzipInflater small;
    small.memory.resize(16 << 10);
    Bytes out(noise.size());
    const Result<std::uint64_t> n = gzip_inflate_counted(gzip(noise), out, small);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().is_out_of_memory()) << n.error().message();
}

TEST(Gzip, TheCheckSeesTheFirstBytesBeforeTheRestIsDecoded) {
    // The member's later part is corrupt: a check that refuses the start must be reported,
    // which it only can be if nothing past the start was decoded yet.
    Bytes plain(1 << 20, 'x');
    Bytes member = gzip(plain);
    for (std::size_t i = member.size() / 2; i < member.size() - 8; ++i)
        member[i] ^= 0x5A;
    std::vector<std::size_t> seen;
    const std::function<Result<void>(ByteSpan)> refuse = [&](ByteSpan first) -> Result<void> {
        seen.push_back(first.size());
        return fail(Error::header("not FITS"));
    };
    const Result<Bytes> out = gzip_inflate_checked(member, plain.size(), 0, 2880, refuse);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "header: not FITS");
    EXPECT_EQ(seen, std::vector<std::size_t>{2880});

    // An accepted start lets decoding go on; a short stream is checked whole at its end.
    const std::function<Result<void>(ByteSpan)> accept = [&](ByteSpan first) -> Result<void> {
        seen.push_back(first.size());
        return {};
    };
    seen.clear();
    const Bytes ramp_plain = ramp(100000);
    const Result<Bytes> whole = gzip_inflate_checked(gzip(ramp_plain), 1 << 20, 2880, 2880, accept);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, ramp_plain);
    EXPECT_GE(whole->capacity(), ramp_plain.size() + 2880);  // room for the fill, from the trailer
    const Result<Bytes> short_one = gzip_inflate_checked(gzip(ramp(100)), 1 << 20, 0, 2880, accept);
    ASSERT_TRUE(short_one);
    EXPECT_EQ(seen, (std::vector<std::size_t>{2880, 100}));
}

}  // namespace
}  // namespace vexlo
