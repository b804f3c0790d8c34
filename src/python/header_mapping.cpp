// vexlo.Header as a mapping: the shared header handle, the reading members (get, keys, items,
// cards, comment, to_dict), the mapping protocol (header[key], len, in, iter, str) and the
// HeaderKeyIter that iter(header) returns. Editing, text forms, value conversion and the
// commentary view live in the other header_* files.
#include "python/header.hpp"

#include <Python.h>
#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "header/card.hpp"
#include "python/args.hpp"
#include "python/errors.hpp"
#include "python/header_shared.hpp"
#include "python/method.hpp"
#include "python/module.hpp"
#include "util/text.hpp"

namespace vexlo::py {

// Every read of `record->header` in this file happens while this lock is held, and results are
// copied out so that conversion to Python objects runs after it is released.
std::unique_lock<std::mutex> lock_header(SharedHeader& record) {
    return lock_mutex(record.mutex);
}

// Copies the header and hands the copy to the move overload, so the caller's header is never
// shared with the new record.
PyHeader PyHeader::from_header(const Header& header, bool read_only,
                               std::shared_ptr<UpdateSession> session) {
    return from_header(Header(header), read_only, std::move(session));
}

// Makes a fresh shared record for the header, then registers the session (if any) as a holder of
// that record through add_holder.
PyHeader PyHeader::from_header(Header&& header, bool read_only,
                               std::shared_ptr<UpdateSession> session) {
    PyHeader out{std::make_shared<SharedHeader>(std::move(header)), std::move(session),
                 read_only};
    out.add_holder(out.session);
    return out;
}

// A null holder is a no-op, which lets headers built without an update session pass a null session
// straight through.
void PyHeader::add_holder(const std::shared_ptr<UpdateSession>& holder) const {
    if (holder) holder->hold_shared(record);
}

// An empty, writable record with no session; used when a Header is built in Python with no
// mapping.
PyHeader PyHeader::new_empty() {
    return PyHeader{std::make_shared<SharedHeader>(), nullptr, false};
}

// Copies the handle out of a Python Header, so the result shares the same record (and its mutex
// and edits) as `obj`; anything that is not a ready Header raises instead.
PyHeader PyHeader::share(nb::handle obj) {
    const PyHeader* handle = header_handle(obj);
    if (handle == nullptr) raise_required_instance(obj, "Header");
    return *handle;
}

namespace {
constexpr std::string_view kReadOnlyMessage =
    "header is read-only; reopen the file with `mode='update'` to enable mutations";
}

// Locks the record together with the session, through SharedEdit; begin_mutation expects the locks
// this returns.
SharedEdit PyHeader::lock_for_edit() const {
    return SharedEdit::lock(record, session);
}

// The read-only check comes before the EditMark is built, so a refused edit raises ValueError
// without touching `record->edits`.
EditMark PyHeader::begin_mutation(const SharedEdit& locks) const {
    if (read_only) raise(PyExc_ValueError, std::string(kReadOnlyMessage));
    return EditMark(locks, record->edits);
}

// A copy taken under the lock, so callers can read or convert it without holding the record's
// mutex.
Header PyHeader::snapshot() const {
    auto lock = lock_header(*record);
    return record->header;
}

// The new Python object owns a copy of the handle (sharing the record), with its second field
// starting at 0.
nb::object make_header_object(PyHeader handle) {
    return nb::cast(HeaderObject{std::move(handle), 0}, nb::rv_policy::move);
}

// Returns nullptr for an invalid handle, a non-Header object, or a Header whose C++ state is not
// yet constructed; otherwise the pointer points into the Python object and lives only as long as
// it.
const PyHeader* header_handle(nb::handle obj) {
    if (!obj.is_valid() || !nb::isinstance<HeaderObject>(obj) || !nb::inst_ready(obj)) {
        return nullptr;
    }
    return &nb::inst_ptr<HeaderObject>(obj)->handle;
}

// Like header_handle, but it also returns nullptr when the object's `borrow` field is negative,
// and it does not check the handle for validity first.
HeaderObject* readable_header(nb::handle obj) {
    if (!nb::isinstance<HeaderObject>(obj) || !nb::inst_ready(obj)) return nullptr;
    HeaderObject* h = nb::inst_ptr<HeaderObject>(obj);
    return h->borrow < 0 ? nullptr : h;
}

namespace {

// Keywords are copied when iter(header) is called, so later edits to the header do not change what
// an iteration yields; `pos` is the index of the next keyword to return.
struct KeyIterObject {
    std::vector<std::string> keys;
    std::size_t pos = 0;
};

using MethodDef = py::MethodDef<HeaderObject>;

// --- Reading members ------------------------------------------------------------------------

// The `key` of get, cards and comment.
constexpr auto kKey = required<std::string>("key");

// Clamped to the view's size, so a view shorter than kCardLen is returned whole rather than read
// past its end.
ByteSpan first_image(const CardView& view) {
    return view.bytes.first(std::min(view.bytes.size(), kCardLen));
}

// Both Commentary and Continue kinds count as commentary, so neither yields a value or inline
// comment in cards() or comment().
bool is_commentary_image(ByteSpan image) {
    const CardKind kind = card_kind(image, true);
    return kind == CardKind::Commentary || kind == CardKind::Continue;
}

constexpr auto kDefault = or_none<nb::handle>("default");
constexpr auto kGetSig = signature("Header.get()", kKey, kDefault);
// The key is upper-cased before lookup; a missing key and a card with no value both fall through
// to `default`, and an omitted `default` gives None.
nb::object header_get(HeaderObject& self, const Args& p) {
    SharedUse use(self);
    const std::string key = ascii_upper(p.get(kKey));
    std::optional<Value> value;
    {
        SharedHeader& r = *self.handle.record;
        auto lock = lock_header(r);
        if (auto view = r.header.get(key)) value = view->value();
    }
    if (!value) {
        nb::handle fallback = p.get(kDefault);
        return fallback.is_valid() ? nb::borrow(fallback) : nb::none();
    }
    return value_to_py(*value);
}
constexpr auto kGetDoc = method_doc<kGetSig>(
    "Value of the first value card named `key` (case-insensitive), or\n"
    "`default` when there is none. Commentary cards never match.");
constexpr MethodDef kGet{kGetDoc, header_get};

constexpr auto kKeysSig = signature("Header.keys()");
// Keywords are copied under the lock and converted to str afterwards; the list keeps duplicates in
// card order.
nb::object header_keys(HeaderObject& self, const Args&) {
    SharedUse use(self);
    std::vector<std::string> keys;
    {
        auto lock = lock_header(*self.handle.record);
        keys = self.handle.record->header.keywords();
    }
    nb::list out;
    for (const std::string& k : keys)
        out.append(to_py_str(k));
    return out;
}
constexpr auto kKeysDoc =
    method_doc<kKeysSig>("Keyword of every card in order, repeats and commentary included.");
constexpr MethodDef kKeys{kKeysDoc, header_keys};

constexpr auto kItemsSig = signature("Header.items()");
// Every card yields one row; a card whose value() is empty (commentary, for one) becomes None
// through card_value_to_py.
nb::object header_items(HeaderObject& self, const Args&) {
    SharedUse use(self);
    std::vector<std::pair<std::string, std::optional<Value>>> rows;
    {
        SharedHeader& r = *self.handle.record;
        auto lock = lock_header(r);
        const std::size_t n = r.header.len();
        rows.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            const CardView view = r.header.view_at(i);
            rows.emplace_back(card_keyword(first_image(view), true), view.value());
        }
    }
    nb::list out;
    for (const auto& [key, value] : rows) {
        out.append(nb::make_tuple(to_py_str(key), card_value_to_py(value)));
    }
    return out;
}
constexpr auto kItemsDoc =
    method_doc<kItemsSig>("(keyword, value) of every card in order; None for commentary.");
constexpr MethodDef kItems{kItemsDoc, header_items};

constexpr auto kCardsSig = signature("Header.cards()", kKey);
// Rows are built under the lock and converted afterwards: commentary yields (text, None) with
// missing text read as "", a value card yields (value, comment), and a card with neither yields
// (None, None).
nb::object header_cards(HeaderObject& self, const Args& p) {
    SharedUse use(self);
    const std::string key = ascii_upper(p.get(kKey));
    struct Row {
        bool commentary;
        std::optional<std::string> text;  // commentary text
        std::optional<Value> value;
        std::optional<std::string> comment;
    };
    std::vector<Row> rows;
    {
        SharedHeader& r = *self.handle.record;
        auto lock = lock_header(r);
        for (const CardView& view : r.header.get_all(key)) {
            if (is_commentary_image(first_image(view))) {
                rows.push_back(
                    {true, view.commentary_text().value_or(""), std::nullopt, std::nullopt});
            } else if (auto vc = view.value_and_comment()) {
                rows.push_back({false, std::nullopt, std::move(vc->value), std::move(vc->comment)});
            } else {
                rows.push_back({false, std::nullopt, std::nullopt, std::nullopt});
            }
        }
    }
    nb::list out;
    for (const Row& row : rows) {
        nb::object value = row.commentary ? optional_text(row.text) : card_value_to_py(row.value);
        out.append(nb::make_tuple(value, optional_text(row.comment)));
    }
    return out;
}
constexpr auto kCardsDoc =
    method_doc<kCardsSig>("(value, comment) of every card named `key`, commentary included.");
constexpr MethodDef kCards{kCardsDoc, header_cards};

constexpr auto kCommentSig = signature("Header.comment()", kKey);
// The key is not upper-cased here; each card's keyword is compared with ascii_iequal instead,
// which gives the same case-insensitive match.
nb::object header_comment(HeaderObject& self, const Args& p) {
    SharedUse use(self);
    const std::string key = p.get(kKey);
    std::optional<std::string> comment;
    {
        SharedHeader& r = *self.handle.record;
        auto lock = lock_header(r);
        const std::size_t n = r.header.len();
        for (std::size_t i = 0; i < n; ++i) {
            const CardView view = r.header.view_at(i);
            if (!ascii_iequal(card_keyword(first_image(view), true), key)) continue;
            // The scan stops at the first card with the keyword even when that card is commentary,
            // so a commentary match gives None rather than a later card's comment.
            if (!is_commentary_image(first_image(view))) comment = view.comment();
            break;
        }
    }
    return optional_text(comment);
}
constexpr auto kCommentDoc =
    method_doc<kCommentSig>("Inline comment of the first card named `key`, or None.");
constexpr MethodDef kComment{kCommentDoc, header_comment};

constexpr auto kToDictSig = signature("Header.to_dict()");
// Cards without a value are skipped; rows keep card order, so assigning them into the dict in turn
// leaves the last value of a repeated keyword.
nb::object header_to_dict(HeaderObject& self, const Args&) {
    SharedUse use(self);
    std::vector<std::pair<std::string, Value>> rows;
    {
        SharedHeader& r = *self.handle.record;
        auto lock = lock_header(r);
        const std::size_t n = r.header.len();
        for (std::size_t i = 0; i < n; ++i) {
            const CardView view = r.header.view_at(i);
            if (auto value = view.value()) {
                rows.emplace_back(card_keyword(first_image(view), true), std::move(*value));
            }
        }
    }
    nb::dict out;
    for (const auto& [key, value] : rows)
        out[to_py_str(key)] = value_to_py(value);
    return out;
}
constexpr auto kToDictDoc = method_doc<kToDictSig>(
    "Keyword to value for every value card; a repeated keyword keeps\n"
    "its last value.");
constexpr MethodDef kToDict{kToDictDoc, header_to_dict};

// --- Protocol slots -------------------------------------------------------------------------

// header[key] for a str key.
nb::object subscript_key(HeaderObject& self, nb::handle key_obj) {
    // The empty key, COMMENT and HISTORY return a commentary view of every matching card's text
    // (missing text read as ""), and raise KeyError when there is none.
    const std::string key = ascii_upper(to_string(key_obj));
    SharedHeader& r = *self.handle.record;
    if (key.empty() || key == "COMMENT" || key == "HISTORY") {
        std::vector<std::string> texts;
        {
            auto lock = lock_header(r);
            for (const CardView& view : r.header.get_all(key)) {
                texts.push_back(view.commentary_text().value_or(std::string()));
            }
        }
        if (texts.empty()) raise_key_error(key_obj);
        return make_commentary_view(std::move(texts));
    }
    bool found = false;
    std::optional<Value> value;
    {
        auto lock = lock_header(r);
        const Layout& layout = r.header.layout();
        // The first span of the stored form of the keyword locates the card; its index is then
        // read through view_at.
        if (auto first = layout.first_span(r.header.stored_keyword(key))) {
            // `found` is kept apart from `value` because a present card with no value gives None,
            // not KeyError.
            found = true;
            value = r.header.view_at(*first).value();
        }
    }
    if (!found) raise_key_error(key_obj);
    return card_value_to_py(value);
}

// header[(key, n)].
nb::object subscript_pair(HeaderObject& self, nb::handle pair) {
    // Only reached for a tuple of exactly two items, so both borrowed items exist.
    nb::handle key_obj = PyTuple_GetItem(pair.ptr(), 0);
    nb::handle n_obj = PyTuple_GetItem(pair.ptr(), 1);
    const std::string keyword = to_string(key_obj);
    const std::int64_t n = to_i64(n_obj);
    const std::string key = ascii_upper(keyword);

    std::size_t count = 0;
    bool found = false;
    bool commentary = false;
    std::optional<std::string> text;
    std::optional<Value> value;
    {
        SharedHeader& r = *self.handle.record;
        auto lock = lock_header(r);
        const std::vector<CardView> views = r.header.get_all(key);
        count = views.size();
        // wrap_index decides whether `n` picks one of the `count` occurrences; when it gives none,
        // the card is not found.
        if (const std::optional<std::uint64_t> at = wrap_index(n, count)) {
            const CardView& view = views[static_cast<std::size_t>(*at)];
            found = true;
            commentary = view.is_commentary();
            if (commentary) {
                text = view.commentary_text().value_or(std::string());
            } else {
                value = view.value();
            }
        }
    }
    if (count == 0) raise_key_error(key_obj);
    // The message uses the keyword as given, not upper-cased: n=5 with two HISTORY cards gives
    // "history[5]: only 2 occurrence(s) present" for key 'history'.
    if (!found) {
        raise(PyExc_KeyError, keyword + "[" + std::to_string(n) + "]: only " +
                                  std::to_string(count) + " occurrence(s) present");
    }
    return commentary ? optional_text(text) : card_value_to_py(value);
}

// A tuple of exactly two items is treated as (key, n); any other key, including tuples of other
// sizes, goes to subscript_key. On error `result` stays null, which tells Python an exception is
// set.
PyObject* header_subscript(PyObject* self, PyObject* key) {
    PyObject* result = nullptr;
    guard_c([&] {
        HeaderObject& obj = self_state<HeaderObject>(self);
        SharedUse use(obj);
        nb::object out = PyTuple_Check(key) && PyTuple_Size(key) == 2 ? subscript_pair(obj, key)
                                                                      : subscript_key(obj, key);
        result = out.release().ptr();
    });
    return result;
}

// A null `value` is Python's `del header[key]`; success and failure map to the 0 / -1 slot
// convention.
int header_ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
    const bool ok = guard_c([&] {
        HeaderObject& obj = self_state<HeaderObject>(self);
        if (value == nullptr) {
            delete_item(obj, key);
        } else {
            set_item(obj, key, value);
        }
    });
    return ok ? 0 : -1;
}

