#include "hdu/table_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "../be_bytes.hpp"
#include "../io/fits_fixture.hpp"
#include "hdu/load.hpp"
#include "io/source.hpp"
#include "util/parallel.hpp"

namespace vexlo {
namespace {

using namespace fits_test;

constexpr std::uint64_t kRows = 6;

// A primary HDU, then a table of D, J (TNULL 7), K, 2B and E columns and 6 bytes of fill
// past them in each row (row_size 32), and `heap` bytes of a heap no column points into:
// nothing in it can fail to decode.
Bytes table_file(std::uint64_t heap = 0) {
    Bytes rows;
    for (std::uint64_t r = 0; r < kRows; ++r) {
        push_be_f64(0.5 * static_cast<double>(r), rows);
        push_be_u32(r == 2 ? 7 : static_cast<std::uint32_t>(10 * r), rows);
        push_be_u64(static_cast<std::uint64_t>(r) << 40, rows);
        rows.push_back(static_cast<std::uint8_t>(r));
        rows.push_back(static_cast<std::uint8_t>(200 + r));
        push_be_f32(static_cast<float>(r) - 1.5f, rows);
        rows.resize(rows.size() + 6, 0);
    }
    rows.resize(rows.size() + heap, 0x5a);
    Bytes content = hdu(primary_cards(8, {}));
    append(content,
           hdu({kv("XTENSION", "'BINTABLE'"), kv("BITPIX", 8), kv("NAXIS", 2), kv("NAXIS1", 32),
                kv("NAXIS2", static_cast<long long>(kRows)),
                kv("PCOUNT", static_cast<long long>(heap)), kv("GCOUNT", 1),
                kv("TFIELDS", 5), kv("TFORM1", "'D'"), kv("TFORM2", "'J'"), kv("TNULL2", 7),
                kv("TFORM3", "'K'"), kv("TFORM4", "'2B'"), kv("TFORM5", "'E'")},
               rows));
    return content;
}

// A decoded column as text, so that two readings can be compared whole.
std::string text_of(const DecodedColumn& c) {
    std::string out;
    if (const auto* f = std::get_if<Float64Values>(&c)) {
        for (const double v : f->values)
            out += std::to_string(v) + " ";
    } else if (const auto* i = std::get_if<IntValues>(&c)) {
        for (std::size_t k = 0; k < i->values.size(); ++k)
            out += (i->nulls.empty() || i->nulls[k] == 0 ? std::to_string(i->values[k]) : "null") +
                   " ";
    } else if (const auto* t = std::get_if<Strings>(&c)) {
        for (std::uint64_t k = 0; k < t->size(); ++k)
            out += "'" + t->at(k) + "' ";
    } else if (const auto* l = std::get_if<Logicals>(&c)) {
        for (const std::uint8_t v : l->values)
            out += v == 2 ? "null " : v == 1 ? "true " : "false ";
    } else {
        const PerRow& cells = std::get<PerRow>(c);
        for (std::uint64_t k = 0; k < cells.size(); ++k)
            out += cells.cell(k).debug() + " ";
    }
    return out;
}

struct Readers {
    std::shared_ptr<const FitsFile> file;
    TableReader unread;
    TableReader held;
};

Readers open_readers(const std::string& path) {
    auto file = std::make_shared<const FitsFile>(FitsFile::open(path, true).value());
    std::optional<BinTableHdu> layout = load_unread_bintable(*file, 1, *file->header(1)).value();
    EXPECT_TRUE(layout.has_value());
    TableReader unread = TableReader::of_unread(std::move(*layout), file, 1).value();
    // The held table is loaded from a file of its own, whose cache it fills.
    auto other = std::make_shared<const FitsFile>(FitsFile::open(path, true).value());
    Hdu loaded = load_hdu(*other, 1).value();
    TableReader held =
        TableReader::of_record(std::move(std::get<BinTableHdu>(loaded.value)), other).value();
    return {file, std::move(unread), std::move(held)};
}

// A table read unread from its file reads every column, row and block-wise pass as the same
// table held in memory does, without loading its data section until a whole column asks.
TEST(TableReader, UnreadTableReadsAsTheHeldOne) {
    const Bytes content = table_file();
    for (const bool compress : {false, true}) {
        TempFile tmp(compress ? gzip(content) : content);
        Readers r = open_readers(tmp.path());
        const std::string ctx = compress ? "gzip" : "plain";
        EXPECT_TRUE(r.unread.rows_unread()) << ctx;
        EXPECT_FALSE(r.held.rows_unread()) << ctx;
        EXPECT_FALSE(r.unread.layout().holds_data()) << ctx;

        for (std::size_t c = 0; c < 5; ++c) {
            EXPECT_EQ(text_of(r.unread.column_rows(c, 1, 4).value()),
                      text_of(r.held.column_rows(c, 1, 4).value()))
                << ctx << " column " << c;
        }
        EXPECT_EQ(text_of(r.unread.column_rows(1, 0, kRows).value()), "0 10 null 30 40 50 ");
        const std::vector<DecodedColumn> row_unread = r.unread.row(3).value();
        const std::vector<DecodedColumn> row_held = r.held.row(3).value();
        ASSERT_EQ(row_unread.size(), 5u);
        ASSERT_EQ(row_held.size(), 5u);
        for (std::size_t c = 0; c < 5; ++c)
            EXPECT_EQ(text_of(row_unread[c]), text_of(row_held[c])) << ctx << " column " << c;
        EXPECT_EQ(r.unread.row(kRows).error().message(), "data: row 6 out of range (n_rows = 6)");

        std::vector<double> d_unread(kRows), d_held(kRows);
        std::vector<std::int64_t> j_unread(kRows), j_held(kRows);
        for (auto [reader, d, j] :
             {std::tuple(&r.unread, &d_unread, &j_unread), std::tuple(&r.held, &d_held, &j_held)}) {
            const std::vector<BinColumn>& cols = reader->layout().columns;
            ColumnTarget targets[] = {{&cols[0], std::span(*d), {}, 0, {}},
                                      {&cols[1], {}, std::span(*j), 0, {}}};
            ASSERT_TRUE(reader->decode_targets(targets)) << ctx;
            EXPECT_EQ(targets[1].n_nulls, 1u) << ctx;
        }
        EXPECT_EQ(d_unread, d_held) << ctx;
        EXPECT_EQ(j_unread, j_held) << ctx;
        // Nothing so far loaded the data section of the plain file.
        EXPECT_TRUE(r.unread.rows_unread()) << ctx;
        if (!compress) {
            EXPECT_EQ(r.file->data_cache.get(1), nullptr);
        }

        // A whole column loads it; the record handed out holds its bytes.
        EXPECT_EQ(text_of(r.unread.column(3).value()),
                  "Int([Some(0), Some(200)]) Int([Some(1), Some(201)]) Int([Some(2), Some(202)]) "
                  "Int([Some(3), Some(203)]) Int([Some(4), Some(204)]) Int([Some(5), Some(205)]) ");
        EXPECT_FALSE(r.unread.rows_unread()) << ctx;
        const BinTableHdu* record = r.unread.record().value();
        EXPECT_TRUE(record->holds_data()) << ctx;
        EXPECT_EQ(r.unread.data()->size(), 32 * kRows) << ctx;
        EXPECT_EQ(text_of(r.unread.column_rows(4, 0, 2).value()),
                  text_of(r.held.column_rows(4, 0, 2).value()));
    }
}

TEST(TableReader, RefusesWhatItCannotRead) {
    TempFile tmp(table_file());
    Readers r = open_readers(tmp.path());
    BinTableHdu other = r.unread.layout();
    other.n_rows = 1;
    other.heap_offset = 32;
    other.heap_size = 0;
    EXPECT_EQ(TableReader::of_unread(std::move(other), r.file, 1).error().message(),
              "data: BINTABLE layout of 32 bytes read over a data section of 192");
    EXPECT_EQ(TableReader::of_unread(BinTableHdu(r.unread.layout()), r.file, 2).error().message(),
              "header: HDU index 2 out of range (len = 2)");
    EXPECT_EQ(TableReader::of_unread(BinTableHdu(r.unread.layout()), nullptr, 1).error().message(),
              "data: an unread BINTABLE needs the file that holds its data section");
    for (const TableReader* reader : {&r.unread, &r.held}) {
        EXPECT_EQ(reader->column_rows(5, 0, 1).error().message(),
                  "data: BINTABLE col 6 out of range (TFIELDS = 5)");
        EXPECT_EQ(reader->column(5).error().message(),
                  "data: BINTABLE col 6 out of range (TFIELDS = 5)");
    }

    // A held table is not checked when it is built: a logical byte that is none of T, F and
    // 0 fails the reads that meet it, and only those.
    Bytes logical = hdu(primary_cards(8, {}));
    append(logical, hdu({kv("XTENSION", "'BINTABLE'"), kv("BITPIX", 8), kv("NAXIS", 2),
                         kv("NAXIS1", 1), kv("NAXIS2", 3), kv("PCOUNT", 0), kv("GCOUNT", 1),
                         kv("TFIELDS", 1), kv("TFORM1", "'L'")},
                        Bytes{'T', 'x', 'F'}));
    TempFile bad(logical);
    const FitsFile bad_file = FitsFile::open(bad.path(), true).value();
    BinTableHdu bad_table = std::get<BinTableHdu>(load_hdu(bad_file, 1).value().value);
    const TableReader bad_reader = TableReader::of_record(std::move(bad_table), nullptr).value();
    EXPECT_EQ(text_of(bad_reader.column_rows(0, 2, 1).value()), "false ");
    for (const Result<DecodedColumn>& r : {bad_reader.column_rows(0, 0, 2), bad_reader.column(0)}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "data: BINTABLE col 1: invalid L byte 0x78");
    }

