/*
 * Gives decoded access to one binary table whose rows are either held in memory or left in the
 * file and read on demand. An unread table keeps its layout with empty data and a DataSource over
 * the file's data section; record() loads that section once on first need, while row, column_rows
 * and the block-wise decoders read only the row bytes they want. Column checks are remembered per
 * column under a mutex, so each column is checked once per reader. ColumnBlockWalk walks one
 * column of an unread table block by block with two buffers, reading the next block on a second
 * thread while the caller decodes the current one.
 */
#include "hdu/table_reader.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "util/checked.hpp"
#include "util/memory.hpp"

namespace vexlo {

Result<TableReader> TableReader::of_record(BinTableHdu&& table,
                                           std::shared_ptr<const FitsFile> file) {
    TableReader r;
    // With no file to keep borrowed bytes alive, the data section is moved into bytes the reader
    // owns.
    if (!table.data.is_owned() && file == nullptr) {
        table.data = DataBuf::owned(std::move(table.data).into_bytes());
    }
    r.layout_ = std::move(table);
    r.file_ = std::move(file);
    return r;
}

Result<TableReader> TableReader::of_unread(BinTableHdu&& layout,
                                           std::shared_ptr<const FitsFile> file,
                                           std::size_t index) {
    if (file == nullptr) {
        return fail(Error::data("an unread BINTABLE needs the file that holds its data section"));
    }
    VEXLO_ASSIGN_OR_RETURN(const DataSource source, DataSource::of_file(*file, index));
    // The data section must be exactly rows plus heap: e.g. a heap_offset of 4000 and a heap_size
    // of 500 need a 4500-byte section, or every later offset into it would be wrong.
    if (source.size() != layout.heap_offset + layout.heap_size) {
        return fail(Error::data(
            "BINTABLE layout of " + std::to_string(layout.heap_offset + layout.heap_size) +
            " bytes read over a data section of " + std::to_string(source.size())));
    }
    TableReader r;
    r.layout_ = std::move(layout);
    // Only the layout is kept; the rows stay in the file until asked for.
    r.layout_.data = DataBuf();
    r.file_ = std::move(file);
    r.unread_ = source;
    return r;
}

bool TableReader::rows_unread() const {
    return unread_.has_value() && loaded_.get() == nullptr;
}

Result<const BinTableHdu*> TableReader::record() const {
    // A held table is its own record; an unread one is loaded once, and later calls get the same
    // pointer from loaded_.
    if (!unread_) return &layout_;
    if (const BinTableHdu* read = loaded_.get()) return read;
    // The file keeps the bytes (its cache, or its content in memory) while the reader holds it.
    VEXLO_ASSIGN_OR_RETURN(const ByteSpan bytes, unread_->whole());
    try {
        // The copy of the layout and the fill can throw bad_alloc, which is reported as an error
        // instead.
        auto fresh = std::make_unique<BinTableHdu>(layout_);
        fresh->data = DataBuf::borrowed(bytes);
        return loaded_.fill(std::move(fresh));
    } catch (const std::bad_alloc&) {
        return fail(Error::out_of_memory());
    }
}

Result<const BinTableHdu*> TableReader::checked_record(std::span<const std::size_t> columns) const {
    // Every position is checked before anything is loaded, so a bad index fails without reading
    // the data section.
    for (const std::size_t c : columns)
        VEXLO_TRY(layout_.check_column_position(c));
    VEXLO_ASSIGN_OR_RETURN(const BinTableHdu* table, record());
    std::vector<std::size_t> todo;
    {
        const std::lock_guard<std::mutex> hold(checked_->lock);
        std::vector<std::uint8_t>& whole = checked_->whole;
        whole.resize(layout_.columns.size(), 0);
        for (const std::size_t c : columns) {
            // Only columns not yet marked are checked, and a column named twice is checked once.
            if (whole[c] == 0 && std::find(todo.begin(), todo.end(), c) == todo.end()) {
                todo.push_back(c);
            }
        }
    }
    if (todo.empty()) return table;
    // Checked outside the lock: two threads may check a column at once, and agree.
    VEXLO_TRY(check_bin_columns(*table, todo));
    const std::lock_guard<std::mutex> hold(checked_->lock);
    for (const std::size_t c : todo)
        checked_->whole[c] = 1;
    return table;
}

Result<ByteSpan> TableReader::data() const {
    VEXLO_ASSIGN_OR_RETURN(const BinTableHdu* table, record());
    return table->data_section();
}

Result<Bytes> TableReader::read_rows(std::uint64_t first, std::uint64_t n) const {
    // Overflow of either product, or a length that no std::size_t can hold, is reported as out of
    // memory. With a row_size of 100, rows 10 to 12 read 300 bytes from offset 1000. Callers reach
    // this only for an unread table.
    const std::optional<std::uint64_t> at = checked_mul(first, layout_.row_size);
    const std::optional<std::uint64_t> len = checked_mul(n, layout_.row_size);
    if (!at || !len || *len > std::numeric_limits<std::size_t>::max()) {
        return fail(Error::out_of_memory());
    }
    return unread_->read_bytes(*at, *len);
}

Result<DecodedColumn> TableReader::decode_read_rows(const BinColumn& column, ByteSpan rows,
                                                    std::uint64_t n) const {
    // P/Q arrays are read from the heap alone, which starts heap_offset bytes into the section.
    VEXLO_ASSIGN_OR_RETURN(const DataSource heap,
                           unread_->slice(layout_.heap_offset, layout_.heap_size));
    return decode_bin_rows_from(layout_, column, rows, n, heap);
}

Result<DecodedColumn> TableReader::record_rows(const BinTableHdu& table, const BinColumn& column,
                                               std::uint64_t first, std::uint64_t n) {
    // The range first, so that rows past the table are refused as decode_bin_rows refuses them.
    VEXLO_TRY(table.check_row_range(first, n));
    // All requested rows of the column are checked before any value is built.
    VEXLO_TRY(table.check_rows(column, first, n));
    return decode_bin_rows(table, column, first, n);
}

Result<DecodedColumn> TableReader::column_rows(std::size_t column, std::uint64_t first,
                                               std::uint64_t n) const {
    VEXLO_TRY(layout_.check_column_position(column));
    if (rows_unread()) {
        // Before any byte is read: the file's data section goes on past the rows into the heap.
        // Held rows are refused alike by decode_bin_rows.
        VEXLO_TRY(layout_.check_row_range(first, n));
        VEXLO_ASSIGN_OR_RETURN(const Bytes rows, read_rows(first, n));
        return decode_read_rows(layout_.columns[column], rows, n);
    }
    VEXLO_ASSIGN_OR_RETURN(const BinTableHdu* table, record());
    return record_rows(*table, table->columns[column], first, n);
}

Result<std::vector<DecodedColumn>> TableReader::row(std::uint64_t row) const {
    return rows(row, 1);
}

Result<std::vector<DecodedColumn>> TableReader::rows(std::uint64_t first, std::uint64_t n) const {
    // The range is checked once for all columns; the unread path reads the rows' bytes once and
    // decodes every column from them.
    VEXLO_TRY(layout_.check_row_range(first, n));
    std::vector<DecodedColumn> out;
    out.reserve(layout_.columns.size());
    if (rows_unread()) {
        VEXLO_ASSIGN_OR_RETURN(const Bytes bytes, read_rows(first, n));
        for (const BinColumn& c : layout_.columns) {
            VEXLO_ASSIGN_OR_RETURN(DecodedColumn some, decode_read_rows(c, bytes, n));
            out.push_back(std::move(some));
        }
        return out;
    }
    VEXLO_ASSIGN_OR_RETURN(const BinTableHdu* table, record());
    for (const BinColumn& c : table->columns) {
        VEXLO_ASSIGN_OR_RETURN(DecodedColumn some, record_rows(*table, c, first, n));
        out.push_back(std::move(some));
    }
    return out;
}

std::uint64_t TableReader::block_rows() const {
    constexpr std::uint64_t kBlockBytes = 256 * 1024;
    // 256 KiB of rows, at least one: a row_size of 100 gives 2621 rows.
    return std::max<std::uint64_t>(1, kBlockBytes / std::max<std::uint64_t>(1, layout_.row_size));
}

std::uint64_t TableReader::column_block_rows() const {
    // 2 MiB of rows, at least one: a row_size of 100 gives 20971 rows.
    constexpr std::uint64_t kBlockBytes = std::uint64_t{2} << 20;
    return std::max<std::uint64_t>(1, kBlockBytes / std::max<std::uint64_t>(1, layout_.row_size));
}

Result<void> TableReader::read_rows_into(std::uint64_t first, std::uint64_t n,
                                         std::span<std::uint8_t> dest) const {
    if (!unread_) return fail(Error::data("BINTABLE rows are held, not read from the file"));
    const std::optional<std::uint64_t> at = checked_mul(first, layout_.row_size);
    const std::optional<std::uint64_t> len = checked_mul(n, layout_.row_size);
    // The buffer must hold exactly the n rows, so a short or long buffer is refused rather than
    // partly filled.
    if (!at || !len || *len != dest.size()) {
        return fail(Error::data("BINTABLE rows read into a buffer of another size"));
    }
    return unread_->read(*at, dest);
}

void ColumnBlockWalk::read_block(Read& read) noexcept {
    // One thread's read: splitting a block over the cores as well starts several threads a
    // block, which on a busy machine costs more than the read they share.
    read.done = read.reader->read_rows_into(read.first, read.n, read.dest);
}

std::uint64_t ColumnBlockWalk::block_at(std::uint64_t first) const {
    const BinTableHdu& layout = reader_->layout();
    const std::uint64_t left = layout.n_rows - first;
    // Without shrink_tail, or while at least two full steps remain, a block is the full step or
    // what is left. With a step of 20971 and 30000 rows left under shrink_tail, 15000 is under the
    // step, so this returns max(15000, floor) = 15000 for a row_size of 100.
    if (!shrink_tail_ || left / 2 >= step_) return std::min(step_, left);
    // Half of what is left, down to a floor that keeps the reads few: a walk takes a handful
    // more blocks, and the rows still to be made into values always outweigh the blocks held.
    constexpr std::uint64_t kFloorBytes = 64 * 1024;
    const std::uint64_t floor =
        std::max<std::uint64_t>(1, kFloorBytes / std::max<std::uint64_t>(1, layout.row_size));
    return std::min(left, std::max(left - left / 2, floor));
}

std::span<std::uint8_t> ColumnBlockWalk::block_buffer(std::size_t k, std::uint64_t n) {
    const auto bytes = static_cast<std::size_t>(n * reader_->layout().row_size);
    // When a block is shorter than the last use of this buffer, the pages past its end are
    // released. A 1500000-byte tail after a 2097100-byte block frees the last 597100 bytes.
    if (touched_[k] > bytes) release_pages(buffers_[k].data() + bytes, touched_[k] - bytes);
    touched_[k] = bytes;
    return std::span(buffers_[k]).first(bytes);
}

Result<std::unique_ptr<ColumnBlockWalk>> ColumnBlockWalk::of(const TableReader& reader,
                                                             std::size_t column, bool shrink_tail) {
    const BinTableHdu& layout = reader.layout();
    VEXLO_TRY(layout.check_column_position(column));
    // The walk reads from the file, so it needs a table whose rows have not been loaded.
    if (!reader.rows_unread()) {
        return fail(Error::data("BINTABLE rows are held, not read from the file"));
    }
    try {
        std::unique_ptr<ColumnBlockWalk> w(new ColumnBlockWalk());
        w->reader_ = &reader;
        w->column_ = column;
        w->step_ = reader.column_block_rows();
        w->shrink_tail_ = shrink_tail;
        // block_ is a one-block table sharing the layout's columns; next() points its data at each
        // block in turn.
        w->block_.columns = layout.columns;
        w->block_.row_size = layout.row_size;
        // No later block is longer than the first.
        const std::uint64_t first_block = w->block_at(0);
        const std::optional<std::uint64_t> bytes = checked_mul(first_block, layout.row_size);
        if (!bytes || *bytes > std::numeric_limits<std::size_t>::max()) {
            return fail(Error::out_of_memory());
        }
        // A block holds a whole row, so these fit a std::size_t.
        w->row_size_ = static_cast<std::size_t>(layout.row_size);
        w->width_ = static_cast<std::size_t>(layout.columns[column].width());
        w->buffers_[0].resize(static_cast<std::size_t>(*bytes));
        w->touched_[0] = w->buffers_[0].size();
        // A table of more than one block reads the next beside the caller's work.
        if (layout.n_rows > first_block) {
            w->buffers_[1].resize(w->buffers_[0].size());
            w->touched_[1] = w->buffers_[1].size();
        }
        w->read_.reader = &reader;
        w->read_.n = first_block;
        w->read_.dest = w->buffers_[0];
        // The first block is read on the caller's thread before returning; next() reads its
        // result.
        read_block(w->read_);
        w->pending_ = true;
        return w;
    } catch (const std::bad_alloc&) {
        return fail(Error::out_of_memory());
    }
}

Result<const BinTableHdu*> ColumnBlockWalk::next() {
    // Waits for any read running on the second thread before its buffer or result is touched.
    beside_.wait();
    if (!pending_) return fail(Error::data("BINTABLE column read past its last row"));
    pending_ = false;
    VEXLO_TRY(read_.done);
    block_.n_rows = read_.n;
    // heap_offset set to the block's length leaves the block table with no heap bytes.
    block_.heap_offset = read_.dest.size();
    block_.data = DataBuf::borrowed(read_.dest);
    // cells_ points at the walked column's first cell in this block; an empty block leaves it
    // unchanged.
    if (!read_.dest.empty()) cells_ = read_.dest.data() + block_.columns[column_].offset;
    // The next block goes to the other buffer, so that this one stays whole while it is used.
    const std::uint64_t rows = reader_->layout().n_rows;
    const std::uint64_t next = read_.first + read_.n;
    if (next < rows) {
        current_ ^= 1;
        read_.first = next;
        read_.n = block_at(next);
        read_.dest = block_buffer(current_, read_.n);
        pending_ = true;
        // The next read starts before this block is checked, so the read overlaps the check and
        // the caller's decoding. The returned block stays valid only until the next call to
        // next().
        beside_.run([](void* r) noexcept { read_block(*static_cast<Read*>(r)); }, &read_);
    }
    // Checking this one block's rows means a bad row fails at the block holding it, not at the
    // walk's start.
    VEXLO_TRY(check_bin_column(block_, block_.columns[column_]));
    return &block_;
}

Result<DecodedColumn> TableReader::column(std::size_t column) const {
    // The column is checked whole, once per reader, before decoding.
    VEXLO_ASSIGN_OR_RETURN(const BinTableHdu* table, checked_record(std::span(&column, 1)));
    return decode_bin_column(*table, table->columns[column]);
}

Result<void> TableReader::decode_targets(std::span<ColumnTarget> targets) const {
    // An unread table decodes from its file block by block, so the data section is never loaded
    // whole.
    if (rows_unread()) return decode_columns_blockwise(layout_, *unread_, targets);
    VEXLO_ASSIGN_OR_RETURN(const BinTableHdu* table, record());
    return decode_columns_blockwise(*table, targets);
}

bool TableReader::is_scalar_numeric(std::size_t column) const {
    const ColumnForm form = bin_column_form(layout_, layout_.columns.at(column));
    return form == ColumnForm::Float64 || form == ColumnForm::Int;
}

std::vector<std::size_t> TableReader::plan_scalar_read(std::size_t column) const {
    const std::lock_guard<std::mutex> hold(ahead_->lock);
    std::vector<std::uint8_t>& asked = ahead_->asked;
    asked.resize(layout_.columns.size(), 0);
    // Read-ahead starts with the second distinct column asked for; the first column of a reader
    // reads alone.
    const bool second =
        asked.at(column) == 0 && std::find(asked.begin(), asked.end(), 1) != asked.end();
    asked[column] = 1;
    std::vector<std::size_t> columns{column};
    if (!second) return columns;
    // Every scalar numeric column comes back as 8-byte values, one per row.
    constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t rows = checked_mul(layout_.row_size, layout_.n_rows).value_or(kAll);
    const std::uint64_t budget = checked_mul(rows, 2).value_or(kAll);
    const std::uint64_t each = checked_mul(layout_.n_rows, 8).value_or(kAll);
    // At most twice the table's row bytes are spent on extra columns of 8 bytes a row. A row_size
    // of 40 and 1000 rows give 80000 / 8000 = 10 more columns; with no rows the limit is kAll.
    const std::uint64_t most = each == 0 ? kAll : budget / each;
    std::uint64_t taken = 0;
    // Further columns are taken in column order, skipping those already asked for; each is marked
    // so it is not planned again.
    for (std::size_t i = 0; i < layout_.columns.size() && taken < most; ++i) {
        if (asked[i] == 0 && is_scalar_numeric(i)) {
            asked[i] = 1;
            columns.push_back(i);
            ++taken;
        }
    }
    return columns;
}

}  // namespace vexlo