// Counts every card, commentary included, and stays -1 (the slot's error value) when guard_c
// fails.
Py_ssize_t header_length(PyObject* self) {
    Py_ssize_t result = -1;
    guard_c([&] {
        HeaderObject& obj = self_state<HeaderObject>(self);
        SharedUse use(obj);
        auto lock = lock_header(*obj.handle.record);
        result = static_cast<Py_ssize_t>(obj.handle.record->header.len());
    });
    return result;
}

int header_contains(PyObject* self, PyObject* key) {
    int result = -1;
    guard_c([&] {
        HeaderObject& obj = self_state<HeaderObject>(self);
        SharedUse use(obj);
        // Conversion is wrapped so that a non-str key reports its failure against the argument
        // name "key".
        const std::string k = ascii_upper(with_arg_name("key", [&] { return to_string(key); }));
        auto lock = lock_header(*obj.handle.record);
        result = obj.handle.record->header.contains(k) ? 1 : 0;
    });
    return result;
}

// Hands back a HeaderKeyIter holding its own copy of the keywords, taken under the lock.
PyObject* header_iter(PyObject* self) {
    PyObject* result = nullptr;
    guard_c([&] {
        HeaderObject& obj = self_state<HeaderObject>(self);
        SharedUse use(obj);
        std::vector<std::string> keys;
        {
            auto lock = lock_header(*obj.handle.record);
            keys = obj.handle.record->header.keywords();
        }
        result = nb::cast(KeyIterObject{std::move(keys), 0}, nb::rv_policy::move).release().ptr();
    });
    return result;
}