    // Rows past the table are refused alike from the file and from memory, also where the
    // data section goes on into a heap that a row's worth of bytes could be read from.
    TempFile with_heap(table_file(64));
    Readers h = open_readers(with_heap.path());
    ASSERT_TRUE(h.unread.rows_unread());
    for (const TableReader* reader : {&h.unread, &h.held}) {
        const std::string ctx = reader == &h.unread ? "unread" : "held";
        for (const auto& [first, n] : {std::pair<std::uint64_t, std::uint64_t>{kRows, 1},
                                       {kRows - 1, 2},
                                       {1, std::numeric_limits<std::uint64_t>::max()}}) {
            const Result<DecodedColumn> past = reader->column_rows(0, first, n);
            ASSERT_FALSE(past) << ctx << " " << first << "+" << n;
            const std::string row = std::to_string(std::max(first, kRows));
            EXPECT_EQ(past.error().message(), "data: row " + row + " out of range (n_rows = 6)")
                << ctx << " " << first << "+" << n;
        }
    }
}

// A table of text, logical and variable-length columns (8A, L, 1PJ, 1PL, D): each row's 1PJ
// array of 1 to 3 elements right after the previous row's in the heap, then one byte per row
// for the 1PL arrays. `bad` spoils one cell in each of rows 2 to 5: an L byte (2), a 1PL
// array's byte (3), a 1PJ descriptor far past the heap (4), text that is not UTF-8 (5).
constexpr std::uint64_t kKindRowSize = 8 + 1 + 8 + 8 + 8;

std::uint32_t hits_of(std::uint64_t r) {
    return static_cast<std::uint32_t>(r % 3 + 1);
}

Bytes kinds_file(bool bad) {
    std::uint32_t j_len = 0;
    for (std::uint64_t r = 0; r < kRows; ++r)
        j_len += 4 * hits_of(r);
    Bytes rows, heap_j, heap_l;
    std::uint32_t at = 0;
    for (std::uint64_t r = 0; r < kRows; ++r) {
        std::string name = "row" + std::to_string(r);
        name.resize(8, ' ');
        if (bad && r == 5) name = "ab\xff\xfe    ";
        append_bytes(rows, name);
        rows.push_back(bad && r == 2 ? 'x' : static_cast<std::uint8_t>("TF"[r % 3]));
        push_be_u32(bad && r == 4 ? 1000000 : hits_of(r), rows);
        push_be_u32(at, rows);
        for (std::uint32_t k = 0; k < hits_of(r); ++k)
            push_be_u32(static_cast<std::uint32_t>(10 * r + k), heap_j);
        at += 4 * hits_of(r);
        push_be_u32(1, rows);
        push_be_u32(j_len + static_cast<std::uint32_t>(r), rows);
        heap_l.push_back(bad && r == 3 ? '?' : r % 2 ? 'F' : 'T');
        push_be_f64(0.25 * static_cast<double>(r), rows);
    }
    append(rows, heap_j);
    append(rows, heap_l);
    Bytes content = hdu(primary_cards(8, {}));
    append(content,
           hdu({kv("XTENSION", "'BINTABLE'"), kv("BITPIX", 8), kv("NAXIS", 2),
                kv("NAXIS1", static_cast<long long>(kKindRowSize)),
                kv("NAXIS2", static_cast<long long>(kRows)),
                kv("PCOUNT", static_cast<long long>(heap_j.size() + heap_l.size())),
                kv("GCOUNT", 1), kv("TFIELDS", 5), kv("TFORM1", "'8A'"), kv("TFORM2", "'L'"),
                kv("TFORM3", "'1PJ'"), kv("TFORM4", "'1PL'"), kv("TFORM5", "'D'")},
               rows));
    return content;
}

// Rows of every column kind read from the file as from memory, each with its bytes and the
// heap arrays it points at alone.
TEST(TableReader, RowsOfEveryKindReadTheirBytesAndHeapArraysAlone) {
    const Bytes content = kinds_file(false);
    for (const bool compress : {false, true}) {
        TempFile tmp(compress ? gzip(content) : content);
        Readers r = open_readers(tmp.path());
        const std::string ctx = compress ? "gzip" : "plain";
        for (std::size_t c = 0; c < 5; ++c) {
            EXPECT_EQ(text_of(r.unread.column_rows(c, 1, 4).value()),
                      text_of(r.held.column_rows(c, 1, 4).value()))
                << ctx << " column " << c;
        }
        for (std::uint64_t row = 0; row < kRows; ++row) {
            const std::vector<DecodedColumn> unread = r.unread.row(row).value();
            const std::vector<DecodedColumn> held = r.held.row(row).value();
            for (std::size_t c = 0; c < 5; ++c)
                EXPECT_EQ(text_of(unread[c]), text_of(held[c])) << ctx << " " << row << " " << c;
        }
        // Rows read together, the bytes of all of them at once.
        const std::vector<DecodedColumn> some = r.unread.rows(1, 4).value();
        const std::vector<DecodedColumn> held_some = r.held.rows(1, 4).value();
        for (std::size_t c = 0; c < 5; ++c) {
            EXPECT_EQ(text_of(some[c]), text_of(r.held.column_rows(c, 1, 4).value())) << ctx;
            EXPECT_EQ(text_of(held_some[c]), text_of(some[c])) << ctx;
        }
        EXPECT_EQ(r.unread.rows(3, 4).error().message(), "data: row 6 out of range (n_rows = 6)");
        EXPECT_EQ(r.unread.block_rows(), 256u * 1024 / kKindRowSize);
        const std::vector<DecodedColumn> four = r.unread.row(4).value();
        EXPECT_EQ(text_of(four[0]), "'row4' ");
        EXPECT_EQ(text_of(four[1]), "false ");
        EXPECT_EQ(text_of(four[2]), "Vla(Int([Some(40), Some(41)])) ");
        EXPECT_EQ(text_of(four[3]), "Vla(Logical([Some(true)])) ");
        if (!compress) {
            const std::uint64_t before = file_bytes_read_for_tests();
            ASSERT_TRUE(r.unread.row(4));
            // The row, its 1PJ array of two elements and its 1PL array of one byte.
            EXPECT_EQ(file_bytes_read_for_tests() - before, kKindRowSize + 4 * 2 + 1);
            EXPECT_EQ(r.file->data_cache.get(1), nullptr);
        }
        EXPECT_TRUE(r.unread.rows_unread()) << ctx;
        EXPECT_EQ(text_of(r.unread.column(0).value()),
                  "'row0' 'row1' 'row2' 'row3' 'row4' 'row5' ");
    }
}

// A bad cell fails the reads that meet it, row by row or whole, with its own error, read from
// the file or from memory; rows and columns that do not meet it read.
TEST(TableReader, BadCellsFailOnlyTheReadsThatMeetThem) {
    TempFile tmp(kinds_file(true));
    Readers r = open_readers(tmp.path());
    const std::string escapes =
        "data: BINTABLE col 3: P/Q descriptor (n=1000000, off=28) escapes heap (len=54)";
    const std::vector<std::pair<std::uint64_t, std::string>> bad_rows = {
        {2, "data: BINTABLE col 2: invalid L byte 0x78"},
        {3, "data: BINTABLE col 4: invalid L byte 0x3f"},
        {4, escapes},
        {5, "data: BINTABLE col 1: A field is not valid UTF-8"},
    };
    for (const TableReader* reader : {&r.unread, &r.held}) {
        const std::string ctx = reader == &r.unread ? "unread" : "held";
        EXPECT_TRUE(reader->row(0)) << ctx;
        EXPECT_TRUE(reader->row(1)) << ctx;
        for (const auto& [row, message] : bad_rows) {
            const Result<std::vector<DecodedColumn>> got = reader->row(row);
            ASSERT_FALSE(got) << ctx << " row " << row;
            EXPECT_EQ(got.error().message(), message) << ctx << " row " << row;
        }
        // Rows 0 to 3 of the 1PJ column read; its bad row fails alone or within a range.
        EXPECT_TRUE(reader->column_rows(2, 0, 4)) << ctx;
        EXPECT_EQ(reader->column_rows(2, 3, 2).error().message(), escapes) << ctx;
    }
    // The escaping descriptor is refused before any heap byte is read.
    ASSERT_TRUE(r.unread.rows_unread());
    const std::uint64_t before = file_bytes_read_for_tests();
    EXPECT_FALSE(r.unread.column_rows(2, 4, 1));
    EXPECT_EQ(file_bytes_read_for_tests() - before, kKindRowSize);

    // Whole columns: each bad one with its first bad row's error; several at once with the
    // first failing column's in the order asked.
    const std::vector<std::string> whole = {
        "data: BINTABLE col 1: A field is not valid UTF-8",
        "data: BINTABLE col 2: invalid L byte 0x78",
        escapes,
        "data: BINTABLE col 4: invalid L byte 0x3f",
        "",
    };
    for (const TableReader* reader : {&r.unread, &r.held}) {
        const std::string ctx = reader == &r.unread ? "unread" : "held";
        const std::size_t order[] = {4, 1, 0};
        EXPECT_EQ(reader->checked_record(order).error().message(), whole[1]) << ctx;
        for (std::size_t c = 0; c < whole.size(); ++c) {
            const Result<DecodedColumn> got = reader->column(c);
            EXPECT_EQ(got ? "" : got.error().message(), whole[c]) << ctx << " column " << c;
        }
        EXPECT_EQ(text_of(reader->column(4).value()),
                  "0.000000 0.250000 0.500000 0.750000 1.000000 1.250000 ")
            << ctx;
        // Rows are checked as they are read from the loaded record too.
        EXPECT_EQ(reader->row(3).error().message(), whole[3]) << ctx;
        EXPECT_TRUE(reader->row(1)) << ctx;
    }
}

// Once a second scalar numeric column is asked for, the columns not asked for yet are
// decoded with it, within twice the size of the rows: 2 * 32 bytes a row hold 8 columns of
// 8-byte values, so with 4 scalar columns all of them fit, each only once.
TEST(TableReader, DecodesAheadWithinTwiceTheRows) {
    TempFile tmp(table_file());
    Readers r = open_readers(tmp.path());
    const TableReader& reader = r.unread;
    EXPECT_TRUE(reader.is_scalar_numeric(0));
    EXPECT_TRUE(reader.is_scalar_numeric(2));
    EXPECT_FALSE(reader.is_scalar_numeric(3));
    EXPECT_EQ(reader.plan_scalar_read(1), (std::vector<std::size_t>{1}));
    EXPECT_EQ(reader.plan_scalar_read(1), (std::vector<std::size_t>{1}));
    EXPECT_EQ(reader.plan_scalar_read(4), (std::vector<std::size_t>{4, 0, 2}));
    // Those planned ahead are asked for from then on: none is planned ahead again.
    EXPECT_EQ(reader.plan_scalar_read(0), (std::vector<std::size_t>{0}));
    EXPECT_EQ(reader.plan_scalar_read(2), (std::vector<std::size_t>{2}));

    // Rows of 2 bytes: twice their size holds no column of 8-byte values, so none is taken
    // ahead however many are asked for.
    BinTableHdu narrow = r.held.layout();
    narrow.row_size = 2;
    for (BinColumn& c : narrow.columns)
        c.offset = 0;
    const TableReader small = TableReader::of_record(std::move(narrow), nullptr).value();
    EXPECT_EQ(small.plan_scalar_read(0), (std::vector<std::size_t>{0}));
    EXPECT_EQ(small.plan_scalar_read(1), (std::vector<std::size_t>{1}));
}

// A table of 10 rows of an L column and text, 512 KiB a row: 4 rows to a column block; `bad` spoils
// the L byte of row 9, in the last block.
Bytes wide_file(bool bad) {
    constexpr std::size_t kText = (std::size_t{1} << 19) - 1;
    Bytes rows;
    for (std::uint64_t r = 0; r < 10; ++r) {
        rows.push_back(bad && r == 9 ? 'x' : static_cast<std::uint8_t>("TF\0"[r % 3]));
        rows.resize(rows.size() + kText, static_cast<std::uint8_t>('a' + r));
    }
    Bytes content = hdu(primary_cards(8, {}));
    append(content,
           hdu({kv("XTENSION", "'BINTABLE'"), kv("BITPIX", 8), kv("NAXIS", 2),
                kv("NAXIS1", static_cast<long long>(kText + 1)), kv("NAXIS2", 10), kv("PCOUNT", 0),
                kv("GCOUNT", 1), kv("TFIELDS", 2), kv("TFORM1", "'L'"), kv("TFORM2", "'524287A'")},
               rows));
    return content;
}

// A column walked block by block, the next read beside the caller or on it, hands out every
// row once, in blocks of the rows as stored (with a shrinking tail, the last two blocks' worth
// of rows in blocks of half what is left, each buffer cut to its block), with each row's text,
// until the first block with a bad cell, which fails with the error reading the column whole
// gives; past the last row it refuses.
TEST(TableReader, ColumnWalkReadsEveryBlockInOrder) {
    struct Case {
        bool shrink_tail;
        std::vector<std::uint64_t> blocks;
    };
    const Case cases[] = {{false, {4, 4, 2}}, {true, {4, 3, 2, 1}}};
    for (const auto& [shrink_tail, blocks] : cases) {
        for (const bool bad : {false, true}) {
            TempFile tmp(wide_file(bad));
            for (const std::size_t helpers : {0, 3}) {
                force_helper_budget_for_tests(helpers);
                Readers r = open_readers(tmp.path());
                const std::string ctx = std::string(bad ? "bad" : "good") + " helpers " +
                                        std::to_string(helpers) + " shrink " +
                                        std::to_string(shrink_tail);
                ASSERT_EQ(r.unread.column_block_rows(), 4u);
                EXPECT_FALSE(ColumnBlockWalk::of(r.held, 0, shrink_tail)) << ctx;
                EXPECT_FALSE(ColumnBlockWalk::of(r.unread, 2, shrink_tail)) << ctx;
                std::unique_ptr<ColumnBlockWalk> walk =
                    ColumnBlockWalk::of(r.unread, 0, shrink_tail).value();
                std::unique_ptr<ColumnBlockWalk> texts =
                    ColumnBlockWalk::of(r.unread, 1, shrink_tail).value();
                std::uint64_t first = 0;
                for (const std::uint64_t n : blocks) {
                    const Result<const BinTableHdu*> block = walk->next();
                    ASSERT_EQ(texts->next().value()->n_rows, n) << ctx;
                    for (std::uint64_t k = 0; k < n; ++k) {
                        EXPECT_EQ(texts->text(k),
                                  bin_cell_text(*r.held.record().value(),
                                                r.held.layout().columns[1], first + k)
                                      .value())
                            << ctx << " row " << first + k;
                    }
                    // The block holding row 9, the bad one.
                    if (bad && first + n > 9) {
                        ASSERT_FALSE(block) << ctx;
                        EXPECT_EQ(block.error().message(), r.held.column(0).error().message());
                        break;
                    }
                    ASSERT_TRUE(block) << ctx << " row " << first;
                    ASSERT_EQ((*block)->n_rows, n) << ctx;
                    const std::size_t row = (*block)->row_size;
                    const ByteSpan got = (*block)->data_section().value();
                    const ByteSpan expected =
                        r.held.record().value()->data_section().value().subspan(first * row,
                                                                                n * row);
                    EXPECT_TRUE(
                        std::equal(got.begin(), got.end(), expected.begin(), expected.end()))
                        << ctx << " row " << first;
                    first += n;
                }
                if (!bad) {
                    EXPECT_EQ(walk->next().error().message(),
                              "data: BINTABLE column read past its last row")
                        << ctx;
                }
                EXPECT_TRUE(r.unread.rows_unread()) << ctx;
                force_helper_budget_for_tests(std::nullopt);
            }
        }
    }
    EXPECT_EQ(pass_threads_alive(), 0u);
}

}  // namespace
}  // namespace vexlo
