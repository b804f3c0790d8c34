#include "hdu/update_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "patch_fixture.hpp"
#include "util/digest.hpp"
#include "util/parallel.hpp"
#include "writer_fixture.hpp"

namespace vexlo {
namespace {

using Operation = UpdateSession::Operation;
using Turn = UpdateSession::Turn;
using OperationUpdater = UpdateSession::UpdaterAccess<Operation>;
using TurnUpdater = UpdateSession::UpdaterAccess<Turn>;

// The order is kept by the types: a guard goes down only by giving itself up (an lvalue
// cannot go down, so the guard above is never at hand below it), nothing below the operation
// goes up or sideways, guards are never copied, and only the guard above makes one below.
template <class G>
concept TakesTurnFromLvalue = requires(G& g) { g.writer_turn(); };
template <class G>
concept TakesUpdaterFromLvalue = requires(G& g) { g.updater(); };
template <class G>
concept TakesTurn = requires(G g) { std::move(g).writer_turn(); };
template <class G>
concept TakesUpdater = requires(G g) { std::move(g).updater(); };

static_assert(TakesTurn<Operation> && TakesUpdater<Operation> && TakesUpdater<Turn>);
static_assert(!TakesTurnFromLvalue<Operation> && !TakesUpdaterFromLvalue<Operation>);
static_assert(!TakesUpdaterFromLvalue<Turn>);
static_assert(!TakesTurn<const Operation> && !TakesUpdater<const Operation>);
static_assert(!TakesTurn<Turn> && !TakesTurn<OperationUpdater> && !TakesTurn<TurnUpdater>);
static_assert(!TakesUpdater<OperationUpdater> && !TakesUpdater<TurnUpdater>);
static_assert(!std::is_copy_constructible_v<Operation> && !std::is_copy_constructible_v<Turn> &&
              !std::is_copy_constructible_v<OperationUpdater> &&
              !std::is_copy_constructible_v<TurnUpdater>);
static_assert(!std::is_default_constructible_v<Turn> && !std::is_constructible_v<Turn, Operation>);
static_assert(!std::is_default_constructible_v<TurnUpdater> &&
              !std::is_constructible_v<TurnUpdater, Turn, UpdateSession::Wait>);
static_assert(!std::is_copy_constructible_v<Lent<Operation, Turn>>);

struct Misused {
    std::string what;
};

std::atomic<int> waits{0};

// The hooks a test runs with: every handed-in wait is counted, and a misuse throws.
class SessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SessionHooks hooks;
        hooks.around_wait = [](void* ctx, void (*block)(void*)) {
            waits.fetch_add(1);
            block(ctx);
        };
        hooks.misuse = [](const char* what) { throw Misused{what}; };
        set_session_hooks(hooks);
        waits.store(0);
        FitsWriter& w = file.w;
        ASSERT_TRUE(w.write_hdu(Header::new_primary(), ByteSpan()).has_value());
        file.finish();
    }
    void TearDown() override { set_session_hooks({}); }

    UpdateSession open_session() {
        return UpdateSession(patch_test::open_updater(file.path).value());
    }

    write_testing::FileWriter file;
};

// Lent guards: the guard above is empty while the one below lives, taking the updater through
// it is a misuse (never a wait on a lock this thread holds), and it is whole again afterwards.
TEST_F(SessionTest, LentGuardsLeaveTheGuardAboveEmptyUntilTheyEnd) {
    UpdateSession session = open_session();
    Operation op = session.operation();
    {
        auto turn = lend_writer_turn(op);
        EXPECT_EQ(op.session(), nullptr);
        try {
            (void)lend_updater(op);
            ADD_FAILURE() << "an empty operation took the updater";
        } catch (const Misused& e) {
            EXPECT_EQ(e.what, "updater outside update mode");
        }
        auto up = lend_updater(*turn);
        EXPECT_EQ(turn->session(), nullptr);
        EXPECT_EQ(up->hdu_count(), 1u);
    }
    EXPECT_EQ(op.session(), &session);
}

// A session without an updater takes the operation lock only.
TEST_F(SessionTest, ReadOnlySessionRefusesTheTurnAndTheUpdater) {
    UpdateSession session;
    EXPECT_FALSE(session.updating());
    try {
        (void)std::move(session.operation()).writer_turn();
        ADD_FAILURE() << "a read-only session took a writer turn";
    } catch (const Misused& e) {
        EXPECT_EQ(e.what, "writer turn outside update mode");
    }
}

