#include "hdu/update_write.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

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

    // What slot i is, as the writing takes it.
    SlotFacts facts_of(std::size_t i) const {
        if (const auto* p = std::get_if<Pending>(&slots[i])) {
            return {.pending = StoredHdu{source, p->index, std::nullopt}};
        }
        const auto* b = std::get_if<Built>(&slots[i]);
        return {.primary_capable = b == nullptr || b->primary_capable};
    }

    // Hooks over `slots` that log every question asked of them.
    ListHooks hooks() {
        ListHooks h;
        h.take = [this] {
            log.push_back("take");
            std::vector<SlotFacts> out;
            for (std::size_t i = 0; i < slots.size(); ++i)
                out.push_back(facts_of(i));
            return out;
        };
        h.build = [this](std::size_t i) {
            log.push_back("build " + std::to_string(i));
            const std::size_t k = std::get<Pending>(slots[i]).index;
            slots[i] = Stored{k, built_as[k]};
            return facts_of(i);
        };
        h.plan = [this](std::size_t i, RouteFacts facts) {
            facts.held_here = std::holds_alternative<Behind>(slots[i]);
            facts.own_file_holds_table = std::holds_alternative<Stored>(slots[i]);
            // As the bindings tell them: the file's stamp, and whether the object was taken
            // from another file object, whose copies are checked.
            facts.stored_changed = !source->check_unchanged().has_value();
            facts.taken = check_stored;
            SlotPlan out;
            out.plan = plan_gathering(facts, [&](RouteFact need, RouteFacts& f) {
                log.push_back("gather " + std::to_string(i));
                if (need == RouteFact::StoredAsScanned) {
                    f.stored_as_scanned = source->still_holds(std::get<Stored>(slots[i]).index);
                    return;
                }
                ASSERT_EQ(need, RouteFact::HeaderAsStored);
                if (std::holds_alternative<Behind>(slots[i])) {
                    f.header_as_stored = false;
                    return;
                }
                // A stored primary HDU's header serves only in the primary's place.
                f.header_as_stored = f.primary == (std::get<Stored>(slots[i]).index == 0);
            });
            if (const auto* b = std::get_if<Behind>(&slots[i])) {
                out.stored = StoredHdu{source, b->index, b->header};
            } else if (out.plan.route == Route::CopyStored || out.plan.route == Route::Refused) {
                out.stored = StoredHdu{source, std::get<Stored>(slots[i]).index, std::nullopt};
            }
            out.check_stored = check_stored;
            return out;
        };
        h.encode = [this](std::size_t i, Route route, bool primary) {
            log.push_back("encode " + std::to_string(i) + (primary ? " primary" : ""));
            EXPECT_EQ(route, Route::Encode);
            if (const auto* s = std::get_if<Stored>(&slots[i])) return s->hdu;
            return std::get<Built>(slots[i]).hdu;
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
    // Every copy's source is checked once copied, as the bindings ask for an image of a file
    // another writer may change.
    bool check_stored = false;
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
    EXPECT_EQ(log, (std::vector<std::string>{"take", "gather 1"}));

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

// A copy whose source the bindings ask to be checked is refused once another writer changed
// that file, by what the file's check says, whichever way the bytes were copied; unchecked,
// the copy stands.
TEST_F(WriteListTest, ACheckedCopyFromAFileAnotherWriterChangedStopsTheWriting) {
    const Header edited = source->header(1).value();
    struct Case {
        const char* what;
        Slot slot;
    };
    const std::vector<Case> cases = {
        {"copied whole", Stored{1, {}}},
        {"stored data behind its header", Behind{1, edited}},
    };
    // Another writer's touch moves the file's change time on.
    struct timespec later[2] = {{.tv_sec = 1, .tv_nsec = 0}, {.tv_sec = 1, .tv_nsec = 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, source_file.path.c_str(), later, 0), 0);
    const std::string refused = source->check_unchanged().error().message();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        slots = {Pending{0}, c.slot};
        check_stored = false;
        EXPECT_TRUE(write().has_value());
        check_stored = true;
        const Result<WrittenList> written = write();
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().message(), refused);
    }
}

// Bytes `with` written over the file at `at`, in place (the same file, its length kept unless
// they reach past it), or the file cut to `at` when `with` is empty.
void change_in_place(const std::string& path, std::uint64_t at, const Bytes& with) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    if (with.empty()) {
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(at)), 0);
    } else {
        EXPECT_EQ(::pwrite(fd, with.data(), with.size(), static_cast<off_t>(at)),
                  static_cast<ssize_t>(with.size()));
    }
    ::close(fd);
}

