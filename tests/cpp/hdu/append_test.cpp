// append_hdus: the whole append in one call, and a file left as it was by any failure.
#include "hdu/append.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../io/fits_fixture.hpp"
#include "io/file.hpp"

namespace vexlo {
namespace {

using namespace fits_test;

// A primary image of three bytes, followed by `trailing`.
Bytes old_file(const Bytes& trailing) {
    Bytes out = hdu(primary_cards(8, {3}), Bytes{1, 2, 3});
    append(out, trailing);
    return out;
}

const std::string kXtensionStart = "XTENSION= 'IMAGE   '";
const std::vector<Bytes> kTrailing = {Bytes{}, Bytes(5760, 0),
                                      Bytes(kXtensionStart.begin(), kXtensionStart.end())};

TEST(AppendHdus, WritesEachHduInOrderBehindTheLastOne) {
    const Header small = header_of(image_ext_cards(8, {3}));
    const Header large = header_of(image_ext_cards(16, {3000}));  // more than one block
    const Bytes small_data{7, 8, 9};
    const Bytes large_data = ramp(6000);
    const std::vector<HduView> hdus = {{&small, small_data}, {&large, large_data}};
    for (const Bytes& trailing : kTrailing) {
        TempFile f(old_file(trailing));
        ASSERT_TRUE(append_hdus(f.path(), hdus)) << trailing.size();
        const Bytes back = read_back(f.path());
        const Bytes old = old_file({});
        ASSERT_EQ(back.size(), old.size() + written_len(small, 3) + written_len(large, 6000));
        EXPECT_TRUE(std::equal(old.begin(), old.end(), back.begin())) << trailing.size();
        const FitsFile file = FitsFile::open(f.path(), false).value();
        ASSERT_EQ(file.len(), 3u) << trailing.size();
        EXPECT_EQ(file.read_data(1).value(), small_data);
        EXPECT_EQ(file.read_data(2).value(), large_data);
    }
}

// A refused HDU, after others were written into the file or before any, leaves the file as
// it was opened: the old HDUs and whatever followed them, byte for byte.
TEST(AppendHdus, AnyFailureLeavesTheFileAsItWas) {
    const Header good = header_of(image_ext_cards(16, {3000}));
    const Bytes good_data = ramp(6000);
    const Header no_xtension = header_of(primary_cards(8, {3}));
    const Bytes three{1, 2, 3};
    struct Case {
        const char* name;
        std::vector<HduView> hdus;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"refused first", {{&no_xtension, three}, {&good, good_data}}, "XTENSION"},
        {"refused after one", {{&good, good_data}, {&no_xtension, three}}, "XTENSION"},
        {"data of the wrong length",
         {{&good, good_data}, {&good, three}},
         "data section is 3 bytes but header declares 6000 bytes"},
    };
    for (const Case& c : cases) {
        for (const Bytes& trailing : kTrailing) {
            const Bytes content = old_file(trailing);
            TempFile f(content);
            const Result<void> r = append_hdus(f.path(), c.hdus);
            ASSERT_FALSE(r) << c.name;
            EXPECT_NE(r.error().message().find(c.message), std::string::npos)
                << c.name << ": " << r.error().message();
            EXPECT_TRUE(read_back(f.path()) == content) << c.name << " " << trailing.size();
        }
    }
}

TEST(AppendHdus, AMissingFileIsNotMade) {
    const TempFile beside(Bytes{});
    const std::string path = beside.path() + ".missing";
    const Header h = header_of(image_ext_cards(8, {}));
    const std::vector<HduView> hdus = {{&h, {}}};
    EXPECT_FALSE(append_hdus(path, hdus));
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace vexlo