// A thread that finds the operation held waits through the handed-in wait; one that said it
// already let go waits plainly; the holder's own thread takes it again without waiting.
TEST_F(SessionTest, ContendedLocksWaitThroughTheHandedInWait) {
    UpdateSession session = open_session();
    Operation held = session.operation();
    Operation again = session.operation();  // recursive: no wait
    EXPECT_EQ(waits.load(), 0);
    std::atomic<bool> got{false};
    std::thread other([&] {
        Operation op = session.operation();
        got.store(true);
    });
    while (waits.load() == 0)
        std::this_thread::yield();
    EXPECT_FALSE(got.load());
    held = Operation();
    again = Operation();
    other.join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(waits.load(), 1);

    Operation mine = session.operation();
    std::thread plain([&] { Operation op = session.operation(UpdateSession::Wait::Plain); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    mine = Operation();
    plain.join();
    EXPECT_EQ(waits.load(), 1);
}

// The writer turn is one per file on disk: a second session over the same file waits for it.
TEST_F(SessionTest, WriterTurnExcludesAnotherSessionOfTheSameFile) {
    UpdateSession first = open_session();
    UpdateSession second = open_session();
    Turn turn = first.operation().writer_turn();
    std::atomic<bool> got{false};
    std::thread other([&] {
        Turn t = second.operation().writer_turn();
        got.store(true);
    });
    while (waits.load() == 0)
        std::this_thread::yield();
    EXPECT_FALSE(got.load());
    Operation back = std::move(turn).release();
    other.join();
    EXPECT_TRUE(got.load());
}

// A list edit leaves an edit pending and every binding made before stale.
TEST_F(SessionTest, AListEditIsPendingAndMovesTheGenerationOn) {
    UpdateSession s = open_session();
    const std::uint64_t before = s.operation().updater()->generation();
    s.note_list_edit();
    EXPECT_TRUE(s.has_edits());
    EXPECT_GT(s.operation().updater()->generation(), before);
}

// Closing waits for the operation in flight, which still reads and writes through the
// updater; afterwards nothing is pending, every binding made before is stale, and the
// updater's file is closed: every use of it fails.
TEST_F(SessionTest, CloseWaitsForTheOperationInFlightThenClosesTheUpdatersFile) {
    UpdateSession s = open_session();
    s.note_edit();
    s.note_patch();
    const std::uint64_t before = s.operation().updater()->generation();
    std::optional<Operation> held = s.operation();
    std::thread closer([&] { s.close(); });
    while (waits.load() == 0)
        std::this_thread::yield();
    {
        auto up = s.operation().updater();
        const Result<Bytes> header = up->read_header(up->hdu(0));
        ASSERT_TRUE(header.has_value());
        EXPECT_TRUE(up->write_header(up->hdu(0), *header).has_value());
    }
    held.reset();
    closer.join();
    EXPECT_TRUE(s.is_closed());
    EXPECT_FALSE(s.has_edits());
    EXPECT_FALSE(s.has_patches());
    auto up = s.operation().updater();
    EXPECT_GT(up->generation(), before);
    EXPECT_FALSE(up->read_header(up->hdu(0)).has_value());
    EXPECT_FALSE(up->sync_data().has_value());
    EXPECT_TRUE(s.updating());
}

// Two threads taking the same pair of operations in opposite roles never each hold one and
// wait for the other: both are taken lower address first.
TEST_F(SessionTest, OperationPairsTakeTheLowerAddressFirst) {
    UpdateSession a;
    UpdateSession b;
    OperationPair same = lock_operations(&a, &a);
    EXPECT_EQ(same.first.session(), &a);
    EXPECT_EQ(same.second.session(), nullptr);
    same = OperationPair();
    const auto hammer = [](UpdateSession* x, UpdateSession* y) {
        for (int i = 0; i < 2000; ++i) {
            OperationPair ops = lock_operations(x, y);
            EXPECT_EQ(ops.first.session(), x);
            EXPECT_EQ(ops.second.session(), y);
        }
    };
    std::thread one(hammer, &a, &b);
    std::thread two(hammer, &b, &a);
    one.join();
    two.join();
}

// Whether `done()` holds within ten seconds: a lock the code under test fails to take or to
// let go of fails the test rather than hang it.
template <class F>
bool soon(F done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

// Sessions 0 and 1 open, 2 closed, each in the registry of holders when it holds something.
std::vector<std::shared_ptr<UpdateSession>> three_sessions() {
    std::vector<std::shared_ptr<UpdateSession>> out = {std::make_shared<UpdateSession>(),
                                                       std::make_shared<UpdateSession>(),
                                                       std::make_shared<UpdateSession>()};
    out[2]->close();
    return out;
}

// An edit of a header holds the operation of every session holding it, closed or not, and of
// the one it was reached through, holder or not, from its start to its end; the others' are
// free meanwhile.
TEST_F(SessionTest, AnEditHoldsTheOperationOfEveryHolderUntilItEnds) {
    struct Case {
        std::vector<int> holding;
        int own;  // -1: none
        std::array<bool, 3> held;
    };
    const std::vector<Case> cases = {
        {{}, -1, {false, false, false}},    {{0}, 0, {true, false, false}},
        {{0, 1}, 0, {true, true, false}},   {{1}, 0, {true, true, false}},
        {{1, 0}, -1, {true, true, false}},  {{2}, 1, {false, true, true}},
        {{2, 0, 1}, 2, {true, true, true}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const auto sessions = three_sessions();
        const auto header = std::make_shared<int>(1);
        for (const int k : c.holding)
            sessions[static_cast<std::size_t>(k)]->hold_shared(header);
        std::optional<SharedEdit> edit = SharedEdit::lock(
            header, c.own < 0 ? nullptr : sessions[static_cast<std::size_t>(c.own)]);
        const int before = waits.load();
        std::array<std::atomic<bool>, 3> got{};
        std::vector<std::thread> others;
        for (std::size_t k = 0; k < 3; ++k) {
            others.emplace_back([&, k] {
                Operation op = sessions[k]->operation();
                got[k].store(true);
            });
        }
        const auto held = static_cast<int>(std::ranges::count(c.held, true));
        for (std::size_t k = 0; k < 3; ++k) {
            if (!c.held[k]) {
                EXPECT_TRUE(soon([&] { return got[k].load(); })) << "case " << i;
            }
        }
        EXPECT_TRUE(soon([&] { return waits.load() - before >= held; })) << "case " << i;
        for (std::size_t k = 0; k < 3; ++k)
            EXPECT_EQ(got[k].load(), !c.held[k]) << "case " << i << " session " << k;
        edit.reset();
        for (std::thread& t : others)
            t.join();
        EXPECT_EQ(waits.load() - before, held) << "case " << i;
    }
}

std::atomic<int> pauses{0};
std::shared_ptr<UpdateSession> paused_holder;

// Holders marked, nothing counted yet: what the pause of the test below sees.
void check_paused_edit() {
    pauses.fetch_add(1);
    EXPECT_TRUE(paused_holder->has_edits());
}

// An edit marks every holder and the session it was reached through as it begins (a save
// that runs meanwhile takes that mark), then, as it ends, moves the count of edits on once and
// marks every holder again, one that took the header up meanwhile included; while it is under
// way no count is unchanged. The test pause comes between the mark and the change.
TEST_F(SessionTest, AnEditMarksEveryHolderAsItBeginsAndAgainAsItEnds) {
    const auto sessions = three_sessions();
    auto own = std::make_shared<UpdateSession>();
    const auto header = std::make_shared<int>(1);
    sessions[0]->hold_shared(header);
    sessions[1]->hold_shared(header);
    EditCount count;
    const std::uint64_t taken = count.now();
    EXPECT_TRUE(count.unchanged_since(taken));
    paused_holder = sessions[1];
    pause_edits_for_tests(&check_paused_edit);
    {
        const SharedEdit locks = SharedEdit::lock(header, own);
        const EditMark mark(locks, count);
        pause_edits_for_tests(nullptr);
        EXPECT_EQ(pauses.exchange(0), 1);
        EXPECT_FALSE(count.unchanged_since(taken));
        EXPECT_EQ(count.now(), taken);
        EXPECT_TRUE(own->take_edits());
        EXPECT_TRUE(sessions[0]->take_edits());
        EXPECT_TRUE(sessions[1]->take_edits());
        EXPECT_FALSE(sessions[2]->has_edits());
        sessions[2]->hold_shared(header);
    }
    paused_holder = nullptr;
    EXPECT_EQ(count.now(), taken + 1);
    EXPECT_FALSE(count.unchanged_since(taken));
    EXPECT_TRUE(count.unchanged_since(taken + 1));
    EXPECT_TRUE(own->has_edits());
    for (const auto& s : sessions)
        EXPECT_TRUE(s->has_edits());
}

// An edit that waited for a holder's operation while another session took the header up
// holds that one's too once it goes on.
TEST_F(SessionTest, AnEditTakesUpTheHoldersThatCameWhileItWaited) {
    const auto sessions = three_sessions();
    const auto header = std::make_shared<int>(1);
    sessions[0]->hold_shared(header);
    std::optional<Operation> first = sessions[0]->operation();
    std::atomic<bool> locked{false};
    std::atomic<bool> go{false};
    std::thread editor([&] {
        const SharedEdit edit = SharedEdit::lock(header, nullptr);
        locked.store(true);
        while (!go.load())
            std::this_thread::yield();
    });
    EXPECT_TRUE(soon([&] { return waits.load() > 0; }));
    sessions[1]->hold_shared(header);
    first.reset();
    EXPECT_TRUE(soon([&] { return locked.load(); }));
    const int before = waits.load();
    std::atomic<bool> got{false};
    std::thread other([&] {
        Operation op = sessions[1]->operation();
        got.store(true);
    });
    EXPECT_TRUE(soon([&] { return waits.load() > before; }));
    EXPECT_FALSE(got.load());
    go.store(true);
    editor.join();
    other.join();
    EXPECT_TRUE(got.load());
}

// Edits reached through either of two holders and operation pairs taken in either role over
// the same sessions never each hold one and wait for the other.
TEST_F(SessionTest, EditsAndOperationPairsOverTheSameSessionsTakeTheLowerAddressFirst) {
    const auto sessions = three_sessions();
    const auto header = std::make_shared<int>(1);
    sessions[0]->hold_shared(header);
    sessions[1]->hold_shared(header);
    EditCount count;
    const auto edits = [&](const std::shared_ptr<UpdateSession>& own) {
        for (int i = 0; i < 1000; ++i) {
            const SharedEdit locks = SharedEdit::lock(header, own);
            const EditMark mark(locks, count);
        }
    };
    const auto pairs = [&](UpdateSession* x, UpdateSession* y) {
        for (int i = 0; i < 1000; ++i)
            OperationPair ops = lock_operations(x, y);
    };
    std::thread one(edits, sessions[0]);
    std::thread two(edits, sessions[1]);
    std::thread three(pairs, sessions[1].get(), sessions[0].get());
    std::thread four(pairs, sessions[0].get(), sessions[1].get());
    for (std::thread* t : {&one, &two, &three, &four})
        t->join();
    EXPECT_EQ(count.now(), 2000u);
}

}  // namespace
}  // namespace vexlo

namespace vexlo {
namespace {

// The digest of a large array is the same however its parts are spread over threads, and any
// changed byte, or another length, changes it.
TEST(ArrayBytesDigest, SplitDigestDependsOnEveryByteOnly) {
    Bytes bytes(9 * (std::size_t{1} << 20) + 123);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 131 + (i >> 20));
    std::vector<std::uint64_t> seen;
    for (const std::size_t parts : {1, 3, 8}) {
        force_parts_for_tests(parts);
        seen.push_back(array_bytes_digest(bytes).value());
    }
    force_parts_for_tests(0);
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0], seen[2]);
    for (const std::size_t at : {std::size_t{0}, std::size_t{1} << 20, bytes.size() - 1}) {
        Bytes changed = bytes;
        changed[at] ^= 1;
        EXPECT_NE(array_bytes_digest(changed).value(), seen[0]) << at;
    }
    Bytes longer = bytes;
    longer.push_back(0);
    EXPECT_NE(array_bytes_digest(longer).value(), seen[0]);
    // Small arrays are hashed whole.
    const Bytes small(100, 7);
    EXPECT_EQ(array_bytes_digest(small).value(), digest64(small));
}

}  // namespace
}  // namespace vexlo

