/*
 * Builds and renders the library's Error values. Every plain factory goes through make, which sets
 * the kind and only the fields that kind reads, leaving the rest at their defaults. io_errno,
 * out_of_memory, interrupted and restated set the two flags that mark a failure as unrelated to
 * the input. in_hdu wraps another error behind a shared pointer, and the flag queries and both
 * renderings follow that chain. message() gives the display text and debug() a structural form.
 */
#include "error.hpp"

#include <cerrno>
#include <cstring>

#include "util/debug.hpp"

namespace vexlo {

namespace {
Error make(Error::Kind kind, std::string msg, std::uint64_t offset = 0, std::string keyword = {}) {
    Error e;
    e.kind = kind;
    e.msg = std::move(msg);
    e.offset = offset;
    e.keyword = std::move(keyword);
    return e;
}
}  // namespace

Error Error::io(std::string text) {
    return make(Kind::Io, std::move(text));
}

// The flag is set only when err is ENOMEM; any other errno gives a plain Io error.
Error Error::io_errno(int err) {
    Error e = io(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
    // The system refusing memory is memory running out, as an allocation failing is.
    e.memory_exhausted = err == ENOMEM;
    return e;
}

// This gives an Io-kind error with memory_exhausted set, built with ENOMEM's system text.
Error Error::out_of_memory() {
    return io_errno(ENOMEM);
}

// Unlike the overload without arguments, this keeps the kind and text of `shown` and only sets the
// flag.
Error Error::out_of_memory(Error shown) {
    shown.memory_exhausted = true;
    return shown;
}

Error Error::interrupted() {
    Error e = io("interrupted");
    e.stop_requested = true;
    return e;
}

// The cause's flags are read through its InHdu nesting, so a flag set deep inside `cause` still
// reaches `shown`.
Error Error::restated(const Error& cause, Error shown) {
    if (cause.is_out_of_memory()) shown.memory_exhausted = true;
    if (cause.is_interrupted()) shown.stop_requested = true;
    return shown;
}

namespace {
// Whether `flag` is set on `e` or on any error it nests.
bool nested_flag(const Error& e, bool Error::*flag) {
    // Descends only while the kind is InHdu; a source pointer on any other kind is not followed. A
    // null source ends the walk.
    for (const Error* at = &e; at != nullptr;
         at = at->kind == Error::Kind::InHdu ? at->source.get() : nullptr) {
        if (at->*flag) return true;
    }
    return false;
}
}  // namespace

bool Error::is_out_of_memory() const {
    return nested_flag(*this, &Error::memory_exhausted);
}

bool Error::is_interrupted() const {
    return nested_flag(*this, &Error::stop_requested);
}

Error Error::block(std::uint64_t offset, std::string msg) {
    return make(Kind::Block, std::move(msg), offset);
}

Error Error::card(std::uint64_t offset, std::string msg) {
    return make(Kind::Card, std::move(msg), offset);
}

Error Error::value(std::string keyword, std::string msg) {
    return make(Kind::Value, std::move(msg), 0, std::move(keyword));
}

Error Error::header(std::string msg) {
    return make(Kind::Header, std::move(msg));
}

// msg stays empty because message() builds the whole text from the keyword.
Error Error::missing_mandatory(std::string keyword) {
    return make(Kind::MissingMandatory, {}, 0, std::move(keyword));
}

Error Error::end_card_misplaced(std::uint64_t offset) {
    return make(Kind::EndCardMisplaced, {}, offset);
}

Error Error::hdu_mismatch(std::string expected, std::string found) {
    return make(Kind::HduMismatch, std::move(found), 0, std::move(expected));
}

Error Error::data(std::string msg) {
    return make(Kind::Data, std::move(msg));
}

Error Error::non_standard(std::string msg) {
    return make(Kind::NonStandard, std::move(msg));
}

Error Error::wcs(std::string msg) {
    return make(Kind::Wcs, std::move(msg));
}

Error Error::checksum(std::string msg) {
    return make(Kind::Checksum, std::move(msg));
}

// The HDU index is kept in `offset`, and message() and debug() print it from there.
Error Error::in_hdu(std::uint64_t index, Error source) {
    Error e = make(Kind::InHdu, {}, index);
    e.source = std::make_shared<const Error>(std::move(source));
    return e;
}

// Example: Card at offset 80 with msg "bad" gives "card at byte 80: bad". Wrapped by in_hdu(2, …),
// it gives "in HDU 2: card at byte 80: bad". A null source leaves the text after "in HDU 2: "
// empty.
std::string Error::message() const {
    const std::string off = std::to_string(offset);
    switch (kind) {
        case Kind::Io:
            return "i/o error: " + msg;
        case Kind::Block:
            return "block at byte " + off + ": " + msg;
        case Kind::Card:
            return "card at byte " + off + ": " + msg;
        case Kind::Value:
            return "value for keyword `" + keyword + "`: " + msg;
        case Kind::Header:
            return "header: " + msg;
        case Kind::MissingMandatory:
            return "missing mandatory keyword `" + keyword + "`";
        case Kind::EndCardMisplaced:
            return "END card misplaced (block at byte " + off + ")";
        case Kind::HduMismatch:
            return "expected HDU type `" + keyword + "`, found `" + msg + "`";
        case Kind::Data:
            return "data: " + msg;
        case Kind::NonStandard:
            return "non-standard construct: " + msg;
        case Kind::Wcs:
            return "wcs: " + msg;
        case Kind::Checksum:
            return "checksum: " + msg;
        case Kind::InHdu:
            return "in HDU " + off + ": " + (source ? source->message() : std::string());
    }
    // Reached only for a kind value outside the enumerators.
    return msg;
}

// Strings pass through debug_str, which quotes them. The numeric offset or index is printed bare,
// and InHdu nests its source's debug form.
std::string Error::debug() const {
    const std::string off = std::to_string(offset);
    auto q = [](const std::string& s) { return debug_str(s); };
    switch (kind) {
        case Kind::Io:
            return "Io(" + q(msg) + ")";
        case Kind::Block:
            return "Block { offset: " + off + ", msg: " + q(msg) + " }";
        case Kind::Card:
            return "Card { offset: " + off + ", msg: " + q(msg) + " }";
        case Kind::Value:
            return "Value { keyword: " + q(keyword) + ", msg: " + q(msg) + " }";
        case Kind::Header:
            return "Header(" + q(msg) + ")";
        case Kind::MissingMandatory:
            return "MissingMandatory { keyword: " + q(keyword) + " }";
        case Kind::EndCardMisplaced:
            return "EndCardMisplaced { offset: " + off + " }";
        case Kind::HduMismatch:
            return "HduMismatch { expected: " + q(keyword) + ", found: " + q(msg) + " }";
        case Kind::Data:
            return "Data(" + q(msg) + ")";
        case Kind::NonStandard:
            return "NonStandard(" + q(msg) + ")";
        case Kind::Wcs:
            return "Wcs(" + q(msg) + ")";
        case Kind::Checksum:
            return "Checksum(" + q(msg) + ")";
        case Kind::InHdu:
            return "InHdu { index: " + off +
                   ", source: " + (source ? source->debug() : std::string()) + " }";
    }
    return msg;
}

}  // namespace vexlo
