// The one binary table reader: a table read from a file, whether its data section is held in
// memory or still only named in the file, the counterpart of the image reader.
//
// Maintainer's note: a change of how a binary table is read lazily goes here. This file owns
// the table's layout, where its data section comes from (hdu/data_source: held bytes or the
// file), when that section is loaded whole (the first whole column, other than a scalar
// numeric one, or the whole table asks for it; rows, their heap arrays and scalar numeric
// columns asked for before are read from the file alone), the checks of what is read (a row
// read from the file is checked as it is decoded, its P/Q descriptors against the heap's
// length before any heap byte is read; a column read whole is checked in every row once, in
// one pass over the cores, before it is decoded) and which scalar numeric columns are decoded
// ahead of their request, within twice the size of the table's rows. Nothing is read or
// checked when the reader is built, so a bad cell fails the reads that meet it, with its own
// error, and no other. The record it hands out always holds its bytes; an unread layout is
// never handed out as a record. The decoders it calls are hdu/table_columns and the record's
// own accessors; the Python bindings ask it for columns, rows and the whole table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "hdu/bintable.hpp"
#include "hdu/data_source.hpp"
#include "hdu/table_columns.hpp"
#include "io/file.hpp"
#include "util/bytes.hpp"
#include "util/fill_once.hpp"
#include "util/parallel.hpp"

namespace vexlo {

class TableReader {
  public:
    // A table whose record holds its data section; its cells are checked as they are read.
    // Bytes it borrows from `file`'s cache or content are kept alive with the file; borrowed
    // bytes without a file are copied. `table` is moved from only on success.
    static Result<TableReader> of_record(BinTableHdu&& table, std::shared_ptr<const FitsFile> file);
    // A table whose data section, HDU `index` of `file`, has not been read: `layout` is the
    // record BinTableHdu::create_unread built for it.
    static Result<TableReader> of_unread(BinTableHdu&& layout, std::shared_ptr<const FitsFile> file,
                                         std::size_t index);

    // The header, columns and row layout (with no bytes while the table is unread).
    const BinTableHdu& layout() const { return layout_; }
    // Whether rows are still read from the file one request at a time: the table was built
    // unread and nothing has loaded its data section yet.
    bool rows_unread() const;
    // The record with its data section, loaded now (once) if it was not held. Its cells are
    // not checked: a decoder that reads them whole asks for checked_record.
    Result<const BinTableHdu*> record() const;
    // The record, once every row of the columns at these positions is checked (each column
    // once for the reader's life, the columns not yet checked in one pass): the error of the
    // first failing column in the order given, as reading them whole would meet it.
    Result<const BinTableHdu*> checked_record(std::span<const std::size_t> columns) const;
    // The data section (rows, then the heap), loaded now if it was not held.
    Result<ByteSpan> data() const;

    // Rows [first, first + n) of a column in its form, checked: decoded from the record, or,
    // while the rows are unread, from those rows and the heap arrays they point at alone, read
    // from the file. Rows beyond the table are refused either way.
    Result<DecodedColumn> column_rows(std::size_t column, std::uint64_t first,
                                      std::uint64_t n) const;
    // Every column's value in row `row` (each as column_rows gives one row), the row's bytes
    // read once for all of them while the rows are unread.
    Result<std::vector<DecodedColumn>> row(std::uint64_t row) const;
    // Every column's values in rows [first, first + n) (each as column_rows gives them), the
    // rows' bytes read once for all of them while the rows are unread.
    Result<std::vector<DecodedColumn>> rows(std::uint64_t first, std::uint64_t n) const;
    // How many consecutive rows a pass over rows reads together (see rows): about 256 KiB of
    // them, at least one, so that a walk over many rows makes few reads and holds little.
    std::uint64_t block_rows() const;
    // How many consecutive rows a column block holds: about 2 MiB of them, at least one
    // (two are held while a column is walked, see ColumnBlockWalk).
    std::uint64_t column_block_rows() const;
    // The rows' bytes of rows [first, first + n) read from the unread data section into `dest`
    // (n rows long), on whatever thread asks: nothing is allocated unless the read fails.
    Result<void> read_rows_into(std::uint64_t first, std::uint64_t n,
                                std::span<std::uint8_t> dest) const;
    // Every row of a column in its form (a field of width 0 kept once), checked; loads the
    // record.
    Result<DecodedColumn> column(std::size_t column) const;
    // Float64 and Int columns decoded together into their buffers: block by block from the
    // file while the rows are unread (the data section never held whole), else from the
    // record.
    Result<void> decode_targets(std::span<ColumnTarget> targets) const;