namespace vexlo {
namespace {

UpdateSession::Saved saved_digest(std::uint64_t bytes) {
    UpdateSession::Saved s;
    s.digest = ArrayDigest{bytes, {2, 3}, "<i2"};
    return s;
}

// The sessions holding an image are those with a record of it, however the record was made
// (held, bound or saved), each part of it kept apart from the others; a forgotten save leaves the file holding it, and the record goes
// with the image: another image at the same address is held by no one.
TEST(SessionRecord, HoldersAreTheSessionsWithARecord) {
    auto a = std::make_shared<UpdateSession>();
    auto b = std::make_shared<UpdateSession>();
    auto c = std::make_shared<UpdateSession>();
    // Its own allocation, apart from the count's: freed with the image while the records' weak
    // references keep the count, so that another image may take its address.
    std::shared_ptr<int> image(new int(1));
    EXPECT_TRUE(UpdateSession::holders(image).empty());
    a->hold(image);
    a->hold(image);
    b->bind(image, PatchBinding{3, 7, std::nullopt});
    c->note_saved(image, saved_digest(5));
    EXPECT_EQ(UpdateSession::holders(image), (std::vector{a, b, c}));

    EXPECT_FALSE(a->saved(image).has_value());
    EXPECT_FALSE(a->binding(image).has_value());
    ASSERT_TRUE(b->binding(image).has_value());
    EXPECT_EQ(b->binding(image)->hdu_index, 3u);
    EXPECT_EQ(b->binding(image)->generation, 7u);
    b->note_saved(image, saved_digest(6));
    EXPECT_EQ(b->binding(image)->generation, 7u);
    b->bind(image, PatchBinding{3, 8, std::nullopt});
    EXPECT_EQ(b->binding(image)->generation, 8u);
    // Unbound, the image stays held: its record keeps what else it says.
    b->unbind(image);
    EXPECT_FALSE(b->binding(image).has_value());
    EXPECT_EQ(b->saved(image)->digest, saved_digest(6).digest);
    c->forget_saved(image);
    EXPECT_FALSE(c->saved(image).has_value());
    EXPECT_EQ(UpdateSession::holders(image), (std::vector{a, b, c}));

    b.reset();
    EXPECT_EQ(UpdateSession::holders(image), (std::vector{a, c}));

    const void* at = image.get();
    image.reset();
    // Another image may take the address: the rows of the dead one are not its own.
    std::shared_ptr<int> next;
    for (int i = 0; i < 64 && (!next || next.get() != at); ++i)
        next = std::shared_ptr<int>(new int(2));
    EXPECT_TRUE(UpdateSession::holders(next).empty());
    EXPECT_FALSE(a->saved(next).has_value());
}

// A file object that drops what it held lets go of it at once: its record of an image and its
// place among the holders, of an image and of a header alike; the other holders and their
// records stay, and letting go of what one never held changes nothing.
TEST(SessionRecord, LettingGoDropsTheRecordAndTheHolding) {
    auto a = std::make_shared<UpdateSession>();
    auto b = std::make_shared<UpdateSession>();
    auto image = std::make_shared<int>(1);
    auto header = std::make_shared<int>(2);
    a->bind(image, PatchBinding{1, 2, std::nullopt});
    a->note_saved(image, saved_digest(3));
    b->hold(image, std::make_shared<SeenStamp>(FileStamp{}));
    b->note_saved(image, saved_digest(4));
    a->hold_shared(header);
    b->hold_shared(header);

    b->let_go(image);
    b->let_go(header);
    EXPECT_EQ(UpdateSession::holders(image), (std::vector{a}));
    EXPECT_EQ(UpdateSession::holders(header), (std::vector{a}));
    EXPECT_FALSE(b->saved(image).has_value());
    EXPECT_EQ(b->taken_from(image), nullptr);
    // An edit of the header is no longer pending for the file that dropped it.
    note_edit_by_holders(header);
    EXPECT_FALSE(b->take_edits());
    EXPECT_TRUE(a->take_edits());
    EXPECT_FALSE(held_elsewhere(header, a.get()));
    // The one still holding keeps its record whole.
    ASSERT_TRUE(a->binding(image).has_value());
    EXPECT_EQ(a->binding(image)->hdu_index, 1u);
    EXPECT_EQ(a->saved(image)->digest, saved_digest(3).digest);

    // Letting go twice, or of what it never held, changes nothing; taking it up again holds
    // it anew, with an empty record.
    b->let_go(image);
    auto other = std::make_shared<int>(5);
    a->let_go(other);
    EXPECT_EQ(UpdateSession::holders(image), (std::vector{a}));
    b->hold(image);
    EXPECT_EQ(UpdateSession::holders(image), (std::vector{a, b}));
    EXPECT_FALSE(b->saved(image).has_value());
}

// A header (any held thing) is held through the same registry as an image: an edit of it is
// pending for every file holding it, and it counts as held elsewhere only by another file
// object still open.
TEST(SessionRecord, AnEditReachesEveryHolderAndOnlyOpenOnesHoldElsewhere) {
    struct Case {
        std::vector<int> holding;  // 0: own, 1: another open, 2: another closed
        bool elsewhere;
    };
    const std::vector<Case> cases = {
        {{}, false},     {{0}, false},      {{1}, true},    {{2}, false},
        {{0, 2}, false}, {{0, 1, 2}, true}, {{2, 1}, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::vector<std::shared_ptr<UpdateSession>> sessions = {std::make_shared<UpdateSession>(),
                                                                std::make_shared<UpdateSession>(),
                                                                std::make_shared<UpdateSession>()};
        sessions[2]->close();
        const auto header = std::make_shared<int>(1);
        const auto unrelated = std::make_shared<int>(2);
        // Held twice by each: listed once.
        for (int twice = 0; twice < 2; ++twice) {
            for (const int k : cases[i].holding)
                sessions[static_cast<std::size_t>(k)]->hold_shared(header);
        }
        EXPECT_EQ(UpdateSession::holders(header).size(), cases[i].holding.size()) << "case " << i;
        // Holding it leaves no record of an image.
        for (const int k : cases[i].holding)
            EXPECT_FALSE(sessions[static_cast<std::size_t>(k)]->saved(header)) << "case " << i;
        EXPECT_EQ(held_elsewhere(header, sessions[0].get()), cases[i].elsewhere) << "case " << i;
        EXPECT_FALSE(held_elsewhere(unrelated, sessions[0].get())) << "case " << i;
        note_edit_by_holders(unrelated);
        for (const auto& s : sessions)
            EXPECT_FALSE(s->has_edits()) << "case " << i;
        note_edit_by_holders(header);
        for (std::size_t k = 0; k < 2; ++k) {
            const bool holds = std::ranges::count(cases[i].holding, static_cast<int>(k)) != 0;
            EXPECT_EQ(sessions[k]->take_edits(), holds) << "case " << i << " session " << k;
        }
    }
}

// A session keeps each of many images' records apart, whatever images died among them, and
// lets go of what a dead image's record held (the stamp of the file it was taken from) once
// enough records were made after it; an image that takes a dead one's address starts with a record
// of its own.
TEST(SessionRecord, ManyImagesKeepTheirOwnRecords) {
    auto session = std::make_shared<UpdateSession>();
    const auto stamp = std::make_shared<const SeenStamp>(FileStamp{});
    std::vector<std::shared_ptr<int>> images;
    for (int i = 0; i < 1000; ++i) {
        images.push_back(std::make_shared<int>(i));
        session->hold(images.back(), stamp);
        session->bind(images.back(), PatchBinding{static_cast<std::size_t>(i), 1, {}});
        if (i % 3 == 0) session->note_saved(images.back(), saved_digest(i));
    }
    // Every other image dies; the living ones' records are theirs.
    for (std::size_t i = 0; i < images.size(); i += 2)
        images[i].reset();
    for (int i = 0; i < 1000; ++i) {
        const std::shared_ptr<int>& image = images[static_cast<std::size_t>(i)];
        if (!image) continue;
        ASSERT_TRUE(session->binding(image).has_value()) << i;
        EXPECT_EQ(session->binding(image)->hdu_index, static_cast<std::size_t>(i));
        EXPECT_EQ(session->saved(image).has_value(), i % 3 == 0) << i;
        if (i % 3 == 0) {
            EXPECT_EQ(session->saved(image)->digest->bytes, std::uint64_t(i));
        }
    }
    // New records, enough to pass any sweep of the dead ones, which then hold the stamp no more
    // (of another size, so that none takes a dead one's address).
    using Other = std::array<char, 200>;
    std::vector<std::shared_ptr<Other>> later;
    for (int i = 0; i < 3000; ++i) {
        later.push_back(std::make_shared<Other>());
        session->hold(later.back());
    }
    EXPECT_EQ(stamp.use_count(), 1 + 500);
    images.clear();
    for (int i = 0; i < 3000; ++i)
        session->hold(std::make_shared<Other>());
    EXPECT_EQ(stamp.use_count(), 1);
    for (const std::shared_ptr<Other>& image : later) {
        EXPECT_FALSE(session->binding(image).has_value());
        EXPECT_FALSE(session->saved(image).has_value());
    }

    // An image at a dead one's address: a record of its own, and the session holds it.
    auto dead = std::make_shared<int>(7);
    session->note_saved(dead, saved_digest(7));
    const void* at = dead.get();
    dead.reset();
    std::shared_ptr<int> next;
    for (int i = 0; i < 64 && (!next || next.get() != at); ++i)
        next = std::make_shared<int>(8);
    EXPECT_FALSE(session->saved(next).has_value());
    session->hold(next);
    EXPECT_FALSE(session->saved(next).has_value());
    EXPECT_EQ(UpdateSession::holders(next), (std::vector{session}));
    session->note_saved(next, saved_digest(8));
    EXPECT_EQ(session->saved(next)->digest->bytes, 8u);
}

// A patch written into one file leaves every other file holding the image to save it: they
// forget what they saved and have an edit pending; the file written keeps its record.
TEST(SessionRecord, APatchElsewhereMarksTheOtherHolders) {
    auto written = std::make_shared<UpdateSession>();
    auto other = std::make_shared<UpdateSession>();
    auto stranger = std::make_shared<UpdateSession>();
    auto image = std::make_shared<int>(1);
    auto unrelated = std::make_shared<int>(2);
    written->note_saved(image, saved_digest(1));
    other->note_saved(image, saved_digest(2));
    stranger->note_saved(unrelated, saved_digest(3));
    mark_other_holders(image, written.get());
    EXPECT_TRUE(written->saved(image).has_value());
    EXPECT_FALSE(written->take_edits());
    EXPECT_FALSE(other->saved(image).has_value());
    EXPECT_TRUE(other->take_edits());
    EXPECT_TRUE(stranger->saved(unrelated).has_value());
    EXPECT_FALSE(stranger->take_edits());
    // Changed in memory: every holder saves it.
    mark_other_holders(image, nullptr);
    EXPECT_FALSE(written->saved(image).has_value());
    EXPECT_TRUE(written->take_edits());
}

// Stored pixels copied by a rewrite: the other files' records that saved them from that very
// place follow them; any other record stays as it was.
TEST(SessionRecord, CopiedStoredPixelsAreFollowedByTheRecordsThatSavedThem) {
    auto before = std::make_shared<int>(10);
    auto now = std::make_shared<int>(11);
    auto elsewhere = std::make_shared<int>(12);
    const auto stored = [](const std::shared_ptr<int>& file, std::size_t index) {
        UpdateSession::Saved s;
        s.stored = true;
        s.source_file = file;
        s.index = index;
        return s;
    };
    struct Case {
        std::optional<UpdateSession::Saved> saved;
        bool follows;
    };
    const std::vector<Case> cases = {
        {stored(before, 2), true},
        {stored(before, 1), false},
        {stored(elsewhere, 2), false},
        {saved_digest(4), false},
        {std::nullopt, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto image = std::make_shared<int>(1);
        auto rewriting = std::make_shared<UpdateSession>();
        auto other = std::make_shared<UpdateSession>();
        rewriting->note_saved(image, stored(before, 2));
        other->hold(image);
        if (cases[i].saved) other->note_saved(image, *cases[i].saved);
        follow_copied_pixels(image, rewriting.get(), before, 2, now, 5);
        const std::optional<UpdateSession::Saved> got = other->saved(image);
        ASSERT_EQ(got.has_value(), cases[i].saved.has_value()) << "case " << i;
        if (cases[i].follows) {
            EXPECT_EQ(got->source_file.lock(), now) << "case " << i;
            EXPECT_EQ(got->index, 5u) << "case " << i;
        } else if (got) {
            EXPECT_EQ(got->source_file.lock(), cases[i].saved->source_file.lock()) << "case " << i;
            EXPECT_EQ(got->index, cases[i].saved->index) << "case " << i;
        }
        // The rewriting session's own record is its own to write.
        EXPECT_EQ(rewriting->saved(image)->source_file.lock(), before) << "case " << i;
    }
}

// What a rewrite records of an image it wrote, by how it rebound it: its array as the save
// saw it, else its stored pixels where they lie now, else no pixels; the file it copied the
// stored pixels into; nothing for an image not rebound or kept compressed. Only an image that
// now reads from the new file, or from none, counts its array as saved in its own record.
TEST(SessionRecord, ARewriteRecordsWhatItWroteByHowItRebound) {
    const auto source = std::make_shared<int>(1);
    const auto written = std::shared_ptr<const FitsFile>(std::make_shared<FitsFile>());
    const ArrayDigest digest{9, {4}, "<f4"};
    struct Case {
        Rebind what;
        bool digest, source, copied;
        // Expected: none recorded, or recorded with a digest, as stored pixels, as held.
        bool recorded, with_digest, stored, held;
        bool own_array;
        // The save's array was taken as the image's own: recorded as that, never as a copy
        // of its digest nor as stored pixels.
        bool taken_as_own = false;
    };
    const std::vector<Case> cases = {
        {Rebind::Nothing, true, true, true, false, false, false, false, false},
        {Rebind::CompressedTable, true, true, true, false, false, false, false, false},
        {Rebind::ReadFromNew, true, true, false, true, true, false, false, true},
        {Rebind::ReadFromNew, false, true, true, true, false, true, true, true},
        {Rebind::ReadFromNew, false, true, false, true, false, false, false, true, true},
        {Rebind::ReadFromNew, false, true, true, true, false, false, true, true, true},
        {Rebind::SavedHere, true, true, false, true, true, false, false, false},
        {Rebind::SavedHere, false, true, true, true, false, true, true, false},
        // Built in memory without pixels, or its array swapped during the save.
        {Rebind::SavedHere, false, false, false, true, false, false, false, false},
        {Rebind::ArrayOnly, true, false, false, true, true, false, false, true},
        {Rebind::ArrayOnly, false, false, false, true, false, false, false, true},
        {Rebind::ArrayOnly, false, false, false, true, false, false, false, true, true},
        {Rebind::Nothing, false, true, false, false, false, false, false, false, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        RewrittenImage image;
        image.what = c.what;
        image.stored_copied = c.copied;
        image.index = 4;
        image.own_array = c.taken_as_own;
        if (c.digest) image.digest = digest;
        if (c.source) {
            image.source_file = source;
            image.source_index = 2;
        }
        image.written = written;
        EXPECT_EQ(rewrite_saves_own_array(c.what), c.own_array) << "case " << i;
        const std::optional<UpdateSession::Saved> got = saved_by_rewrite(image);
        ASSERT_EQ(got.has_value(), c.recorded) << "case " << i;
        if (!got) continue;
        EXPECT_EQ(got->digest.has_value(), c.with_digest) << "case " << i;
        if (got->digest) {
            EXPECT_EQ(*got->digest, digest) << "case " << i;
        }
        EXPECT_EQ(got->own_array, c.taken_as_own) << "case " << i;
        EXPECT_EQ(got->stored, c.stored) << "case " << i;
        if (got->stored) {
            EXPECT_EQ(got->source_file.lock(), source) << "case " << i;
            EXPECT_EQ(got->index, 2u) << "case " << i;
        }
        EXPECT_EQ(got->held.lock() == written, c.held) << "case " << i;
        if (c.held) {
            EXPECT_EQ(got->held_index, 4u) << "case " << i;
        }
    }
}

// A record tells plan_array_check what was saved; stored pixels count as the image's own only
// while it still reads them from the same place.
TEST(SessionRecord, ARecordTellsWhatWasSaved) {
    const auto file = std::make_shared<int>(1);
    const auto other = std::make_shared<int>(2);
    UpdateSession::Saved stored;
    stored.stored = true;
    stored.source_file = file;
    stored.index = 3;
    UpdateSession::Saved own;
    own.own_array = true;
    // Saved as stored pixels, then its array as the image's own: the array tells.
    UpdateSession::Saved own_after_stored = stored;
    own_after_stored.own_array = true;
    struct Case {
        std::optional<UpdateSession::Saved> saved;
        std::shared_ptr<const void> source;
        std::size_t index;
        LastSaved want;
        bool same_source;
    };
    const std::vector<Case> cases = {
        {std::nullopt, file, 3, LastSaved::Never, false},
        {saved_digest(1), file, 3, LastSaved::Array, false},
        {stored, file, 3, LastSaved::StoredPixels, true},
        {stored, file, 2, LastSaved::StoredPixels, false},
        {stored, other, 3, LastSaved::StoredPixels, false},
        {stored, nullptr, 3, LastSaved::StoredPixels, false},
        {UpdateSession::Saved{}, file, 3, LastSaved::NoPixels, false},
        {own, file, 3, LastSaved::Array, false},
        {own, nullptr, 0, LastSaved::Array, false},
        {own_after_stored, file, 3, LastSaved::Array, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ArrayFacts facts;
        facts.same_source = true;
        saved_facts(cases[i].saved, cases[i].source, cases[i].index, facts);
        EXPECT_EQ(facts.saved, cases[i].want) << "case " << i;
        EXPECT_EQ(facts.same_source, cases[i].same_source) << "case " << i;
    }
}

// A binding names the HDU of the scan it was made from, and carries a target only where the
// header there describes an image a patch can write into: a plain image whose data section the
// scan sized for it; not a table, not an image whose cards claim more data than the scan found,
// not an index beyond the scan. Made from the header given or from the one the scan holds, it
// is the same binding.
TEST(SessionRecord, ABindingTargetsOnlyAnImageThePatchCanWrite) {
    using write_testing::extension_cards;
    using write_testing::header_of;
    using write_testing::primary_cards;
    const auto block = [](std::vector<std::string> cards) {
        cards.push_back("END");
        Bytes h = header_of(cards).bytes();
        h.resize((h.size() + 2879) / 2880 * 2880, ' ');
        return h;
    };
    const auto data = [](std::size_t n) { return Bytes(n == 0 ? 0 : (n + 2879) / 2880 * 2880, 0); };
    std::vector<std::string> table = extension_cards("BINTABLE", {"4", "1"});
    table.push_back(write_testing::kv("TFIELDS", "1"));
    table.push_back(write_testing::kv("TFORM1", "'J'"));
    Bytes file;
    for (const Bytes& part : {block(primary_cards({"3", "2"}, 16)), data(12), block(table), data(4),
                              block(extension_cards("IMAGE", {"5"}, -32)), data(20)}) {
        file.insert(file.end(), part.begin(), part.end());
    }
    write_testing::TempDir dir;
    const std::string path = dir.file("bind.fits");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
    const auto scan = std::make_shared<const FitsFile>(FitsFile::open(path, false).value());
    ASSERT_EQ(scan->len(), 3u);
    struct Case {
        std::size_t index;
        std::optional<Header> header;  // none: the scan's own
        bool target;
        Bitpix bitpix;
        std::vector<std::uint64_t> axes;
    };
    const std::vector<Case> cases = {
        {0, std::nullopt, true, Bitpix::I16, {3, 2}},
        {0, scan->header(0).value(), true, Bitpix::I16, {3, 2}},
        {1, std::nullopt, false, {}, {}},
        {2, std::nullopt, true, Bitpix::F32, {5}},
        // Cards claiming more pixels than the scan sized the data section for.
        {2, header_of(extension_cards("IMAGE", {"5000"}, -32)), false, {}, {}},
        {3, std::nullopt, false, {}, {}},
        {3, header_of(primary_cards({"3", "2"}, 16)), false, {}, {}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const PatchBinding b = c.header ? patch_binding(*scan, c.index, 7, *c.header)
                                        : patch_binding(*scan, c.index, 7);
        EXPECT_EQ(b.hdu_index, c.index) << "case " << i;
        EXPECT_EQ(b.generation, 7u) << "case " << i;
        ASSERT_EQ(b.target.has_value(), c.target) << "case " << i;
        if (!b.target) continue;
        EXPECT_EQ(b.target->bitpix, c.bitpix) << "case " << i;
        EXPECT_EQ(b.target->axes, c.axes) << "case " << i;
    }
}

// Moves `count` on by `n` edits of something no file object holds.
void edit_times(EditCount& count, int n) {
    for (int i = 0; i < n; ++i) {
        const SharedEdit locks = SharedEdit::lock(nullptr, nullptr);
        const EditMark mark(locks, count);
    }
}

// A session's record that its file stores a header holds at the count of edits it was made at
// and no other, and not while an edit is under way; a later record moves it on, and letting go
// of the header drops it. A dead header's record does not serve a new one at its address.
TEST(SessionRecord, AHeaderIsStoredAtTheCountOfEditsRecorded) {
    UpdateSession s;
    const auto header = std::make_shared<int>(1);
    const auto other = std::make_shared<int>(2);
    EditCount edits;
    EXPECT_FALSE(s.header_stored(header, edits));
    edit_times(edits, 3);
    s.note_header_stored(header, edits.now());
    EXPECT_TRUE(s.header_stored(header, edits));
    EXPECT_FALSE(s.header_stored(other, edits));
    {
        const SharedEdit locks = SharedEdit::lock(header, nullptr);
        const EditMark mark(locks, edits);
        EXPECT_FALSE(s.header_stored(header, edits));
    }
    EXPECT_FALSE(s.header_stored(header, edits));
    // Recorded one edit ahead or behind, the record speaks for no count the header reaches.
    s.note_header_stored(header, edits.now() + 1);
    EXPECT_FALSE(s.header_stored(header, edits));
    s.note_header_stored(header, edits.now() - 1);
    EXPECT_FALSE(s.header_stored(header, edits));
    s.note_header_stored(header, edits.now());
    EXPECT_TRUE(s.header_stored(header, edits));
    // Another session's record is its own.
    UpdateSession t;
    EXPECT_FALSE(t.header_stored(header, edits));
    s.let_go(header);
    EXPECT_FALSE(s.header_stored(header, edits));

    // A header freed apart from its count, so that a new one takes its address.
    auto* cell = new int(7);
    {
        const std::shared_ptr<int> dead(cell, [](int*) {});
        s.note_header_stored(dead, edits.now());
    }
    const std::shared_ptr<int> reborn(cell, [](int* p) { delete p; });
    EXPECT_FALSE(s.header_stored(reborn, edits));
}

// The objects bound at the generation the sync made durable show their HDU's restamped
// cards; an object bound before or not at all, or one whose HDU was not restamped, shows none.
TEST(RestampedShown, OnlyObjectsBoundAtTheSyncedGenerationTakeTheirHdusCards) {
    const std::vector<RestampedCards> restamped = {{1, {}, {}}, {3, {}, {}}};
    const auto at = [](std::size_t index, std::uint64_t generation) {
        return std::optional<PatchBinding>(PatchBinding{index, generation, std::nullopt});
    };
    const std::vector<std::optional<PatchBinding>> bindings = {
        at(1, 7),                // patched at the synced generation
        at(3, 6),                // bound before a list edit
        std::nullopt,            // not bound to this file
        at(2, 7),                // its HDU not restamped
        at(3, 7),     at(1, 7),  // the same HDU in a second place of the list
    };
    const std::vector<const RestampedCards*> shown = restamped_shown(bindings, 7, restamped);
    const std::vector<const RestampedCards*> want = {&restamped[0], nullptr,       nullptr,
                                                     nullptr,       &restamped[1], &restamped[0]};
    EXPECT_EQ(shown, want);
    EXPECT_EQ(restamped_shown(bindings, 7, {}),
              std::vector<const RestampedCards*>(bindings.size(), nullptr));
}

}  // namespace
}  // namespace vexlo