// Serves both str() and repr(), which therefore give the same rendered header text.
PyObject* header_str(PyObject* self) {
    PyObject* result = nullptr;
    guard_c([&] {
        HeaderObject& obj = self_state<HeaderObject>(self);
        SharedUse use(obj);
        const std::string text = render_header_text(*obj.handle.record);
        result = to_py_str(text).release().ptr();
    });
    return result;
}

// Table of slots handed to nanobind for the Header type; the trailing {0, nullptr} ends it.
PyType_Slot kHeaderSlots[] = {
    {Py_mp_subscript, reinterpret_cast<void*>(header_subscript)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(header_ass_subscript)},
    {Py_mp_length, reinterpret_cast<void*>(header_length)},
    {Py_sq_contains, reinterpret_cast<void*>(header_contains)},
    {Py_tp_iter, reinterpret_cast<void*>(header_iter)},
    {Py_tp_str, reinterpret_cast<void*>(header_str)},
    {Py_tp_repr, reinterpret_cast<void*>(header_str)},
    {0, nullptr},
};

// --- HeaderKeyIter --------------------------------------------------------------------------

PyObject* key_iter_self(PyObject* self) {
    // Iterators return themselves from iter(), so `for k in iter(header)` works.
    return Py_NewRef(self);
}

// Each call yields the next copied keyword and advances `pos`; once past the end it keeps
// returning null with no error set, which Python reads as StopIteration.
PyObject* key_iter_next(PyObject* self) {
    PyObject* result = nullptr;
    guard_c([&] {
        KeyIterObject& it = self_state<KeyIterObject>(self);
        if (it.pos >= it.keys.size()) return;  // exhausted: NULL without an error
        result = to_py_str(it.keys[it.pos]).release().ptr();
        ++it.pos;
    });
    return result;
}

