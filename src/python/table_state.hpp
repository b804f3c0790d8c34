// The decoded state behind vexlo.BinTable and vexlo.AsciiTable, shared by the table classes,
// the column conversions to Python objects and the table repr. Internal to the table files.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "data/buffer.hpp"
#include "hdu/bintable.hpp"
#include "hdu/table_columns.hpp"
#include "hdu/table_reader.hpp"
#include "python/header.hpp"
#include "python/method.hpp"
#include "python/tables.hpp"
#include "util/bytes.hpp"

namespace vexlo::py {

namespace nb = nanobind;

// A binary table read from a file is read through its table reader (hdu/table_reader), which
// holds its layout (and its record once the data section is read), checks the cells it reads,
// and decides when the data section is read and which columns are decoded ahead. Its column
// names and row count are the reader's layout's.
struct FileBinTable {
    TableReader reader;
    // The scalar numeric columns the reader decoded ahead of their request (see column_object),
    // each handed out once. Touched only with the interpreter lock held.
    mutable std::vector<nb::object> ahead;
};

// An ASCII table read from a file decodes its numbers up front, since any field may fail to
// parse, and keeps its record for the text, read when asked for.
struct FileAsciiTable {
    AsciiTableHdu record;
    std::vector<DecodedColumn> columns;      // one per record column; empty Strings for the text
                                             // columns read from `record`
    std::shared_ptr<const FitsFile> source;  // holds the record's borrowed bytes, if any
};

// A visitor of a DecodedColumn or of a table's variant, one lambda per alternative.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// A table object's state: which of the two tables it is, and its header. Its kind, row
// count and column names are read from that table, never kept beside it.
struct TableState {
    std::variant<FileBinTable, FileAsciiTable> table;
    PyHeader header;
    // Where a file holds this table as its rows are: the file it was read from, then the file
    // each save of it wrote (a table's rows never change in memory). Touched only with the
    // interpreter lock held.
    TableStored stored = {};

    const FileBinTable* bin() const { return std::get_if<FileBinTable>(&table); }
    const FileAsciiTable* ascii() const { return std::get_if<FileAsciiTable>(&table); }

    TableKind kind() const { return bin() != nullptr ? TableKind::Binary : TableKind::Ascii; }
    std::uint64_t n_rows() const {
        if (const FileBinTable* b = bin()) return b->reader.layout().n_rows;
        return std::get<FileAsciiTable>(table).record.n_rows;
    }
    std::size_t n_columns() const {
        if (const FileBinTable* b = bin()) return b->reader.layout().columns.size();
        return std::get<FileAsciiTable>(table).record.columns.size();
    }
    // The name of column i < n_columns().
    const std::string& column_name(std::size_t i) const {
        if (const FileBinTable* b = bin()) return b->reader.layout().columns[i].name;
        return std::get<FileAsciiTable>(table).record.columns[i].name;
    }
};

// A call of a binary table's reader, made without the interpreter lock while the table's rows
// are unread (it may read the file); rows already held are decoded with the lock kept.
template <class F>
decltype(auto) reader_call(const FileBinTable& table, F&& call) {
    if (table.reader.rows_unread()) return without_gil(std::forward<F>(call));
    return std::forward<F>(call)();
}

// The record of a binary table with its data, read now if the table was built unread, once
// every row of the columns at these positions is checked (a failing read or check raises
// vexlo.FitsError). Called with the interpreter lock held, which it lets go meanwhile.
const BinTableHdu& checked_bin_record(const FileBinTable& table,
                                      std::span<const std::size_t> columns);
// The table's data section (rows, then the heap), read now if the table was built unread.
ByteSpan table_data(const TableState& table);

// Rows [first, first + n) of a column in its form, decoded when the table keeps its record.
DecodedColumn column_rows(const TableState& table, std::size_t column, std::uint64_t first,
                          std::uint64_t n);

// The first column whose name equals `name` exactly, or -1.
std::ptrdiff_t find_column(const TableState& table, std::string_view name);

// --- Conversions to Python objects (table_columns.cpp) ---------------------------------------

// A whole column: an ndarray (frozen), a masked int64 array (frozen) or a list.
nb::object column_object(const TableState& table, std::size_t column);
// Several whole columns, each as column_object gives it; the flat numeric columns of a binary
// table are decoded together in one pass over the rows.
std::vector<nb::object> column_objects(const TableState& table,
                                       const std::vector<std::size_t>& columns);
// The value of one column in one checked row.
nb::object row_value(const TableState& table, std::size_t column, std::uint64_t row);
// Every column's row value under its name, later duplicate names overwriting earlier values.
nb::object row_dict(const TableState& table, std::uint64_t row);
// The row dicts of rows [first, first + n), which lie in the table: a binary table's rows are
// read together (see rows_read_together).
std::vector<nb::object> row_dicts(const TableState& table, std::uint64_t first, std::uint64_t n);
// How many consecutive rows row_dicts is best given at once: a binary table's reader reads
// that many rows together; other tables' rows are read one by one.
std::uint64_t rows_read_together(const TableState& table);
// Every column in one frozen numpy record array.
nb::object record_array(const TableState& table);

// A new str from UTF-8 text (invalid bytes replaced).
nb::str py_text(std::string_view text);

// --- Repr (table_repr.cpp) --------------------------------------------------------------------

std::string table_repr(const TableState& table);

}  // namespace vexlo::py
