#include "hdu/update_write.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "hdu/builders.hpp"
#include "table_fixture.hpp"
#include "writer_fixture.hpp"

namespace vexlo {
namespace {

// A slot never built: HDU `index` of the source file.
struct Pending {
    std::size_t index;
};
// An object whose data the source file holds at `index` (as a table read from it): copied whole
// while its header there serves at its place, else encoded as `hdu`.
struct Stored {
    std::size_t index;
    OwnedHdu hdu;
};
// An object made in memory, written from `hdu`.
struct Built {
    OwnedHdu hdu;
    bool primary_capable = true;
};
// An object whose stored data the source file holds at `index` (as an image read from it),
// written behind its edited `header`.
struct Behind {
    std::size_t index;
    Header header;
};
using Slot = std::variant<Pending, Stored, Built, Behind>;

std::string route_name(Route r) {
    switch (r) {
        case Route::CopyStored:
            return "CopyStored";
        case Route::Encode:
            return "Encode";
        case Route::StoredBehindHeader:
            return "StoredBehindHeader";
        default:
            return "other";
    }
}

class WriteListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(
            write_testing::write_primary_and_image(source_file.w, Bytes{0, 1, 0, 2, 0, 3, 0, 4}));
        source_bytes = source_file.finish();
        source = std::make_shared<const FitsFile>(FitsFile::open(source_file.path, true).value());
    }

    // Hooks over `slots` that log every question asked of them.
    ListHooks hooks() {
        ListHooks h;
        h.take = [this] {
            log.push_back("take");
            return slots.size();
        };
        h.pending = [this](std::size_t i) -> std::optional<StoredCopy> {
            const auto* p = std::get_if<Pending>(&slots[i]);
            if (!p) return std::nullopt;
            return StoredCopy{source, p->index, std::nullopt};
        };
        h.build = [this](std::size_t i) {
            log.push_back("build " + std::to_string(i));
            const std::size_t k = std::get<Pending>(slots[i]).index;
            slots[i] = Stored{k, built_as[k]};
        };
        h.placing = [this](std::size_t i) {
            const auto* b = std::get_if<Built>(&slots[i]);
            return PlacingFacts{.primary_capable = b == nullptr || b->primary_capable};
        };
        h.route_facts = [this](std::size_t i, RouteFacts& facts) {
            facts.held_here = std::holds_alternative<Behind>(slots[i]);
            facts.stored_table = std::holds_alternative<Stored>(slots[i]);
        };
        h.gather = [this](std::size_t i, RouteFact need, RouteFacts& facts) {
            log.push_back("gather " + std::to_string(i));
            ASSERT_EQ(need, RouteFact::HeaderAsStored);
            if (std::holds_alternative<Behind>(slots[i])) {
                facts.header_as_stored = false;
                return;
            }
            // A stored primary HDU's header serves only in the primary's place.
            facts.header_as_stored = facts.primary == (std::get<Stored>(slots[i]).index == 0);
        };
        h.stored = [this](std::size_t i, Route route) {
            if (const auto* b = std::get_if<Behind>(&slots[i])) {
                EXPECT_EQ(route, Route::StoredBehindHeader);
                return StoredCopy{source, b->index, b->header};
            }
            EXPECT_EQ(route, Route::CopyStored);
            return StoredCopy{source, std::get<Stored>(slots[i]).index, std::nullopt};
        };
        h.encode = [this](std::size_t i, Route route, bool primary) {
            log.push_back("encode " + std::to_string(i) + (primary ? " primary" : ""));
            EXPECT_EQ(route, Route::Encode);
            if (const auto* s = std::get_if<Stored>(&slots[i])) return s->hdu;
            return std::get<Built>(slots[i]).hdu;
        };
        h.copied_from = [this](std::size_t i, const FitsFile& file) {
            EXPECT_EQ(&file, source.get());
            log.push_back("copied " + std::to_string(i));
        };
        return h;
    }

    // The list written into a new file, with what writing it returned.
    Result<WrittenList> write(bool checksums = false) {
        BufWriter out = BufWriter::create(target, true).value();
        FitsWriter writer = FitsWriter::borrowing(out, 0, checksums);
        Result<WrittenList> written = write_list(hooks(), false, writer, out);
        EXPECT_TRUE(std::move(writer).finish().has_value());
        EXPECT_TRUE(out.flush().has_value());
        return written;
    }

    static std::vector<std::string> routes(const WrittenList& w) {
        std::vector<std::string> out;
        for (const std::optional<Route>& r : w.routes)
            out.push_back(r ? route_name(*r) : "-");
        return out;
    }

    write_testing::FileWriter source_file;
    Bytes source_bytes;
    std::shared_ptr<const FitsFile> source;
    std::string target = source_file.dir.file("new.fits");
    std::vector<Slot> slots;
    // What a pending slot of stored HDU k becomes once built.
    std::vector<OwnedHdu> built_as;
    std::vector<std::string> log;
};