PyType_Slot kKeyIterSlots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(key_iter_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(key_iter_next)},
    {0, nullptr},
};

// --- Registration ---------------------------------------------------------------------------

constexpr auto kMapping = or_none<nb::handle>("mapping");
// `mapping` is optional; when it is left out or None, the constructor builds an empty header.
constexpr auto kNewSig = signature("Header.__new__()", kMapping);

constexpr auto kHeaderDoc = function_doc<kNewSig>(
    "Dict-like view of a FITS header.\n\n"
    "Keys are keywords, matched without regard to ASCII letter case. header[key] gives the\n"
    "value of the first card with that keyword, header[(key, n)] the n-th, and\n"
    "header['COMMENT'], header['HISTORY'] and header[''] a HeaderCommentary of every card of\n"
    "that kind. Headers of files opened read-only refuse every edit.");

// The HeaderKeyIter class is built and kept for the process before any iterator can be made.
void make_key_iter_class(nb::module_& m) {
    bound_class<KeyIterObject>([&] {
        nb::object cls = nb::class_<KeyIterObject>(
            m, "HeaderKeyIter", "Iterator over keyword strings, returned by ``iter(header)``.",
            nb::is_final(), nb::type_slots(kKeyIterSlots));
        // Reached only through iter(header): not a module attribute, and no module name.
        // Without the module holding it, the class needs a reference of its own that lives
        // for the process (nanobind's registry holds none).
        nb::delattr(m, "HeaderKeyIter");
        nb::setattr(cls, "__module__", nb::str("builtins"));
        // Under the limited API the type's C name keeps the module prefix, and the repr of a
        // class in builtins shows that name: setting __name__ rewrites it to the bare name.
        nb::setattr(cls, "__name__", nb::str("HeaderKeyIter"));
        cls.inc_ref();
        return cls;
    });
}