    // ---- decoding ahead ----
    // Each scalar numeric column asked for costs a pass over every row; so once a second one
    // is asked for, columns not yet asked for are decoded in the same pass and held by the
    // caller until asked for, perhaps never: they are bounded by twice the size of the
    // table's rows, so that a wide table read a few columns at a time never holds many times
    // its own size.
    // Whether a column reads as a flat array decoded by decode_targets (form Float64 or Int).
    bool is_scalar_numeric(std::size_t column) const;
    // The columns to decode now for a request of scalar numeric `column`: itself first, then
    // those to decode ahead. Marks them all asked for: a column is planned ahead at most once,
    // even by a request made while the first is still decoding.
    std::vector<std::size_t> plan_scalar_read(std::size_t column) const;

  private:
    struct Ahead {
        std::mutex lock;
        std::vector<std::uint8_t> asked;  // per column: asked for, or decoded ahead
    };
    struct Checked {
        std::mutex lock;
        std::vector<std::uint8_t> whole;  // per column: every row of the record checked
    };

    TableReader() = default;
    // The rows [first, first + n) read from the unread data section.
    Result<Bytes> read_rows(std::uint64_t first, std::uint64_t n) const;
    // Rows of a column of `rows`, read from the unread data section, decoded with the heap
    // arrays they point at read alone.
    Result<DecodedColumn> decode_read_rows(const BinColumn& column, ByteSpan rows,
                                           std::uint64_t n) const;
    // Rows [first, first + n) of a column of the record, checked then decoded.
    static Result<DecodedColumn> record_rows(const BinTableHdu& table, const BinColumn& column,
                                             std::uint64_t first, std::uint64_t n);

    BinTableHdu layout_;
    std::shared_ptr<const FitsFile> file_;  // keeps borrowed or unread bytes reachable
    std::optional<DataSource> unread_;      // the data section while the record lacks it
    FillOnce<BinTableHdu> loaded_;          // the record once an unread section is loaded
    std::unique_ptr<Ahead> ahead_ = std::make_unique<Ahead>();
    std::unique_ptr<Checked> checked_ = std::make_unique<Checked>();
};

// Every block of one column's rows (column_block_rows of them, each a table of its own without
// a heap, every row of the column checked), walked in order from the first row while the rows
// are unread, so that a whole L or A column costs its values and two blocks, never the whole
// data section. While the caller works on one block (making its objects), the next is read
// from the file beside it, so that the file's reads no longer wait on that work nor it on
// them: two blocks' bytes are held at most, and their buffers are reused.
class ColumnBlockWalk {
  public:
    // Refused for a column the table lacks, or when the rows are held. With `shrink_tail`, for
    // a caller whose values grow row by row (a text column's strings), the last two blocks'
    // worth of rows come in blocks of half what is left and each buffer gives back the pages
    // its next block leaves unused, so that the walk ends holding little beyond the values.
    // Without it (values made whole at the start, as a list of shared logicals), the buffers
    // keep their pages, which the next walk then finds in place.
    static Result<std::unique_ptr<ColumnBlockWalk>> of(const TableReader& reader,
                                                       std::size_t column, bool shrink_tail);
    ColumnBlockWalk(const ColumnBlockWalk&) = delete;
    ColumnBlockWalk& operator=(const ColumnBlockWalk&) = delete;

    // The next block, every row of the column checked; the block handed out before it is no
    // longer valid. Refused past the last row.
    Result<const BinTableHdu*> next();
    // Row `k` (below the rows of the block handed out last) of an A column, as its text: what
    // bin_cell_text gives, found without its checks, which the block's rows have passed.
    std::string_view text(std::uint64_t k) const {
        return cell_text(as_chars(ByteSpan(cells_ + k * row_size_, width_)));
    }

  private:
    struct Read {
        const TableReader* reader = nullptr;
        std::uint64_t first = 0;
        std::uint64_t n = 0;
        std::span<std::uint8_t> dest;
        Result<void> done;
    };
    ColumnBlockWalk() = default;
    // Reads the block `read` names into its buffer, its result kept in it.
    static void read_block(Read& read) noexcept;
    // How many rows the block starting at row `first` holds.
    std::uint64_t block_at(std::uint64_t first) const;
    // Buffer `k` cut to the `n` rows of its next block, the pages past them given back.
    std::span<std::uint8_t> block_buffer(std::size_t k, std::uint64_t n);

    const TableReader* reader_ = nullptr;
    std::size_t column_ = 0;
    std::uint64_t step_ = 1;
    bool shrink_tail_ = false;
    const std::uint8_t* cells_ = nullptr;  // the column's field in the last block's first row
    std::size_t row_size_ = 0;
    std::size_t width_ = 0;
    bool pending_ = false;  // a block is read, or being read, into buffers_[current_]
    std::size_t current_ = 0;
    Bytes buffers_[2];
    std::size_t touched_[2] = {0, 0};  // how much of each buffer may hold pages
    BinTableHdu block_;
    Read read_;
    Beside beside_;  // last, so that it joins the helper before the rest goes
};

}  // namespace vexlo
