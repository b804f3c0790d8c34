// vexlo.BinTable and vexlo.AsciiTable. A binary table's rows and columns are read, checked and
// decoded when asked for; an ASCII table is decoded when the object is built.
#include "python/tables.hpp"

#include <Python.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "python/args.hpp"
#include "python/errors.hpp"
#include "python/interrupt.hpp"
#include "python/method.hpp"
#include "python/module.hpp"
#include "python/table_state.hpp"
#include "util/debug.hpp"
#include "util/try.hpp"

namespace vexlo::py {

namespace {

// --- The data a table keeps ----------------------------------------------------------------

// A table read from a file keeps the file's data section (its cache or its contents) by
// sharing the file rather than copying the bytes; any other borrowed data is copied. Gives
// the file to keep, if any.
std::shared_ptr<const FitsFile> keep_data(DataBuf& data, std::shared_ptr<const FitsFile> source) {
    // Owned bytes need nothing kept. Borrowed bytes from a source file keep that file alive
    // through the returned pointer, which make_ascii_table stores in FileAsciiTable::source.
    // Borrowed bytes without a file are copied here, and nullptr is returned.
    if (data.is_owned()) return nullptr;
    if (source != nullptr) return source;
    data = DataBuf::owned(std::move(data).into_bytes());
    return nullptr;
}

// --- The Python classes ---------------------------------------------------------------------

struct BinTableObject {
    // Bound as vexlo.BinTable; make_bintable and make_unread_bintable give its state a
    // FileBinTable.
    TableState state;
};

struct AsciiTableObject {
    // Bound as vexlo.AsciiTable; make_ascii_table gives its state a FileAsciiTable.
    TableState state;
};

template <class Obj>
const TableState& state_of(PyObject* self) {
    return self_state<Obj>(self).state;
}

std::string_view class_name(const TableState& table) {
    return table.kind() == TableKind::Binary ? "BinTable" : "AsciiTable";
}

// The message reports the index as the caller gave it, before wrapping, for example "row -11 out
// of range (n_rows = 10)".
[[noreturn]] void raise_row_range(std::int64_t given, std::uint64_t n_rows) {
    raise(PyExc_IndexError, "row " + std::to_string(given) +
                                " out of range (n_rows = " + std::to_string(n_rows) + ")");
}

// A negative index counts from the end, once.
std::uint64_t normalize_row_index(const TableState& table, std::int64_t given) {
    const std::optional<std::uint64_t> at = wrap_index(given, table.n_rows());
    if (!at) raise_row_range(given, table.n_rows());
    return *at;
}

std::size_t column_index(const TableState& table, std::string_view name) {
    // find_column returns the first match, so with duplicate names the earliest column is used,
    // and a missing name raises KeyError.
    const std::ptrdiff_t at = find_column(table, name);
    if (at < 0) raise(PyExc_KeyError, "no column " + debug_str(name));
    return static_cast<std::size_t>(at);
}

nb::object column_by_name(const TableState& table, std::string_view name) {
    return column_object(table, column_index(table, name));
}

nb::object to_dict(const TableState& table) {
    // A repeated name keeps the first column's array.
    std::vector<std::size_t> firsts;
    // A column is kept only when find_column maps its name back to it, that is when it is the
    // first with that name: names A, B, A give firsts {0, 1}.
    for (std::size_t i = 0; i < table.n_columns(); ++i) {
        if (static_cast<std::size_t>(find_column(table, table.column_name(i))) == i) {
            firsts.push_back(i);
        }
    }
    // All kept columns are converted in one column_objects call, so a binary table's flat numeric
    // columns are decoded in a single pass.
    const std::vector<nb::object> columns = column_objects(table, firsts);
    nb::dict out;
    for (std::size_t k = 0; k < firsts.size(); ++k)
        out[py_text(table.column_name(firsts[k]))] = columns[k];
    return out;
}

nb::object names_list(const TableState& table) {
    // Duplicate names are listed once per column, in column order.
    nb::list out;
    for (std::size_t i = 0; i < table.n_columns(); ++i)
        out.append(py_text(table.column_name(i)));
    return out;
}

nb::object rows_of_slice(const TableState& table, PyObject* slice) {
    Py_ssize_t start = 0;
    Py_ssize_t stop = 0;
    Py_ssize_t step = 0;
    if (PySlice_Unpack(slice, &start, &stop, &step) != 0) throw nb::python_error();
    // The length is capped at PY_SSIZE_T_MAX so that a 64-bit row count cannot wrap when narrowed.
    // For 10 rows, [-3:] adjusts to start 7, stop 10, step 1 and count 3.
    const auto length = static_cast<Py_ssize_t>(
        std::min<std::uint64_t>(table.n_rows(), static_cast<std::uint64_t>(PY_SSIZE_T_MAX)));
    const Py_ssize_t count = PySlice_AdjustIndices(length, &start, &stop, step);
    // The list is sized up front: a column-less table may claim rows no byte backs, and a
    // count that cannot be held fails here with MemoryError instead of growing until the
    // process is killed.
    nb::object out = nb::steal(PyList_New(count));
    if (!out.is_valid()) throw nb::python_error();
    // Consecutive rows are read together, a block at a time.
    const auto block = static_cast<Py_ssize_t>(std::min<std::uint64_t>(
        step == 1 ? rows_read_together(table) : 1, static_cast<std::uint64_t>(PY_SSIZE_T_MAX)));
    ObjectPoll poll;
    for (Py_ssize_t k = 0; k < count;) {
        const Py_ssize_t n = std::min(block, count - k);
        // A block's dicts are made holding the interpreter's lock: asked before each block.
        poll(static_cast<std::uint64_t>(n));
        std::vector<nb::object> rows = row_dicts(
            table, static_cast<std::uint64_t>(start + k * step), static_cast<std::uint64_t>(n));
        for (nb::object& row : rows) {
            // PyList_SetItem takes over the reference, hence release(). `k` advances here rather
            // than in the outer loop header.
            if (PyList_SetItem(out.ptr(), k++, row.release().ptr()) != 0) throw nb::python_error();
        }
    }
    return out;
}

nb::object subscript(const TableState& table, nb::handle key) {
    // A str key selects a column and an object of exact type slice selects a list of rows; any
    // other key is tried as a row index.
    if (PyUnicode_Check(key.ptr())) return column_by_name(table, to_string(key));
    if (Py_IS_TYPE(key.ptr(), &PySlice_Type)) return rows_of_slice(table, key.ptr());
    std::optional<std::int64_t> index;
    try {
        index = to_i64(key);
    } catch (nb::python_error& e) {
        // An integer beyond 64 bits is a row index out of range, refused as row() refuses it;
        // anything else that is no index gets the key kind message below.
        if (!is_ordinary(e) || e.matches(PyExc_OverflowError)) throw;
    }
    if (!index) {
        raise(PyExc_KeyError, std::string(class_name(table)) +
                                  " index must be a column name (str), a row index (int), or a "
                                  "slice");
    }
    // Integer keys share normalize_row_index with row(), so both accept negatives and raise the
    // same IndexError.
    return row_dict(table, normalize_row_index(table, *index));
}

// --- Protocol slots ---

template <class Obj>
PyObject* table_subscript(PyObject* self, PyObject* key) {
    PyObject* result = nullptr;
    guard_c([&] { result = subscript(state_of<Obj>(self), key).release().ptr(); });
    return to_interpreter(result);
}

template <class Obj>
Py_ssize_t table_length(PyObject* self) {
    // `result` keeps the C-API error value -1 unless the body assigns it.
    Py_ssize_t result = -1;
    guard_c([&] {
        const std::uint64_t n = state_of<Obj>(self).n_rows();
        // len() must fit Py_ssize_t, so a larger row count raises OverflowError here, while
        // slicing only caps its length.
        if (n > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
            raise(PyExc_OverflowError, "row count does not fit a Python length");
        }
        result = static_cast<Py_ssize_t>(n);
    });
    return result;
}

template <class Obj>
int table_contains(PyObject* self, PyObject* name) {
    int result = -1;
    guard_c([&] {
        const TableState& table = state_of<Obj>(self);
        const std::string text = with_arg_name("name", [&] { return to_string(name); });
        // `in` tests column names, not row values.
        result = find_column(table, text) >= 0 ? 1 : 0;
    });
    return result;
}

template <class Obj>
PyObject* table_iter(PyObject* self) {
    PyObject* result = nullptr;
    guard_c([&] {
        // Iteration runs over a new list of names.
        nb::object names = names_list(state_of<Obj>(self));
        result = PyObject_GetIter(names.ptr());
        if (result == nullptr) throw nb::python_error();
    });
    return result;
}

template <class Obj>
PyObject* table_repr_slot(PyObject* self) {
    PyObject* result = nullptr;
    guard_c([&] { result = py_text(table_repr(state_of<Obj>(self))).release().ptr(); });
    return result;
}

// The {0, nullptr} entry ends the slot array, as CPython requires. One array exists for each
// object type.
template <class Obj>
PyType_Slot kTableSlots[6] = {
    {Py_mp_subscript, reinterpret_cast<void*>(table_subscript<Obj>)},
    {Py_mp_length, reinterpret_cast<void*>(table_length<Obj>)},
    {Py_sq_contains, reinterpret_cast<void*>(table_contains<Obj>)},
    {Py_tp_iter, reinterpret_cast<void*>(table_iter<Obj>)},
    {Py_tp_repr, reinterpret_cast<void*>(table_repr_slot<Obj>)},
    {0, nullptr},
};

// --- Methods ---

// The handles both table classes' methods share.
constexpr auto kRow = required<std::int64_t>("r");
constexpr auto kColumnName = required<std::string>("name");

template <class Obj>
nb::object method_row(Obj& self, const Args& p) {
    // row() and table[int] both resolve their index through normalize_row_index.
    const std::int64_t given = p.get(kRow);
    return row_dict(self.state, normalize_row_index(self.state, given));
}

template <class Obj>
nb::object method_column(Obj& self, const Args& p) {
    return column_by_name(self.state, p.get(kColumnName));
}

template <class Obj>
nb::object method_to_dict(Obj& self, const Args&) {
    return to_dict(self.state);
}

// Both table classes describe their methods alike.
constexpr char kRowText[] = "The dict of row ``r`` (negative counts from the end).";
constexpr char kColumnText[] = "Column accessor; equivalent to ``table[name]``.";
constexpr char kToDictText[] = "Every column, keyed by column name.";

constexpr auto kBinRowSig = signature("BinTable.row()", kRow);
constexpr auto kBinColumnSig = signature("BinTable.column()", kColumnName);
constexpr auto kBinToDictSig = signature("BinTable.to_dict()");
constexpr auto kBinRowDoc = method_doc<kBinRowSig>(kRowText);
constexpr auto kBinColumnDoc = method_doc<kBinColumnSig>(kColumnText);
constexpr auto kBinToDictDoc = method_doc<kBinToDictSig>(kToDictText);
constexpr MethodDef<BinTableObject> kBinRow{kBinRowDoc, method_row<BinTableObject>};
constexpr MethodDef<BinTableObject> kBinColumn{kBinColumnDoc, method_column<BinTableObject>};
constexpr MethodDef<BinTableObject> kBinToDict{kBinToDictDoc, method_to_dict<BinTableObject>};

constexpr auto kAsciiRowSig = signature("AsciiTable.row()", kRow);
constexpr auto kAsciiColumnSig = signature("AsciiTable.column()", kColumnName);
constexpr auto kAsciiToDictSig = signature("AsciiTable.to_dict()");
constexpr auto kAsciiRowDoc = method_doc<kAsciiRowSig>(kRowText);
constexpr auto kAsciiColumnDoc = method_doc<kAsciiColumnSig>(kColumnText);
constexpr auto kAsciiToDictDoc = method_doc<kAsciiToDictSig>(kToDictText);
constexpr MethodDef<AsciiTableObject> kAsciiRow{kAsciiRowDoc, method_row<AsciiTableObject>};
constexpr MethodDef<AsciiTableObject> kAsciiColumn{kAsciiColumnDoc,
                                                   method_column<AsciiTableObject>};
constexpr MethodDef<AsciiTableObject> kAsciiToDict{kAsciiToDictDoc,
                                                   method_to_dict<AsciiTableObject>};

// --- Properties ---

template <class Obj>
void add_members(nb::handle cls, const char* data_doc) {
    // Every property reads the object's state; `data` alone has a docstring that differs between
    // the two classes.
    add_property<Obj>(
        cls, "header", [](const Obj& o) { return make_header_object(o.state.header); },
        "The HDU header.");
    add_property<Obj>(
        cls, "n_rows", [](const Obj& o) { return nb::object(nb::int_(o.state.n_rows())); },
        "Number of rows in the table.");
    add_property<Obj>(
        cls, "column_names", [](const Obj& o) { return names_list(o.state); },
        "List of column names in declaration order.");
    add_property<Obj>(
        cls, "data", [](const Obj& o) { return record_array(o.state); }, data_doc);
}

constexpr char kBinTableDoc[] =
    "Binary table HDU (``BINTABLE``).\n\n"
    "Rows and columns are read from the file, checked and decoded when asked for. ``table[name]``\n"
    "gives a column (a read-only NumPy array for scalar numeric columns, a list otherwise),\n"
    "``table[i]`` a row dict and ``table[a:b]`` a list of row dicts; iterating yields the\n"
    "column names.";

constexpr char kAsciiTableDoc[] =
    "ASCII ``TABLE`` HDU.\n\n"
    "Numeric columns read as read-only float64 arrays (NaN for nulls), character columns as\n"
    "lists of the field texts; otherwise used like :class:`BinTable`.";

nb::object make_bintable_class(nb::module_& m) {
    return bound_class<BinTableObject>([&] {
        // nb::is_final() forbids Python subclasses, and the type slots give the class its mapping,
        // `in`, iteration and repr behaviour.
        auto cls = nb::class_<BinTableObject>(m, "BinTable", kBinTableDoc, nb::is_final(),
                                              nb::type_slots(kTableSlots<BinTableObject>));
        add_method<BinTableObject, kBinRow>(cls);
        add_method<BinTableObject, kBinColumn>(cls);
        add_method<BinTableObject, kBinToDict>(cls);
        add_members<BinTableObject>(cls,
                                    "Pre-decoded columns assembled into one numpy structured\n"
                                    "array, one record per row.");
        return cls;
    });
}

nb::object make_ascii_table_class(nb::module_& m) {
    return bound_class<AsciiTableObject>([&] {
        auto cls = nb::class_<AsciiTableObject>(m, "AsciiTable", kAsciiTableDoc, nb::is_final(),
                                                nb::type_slots(kTableSlots<AsciiTableObject>));
        add_method<AsciiTableObject, kAsciiRow>(cls);
        add_method<AsciiTableObject, kAsciiColumn>(cls);
        add_method<AsciiTableObject, kAsciiToDict>(cls);
        add_members<AsciiTableObject>(
            cls,
            "Every column assembled into one numpy structured array, one\n"
            "record per row.");
        return cls;
    });
}

const Registration kBinTableRegistration{"BinTable", make_bintable_class};
const Registration kAsciiTableRegistration{"AsciiTable", make_ascii_table_class};

template <class Obj>
nb::object new_table_object(TableState&& state) {
    // The state is moved into the new Python object rather than copied.
    return nb::cast(Obj{std::move(state)}, nb::rv_policy::move);
}

template <class Obj>
const TableState* state_if(nb::handle obj) {
    // Objects of other types, and instances nanobind has not yet marked ready, give nullptr, so no
    // unbuilt state is read.
    if (!nb::isinstance<Obj>(obj) || !nb::inst_ready(obj)) return nullptr;
    return &nb::inst_ptr<Obj>(obj)->state;
}

}  // namespace

nb::object make_bintable(BinTableHdu&& hdu, PyHeader header,
                         std::shared_ptr<const FitsFile> source) {
    // The reader is built from a record already in hand, with the interpreter lock released, and
    // the table starts with an empty list of columns decoded ahead.
    TableReader reader = unwrap(
        without_gil([&] { return TableReader::of_record(std::move(hdu), std::move(source)); }));
    return new_table_object<BinTableObject>(
        TableState{FileBinTable{std::move(reader), {}}, std::move(header)});
}

nb::object make_unread_bintable(BinTableHdu&& layout, PyHeader header,
                                std::shared_ptr<const FitsFile> source, std::size_t index) {
    // The reader is built while the lock is held and is given the layout only; rows are read later
    // through reader_call or checked_bin_record.
    TableReader reader =
        unwrap(TableReader::of_unread(std::move(layout), std::move(source), index));
    return new_table_object<BinTableObject>(
        TableState{FileBinTable{std::move(reader), {}}, std::move(header)});
}

const BinTableHdu& checked_bin_record(const FileBinTable& table,
                                      std::span<const std::size_t> columns) {
    return *unwrap(without_gil([&] { return table.reader.checked_record(columns); }));
}

ByteSpan table_data(const TableState& table) {
    return std::visit(Overloaded{
                          [](const FileBinTable& t) {
                              // reader_call releases the lock only while the rows are still
                              // unread, since only then can this read the file.
                              return unwrap(reader_call(t, [&] { return t.reader.data(); }));
                          },
                          [](const FileAsciiTable& t) { return t.record.data.span(); },
                      },
                      table.table);
}

nb::object make_ascii_table(AsciiTableHdu&& hdu, PyHeader header,
                            std::shared_ptr<const FitsFile> source) {
    // Every column is decoded before any object exists, so a field that fails to parse raises and
    // no table is built. keep_data runs after decoding, so decoding sees the record's data as it
    // was given.
    std::vector<DecodedColumn> columns =
        unwrap(without_gil([&] { return decode_ascii_columns(hdu); }));
    std::shared_ptr<const FitsFile> kept = keep_data(hdu.data, std::move(source));
    return new_table_object<AsciiTableObject>(TableState{
        FileAsciiTable{std::move(hdu), std::move(columns), std::move(kept)}, std::move(header)});
}

std::optional<TableInfo> table_info(nb::handle obj) {
    const TableState* state = state_if<BinTableObject>(obj);
    if (state == nullptr) state = state_if<AsciiTableObject>(obj);
    if (state == nullptr) return std::nullopt;
    // `state` points into the table object, so the info is valid only while `obj` is alive.
    TableInfo info{state->kind(), state->n_rows(), state->n_columns(), &state->header, state};
    info.stored = state->stored;
    return info;
}

std::optional<ByteSpan> rows_held(const TableInfo& table) {
    const FileBinTable* bin = table.state->bin();
    // A binary table whose rows are unread gives nullopt instead of reading the file; in every
    // other case the rows are already in memory.
    if (bin != nullptr && bin->reader.rows_unread()) return std::nullopt;
    return table_data(*table.state);
}

void note_table_stored(nb::handle obj, std::shared_ptr<const FitsFile> file, std::size_t index) {
    TableState* state = nullptr;
    if (nb::isinstance<BinTableObject>(obj) && nb::inst_ready(obj)) {
        state = &nb::inst_ptr<BinTableObject>(obj)->state;
    } else if (nb::isinstance<AsciiTableObject>(obj) && nb::inst_ready(obj)) {
        state = &nb::inst_ptr<AsciiTableObject>(obj)->state;
    }
    // Objects that are not ready table instances are left untouched.
    if (state != nullptr) state->stored = TableStored{std::move(file), index};
}

void attach_table_session(nb::handle obj, std::shared_ptr<UpdateSession> session, bool editable) {
    PyHeader* header = nullptr;
    if (nb::isinstance<BinTableObject>(obj) && nb::inst_ready(obj)) {
        header = &nb::inst_ptr<BinTableObject>(obj)->state.header;
    } else if (nb::isinstance<AsciiTableObject>(obj) && nb::inst_ready(obj)) {
        header = &nb::inst_ptr<AsciiTableObject>(obj)->state.header;
    }
    if (header == nullptr) return;
    header->session = std::move(session);
    // When `editable` is false, read_only keeps its current value.
    if (editable) header->read_only = false;
}

OwnedHdu table_snapshot(const TableInfo& table) {
    ensure(table.header != nullptr && table.state != nullptr, "table snapshot without a header");
    // For a binary table whose rows are unread, this reads the data section first.
    const ByteSpan data = table_data(*table.state);
    // The rows never change in memory, and the object holding them outlives the copy: it is
    // made without the interpreter lock.
    return OwnedHdu{table.header->snapshot(),
                    without_gil([&] { return Bytes(data.begin(), data.end()); })};
}

}  // namespace vexlo::py