TEST_F(WriteListTest, SlotsStoredAtTheirPlaceAreCopiedByteForByteAskingOnlyWhatTheRouteNeeds) {
    slots = {Pending{0}, Stored{1, {}}};
    const Result<WrittenList> written = write();
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(write_testing::read_file(target), source_bytes);
    EXPECT_FALSE(written->padded);
    EXPECT_EQ(routes(*written), (std::vector<std::string>{"-", "CopyStored"}));
    // The pending slot is asked nothing; the object only whether its header serves.
    EXPECT_EQ(log, (std::vector<std::string>{"take", "gather 1", "copied 1"}));

    // Sums asked of every HDU: the same HDUs, stamped afresh as they stream past.
    log.clear();
    ASSERT_TRUE(write(true).has_value());
    const FitsFile copy = FitsFile::open(target, true).value();
    ASSERT_EQ(copy.len(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_TRUE(copy.header(k).value().get("CHECKSUM").has_value()) << k;
        EXPECT_EQ(copy.read_data(k).value(), source->read_data(k).value()) << k;
    }
}

TEST_F(WriteListTest, SlotsWhosePlaceChangedAreBuiltAndATableFirstGoesBehindAnEmptyPrimary) {
    // An extension that cannot be the primary HDU, as a table.
    const Header table = image_header(Bitpix::U8, std::vector<std::uint64_t>{}, false).value();
    const OwnedHdu primary_of_1{Header::new_primary(), {}};
    built_as = {OwnedHdu{}, primary_of_1};
    struct Case {
        const char* what;
        std::vector<Slot> slots;
        bool padded;
        std::vector<std::string> routes;
        std::vector<std::string> log;
    };
    const std::vector<Case> cases = {
        {"a stored extension put first is built and encoded as the primary",
         {Pending{1}},
         false,
         {"Encode"},
         {"take", "build 0", "gather 0", "encode 0 primary"}},
        {"an HDU that cannot be the primary first: an empty primary goes in front",
         {Built{{table, {}}, false}},
         true,
         {"Encode"},
         {"take", "encode 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        slots = c.slots;
        log.clear();
        const Result<WrittenList> written = write();
        ASSERT_TRUE(written.has_value()) << written.error().message();
        EXPECT_EQ(written->padded, c.padded);
        EXPECT_EQ(routes(*written), c.routes);
        EXPECT_EQ(log, c.log);
        const FitsFile now = FitsFile::open(target, true).value();
        EXPECT_EQ(now.len(), c.padded ? 2u : 1u);
    }
}

TEST_F(WriteListTest, AStoredHduNoLongerInItsFileStopsTheWriting) {
    slots = {Pending{0}, Stored{7, {}}};
    const Result<WrittenList> written = write();
    ASSERT_FALSE(written.has_value());
    EXPECT_NE(written.error().message().find("HDU 7 is no longer in the file"), std::string::npos)
        << written.error().message();
    // Nothing is taken for read from it.
    EXPECT_EQ(log, (std::vector<std::string>{"take", "gather 1"}));
}

// A header written other than as stored, streamed over stored data or encoded, must describe
// its table's rows: a column narrower than the row stops the writing before the HDU is copied.
TEST_F(WriteListTest, HeadersNotWrittenAsStoredMustDescribeTheirTablesRows) {
    // One row over the stored image's 8 bytes of data.
    const auto table = [](const char* tform) {
        return table_testing::make_header({{"XTENSION", "'BINTABLE'"},
                                           {"BITPIX", "8"},
                                           {"NAXIS", "2"},
                                           {"NAXIS1", "8"},
                                           {"NAXIS2", "1"},
                                           {"PCOUNT", "0"},
                                           {"GCOUNT", "1"},
                                           {"TFIELDS", "1"},
                                           {"TFORM1", tform}});
    };
    const Bytes row{0, 1, 0, 2, 0, 3, 0, 4};
    const std::string narrower = "header: TFORM1 takes 4 bytes of each row, not NAXIS1 = 8";
    struct Case {
        const char* what;
        Slot slot;
        std::string refused;  // empty: written
        std::vector<std::string> log;
    };
    const std::vector<Case> cases = {
        {"stored data behind a table header",
         Behind{1, table("'1K'")},
         "",
         {"take", "gather 1", "copied 1"}},
        {"stored data behind a narrower column",
         Behind{1, table("'1E'")},
         narrower,
         {"take", "gather 1"}},
        {"a table encoded", Built{{table("'1K'"), row}, false}, "", {"take", "encode 1"}},
        {"a narrower column encoded",
         Built{{table("'1E'"), row}, false},
         narrower,
         {"take", "encode 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        slots = {Pending{0}, c.slot};
        log.clear();
        const Result<WrittenList> written = write();
        EXPECT_EQ(written ? std::string() : written.error().message(), c.refused);
        EXPECT_EQ(log, c.log);
    }
}

}  // namespace
}  // namespace vexlo