// Whatever another writer did to the file the slots are stored in, a slot's stored bytes are
// copied only where the file still holds the HDU its scan found (its header bytes as scanned,
// its data within the file); otherwise the writing stops, naming the file and the HDU, before
// anything of a moved HDU is copied. A slot never built and an object copied whole alike.
TEST_F(WriteListTest, AChangedFileIsCopiedFromOnlyWhereItStillHoldsTheHdusItsScanFound) {
    const Bytes card = [] {
        std::string text = "K007    = 'intruder'";
        text.resize(80, ' ');
        return Bytes(text.begin(), text.end());
    }();
    Bytes end_card(80, ' ');
    std::copy_n("END", 3, end_card.begin());
    // The offset of the END card of the header at `from` in the source as written.
    const auto end_of = [&](std::size_t from) {
        for (std::size_t at = from;; at += 80) {
            if (std::equal(end_card.begin(), end_card.end(), source_bytes.begin() + at)) return at;
        }
    };
    const std::uint64_t image_header = source->spans[1].data_offset - 2880;
    struct Case {
        const char* what;
        // What another writer did: bytes put at an offset; empty: the file cut there; none:
        // nothing but a touch.
        std::optional<std::pair<std::uint64_t, Bytes>> change;
        int refused_at = -1;  // the HDU the writing stops at; -1: written
    };
    Bytes grown = card;
    grown.insert(grown.end(), end_card.begin(), end_card.end());
    Bytes moved(source_bytes.begin(), source_bytes.begin() + 2880);
    moved.resize(2 * 2880, ' ');
    std::copy(moved.begin() + static_cast<std::ptrdiff_t>(end_of(0)),
              moved.begin() + static_cast<std::ptrdiff_t>(end_of(0)) + 80,
              moved.begin() + 2880 + 80);
    std::copy(card.begin(), card.end(), moved.begin() + static_cast<std::ptrdiff_t>(end_of(0)));
    std::fill_n(moved.begin() + 2880, 80, ' ');
    std::copy(card.begin(), card.end(), moved.begin() + 2880);
    moved.insert(moved.end(), source_bytes.begin() + 2880, source_bytes.end());
    const std::vector<Case> cases = {
        {"only touched", std::nullopt, -1},
        {"an image pixel patched in place, its header kept",
         std::pair{source->spans[1].data_offset, Bytes{0x7f, 0x7f}}, -1},
        {"a card put into the image's header in place", std::pair{end_of(image_header), grown}, 1},
        {"the primary header grown a block, the image moved behind it", std::pair{0, moved}, 0},
        {"the image's data cut short", std::pair{source->spans[1].data_offset, Bytes{}}, 1},
    };
    const std::vector<std::vector<Slot>> lists = {{Pending{0}, Pending{1}},
                                                  {Pending{0}, Stored{1, {}}}};
    for (const Case& c : cases) {
        for (const std::vector<Slot>& list : lists) {
            for (const bool checksums : {false, true}) {
                const bool pending = std::holds_alternative<Pending>(list[1]);
                SCOPED_TRACE(std::string(c.what) + (pending ? ", pending" : ", object") +
                             (checksums ? ", sums asked" : ""));
                // The object is asked whether its header serves, and once its file changed,
                // first whether the file still holds it; a slot never built is asked nothing.
                const std::vector<std::string> asked =
                    pending ? std::vector<std::string>{"take"}
                            : std::vector<std::string>{"take", "gather 1"};
                change_in_place(source_file.path, 0, source_bytes);
                source = std::make_shared<const FitsFile>(
                    FitsFile::open(source_file.path, true).value());
                // A file unchanged is copied without any check.
                slots = list;
                log.clear();
                ASSERT_TRUE(write(checksums).has_value());
                EXPECT_EQ(log, asked);
                struct timespec later[2] = {{.tv_sec = 1, .tv_nsec = 0},
                                            {.tv_sec = 1, .tv_nsec = 0}};
                ASSERT_EQ(::utimensat(AT_FDCWD, source_file.path.c_str(), later, 0), 0);
                if (c.change) change_in_place(source_file.path, c.change->first, c.change->second);
                log.clear();
                const Result<WrittenList> written = write(checksums);
                if (c.refused_at >= 0) {
                    ASSERT_FALSE(written.has_value());
                    const std::string& message = written.error().message();
                    EXPECT_NE(message.find(source_file.path + " was changed by another writer"),
                              std::string::npos)
                        << message;
                    EXPECT_NE(message.find("HDU " + std::to_string(c.refused_at) + " is no longer"),
                              std::string::npos)
                        << message;
                    continue;
                }
                ASSERT_TRUE(written.has_value()) << written.error().message();
                std::vector<std::string> checked = asked;
                if (!pending) checked.push_back("gather 1");
                EXPECT_EQ(log, checked);
                // What the file holds now, header and data of one moment, sums stamped when
                // asked.
                const FitsFile now = FitsFile::open(source_file.path, true).value();
                const FitsFile copy = FitsFile::open(target, true).value();
                ASSERT_EQ(copy.len(), 2u);
                for (std::size_t k = 0; k < 2; ++k) {
                    EXPECT_EQ(copy.read_data(k).value(), now.read_data(k).value()) << k;
                    EXPECT_EQ(copy.header(k).value().get("CHECKSUM").has_value(), checksums) << k;
                    if (!checksums) {
                        EXPECT_EQ(copy.headers[k], now.headers[k]) << k;
                    }
                }
            }
        }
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
        {"stored data behind a table header", Behind{1, table("'1K'")}, "", {"take", "gather 1"}},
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