// The key-iterator class is registered first, since header_iter casts KeyIterObject values and
// needs that type bound.
nb::object make_header_class(nb::module_& m) {
    make_key_iter_class(m);
    return bound_class<HeaderObject>([&] {
        auto cls = nb::class_<HeaderObject>(m, "Header", kHeaderDoc.doc(), nb::is_final(),
                                            nb::type_slots(kHeaderSlots));
        // With a mapping the header comes from header_from_py (a snapshot copy of another Header,
        // or the pairs from .items()), always writable and with no session; the object is
        // constructed in place in `self`.
        cls.def("__init__", [](HeaderObject* self, nb::args args, nb::kwargs kwargs) {
            const Args p = parse_args(kNewSig, args, kwargs);
            nb::handle mapping = p.get(kMapping);
            PyHeader handle = mapping.is_valid()
                                  ? PyHeader::from_header(header_from_py(mapping), false)
                                  : PyHeader::new_empty();
            new (self) HeaderObject{std::move(handle), 0};
        });
        cls.def_prop_ro(
            "read_only",
            [](HeaderObject& self) {
                // The flag is read under SharedUse like every other member of the object.
                SharedUse use(self);
                return self.handle.read_only;
            },
            "True when this header was obtained from a read-only file.");
        // The reading members defined in this file are added first; text, edit and
        // value-interpretation members follow.
        add_method<HeaderObject, kGet>(cls);
        add_method<HeaderObject, kKeys>(cls);
        add_method<HeaderObject, kItems>(cls);
        add_method<HeaderObject, kCards>(cls);
        add_method<HeaderObject, kComment>(cls);
        add_method<HeaderObject, kToDict>(cls);
        add_text_members(cls, m.attr("__name__"));
        add_edit_members(cls);
        add_interpret_members(cls);
        return cls;
    });
}

// Registers "Header" with make_header_class as its builder.
const Registration kHeaderRegistration{"Header", make_header_class};

}  // namespace

}  // namespace vexlo::py
