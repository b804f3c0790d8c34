/*
 * Writes HDUs one after another to a buffered output, either from memory (write_hdu) or by copying
 * a stored HDU's data out of a FitsFile (write_stored_hdu). Each write follows the same steps:
 * check the header against its place, where a count of zero means the primary HDU; require that
 * the data size the header declares equals the data at hand; optionally sum the data; write the
 * header blocks, stamped on a copy; write the padded data; then advance the count. finish flushes
 * the output at the end, and write_fits_file runs this sequence over a replacing file that is
 * committed only on success.
 */
#include "hdu/writer.hpp"

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "data/size.hpp"
#include "hdu/checksum.hpp"
#include "header/block.hpp"
#include "io/replace.hpp"
#include "util/text.hpp"

namespace vexlo {

// ---- checks ----

Result<void> check_header_for_write(const Header& header, bool is_primary) {
    // The place decides which keywords are required: SIMPLE for the primary HDU; XTENSION, PCOUNT
    // and GCOUNT for an extension.
    if (is_primary) {
        const std::optional<Value> simple = header.get_value("SIMPLE");
        if (!simple || !simple->is(Value::Kind::Logical)) {
            return fail(Error::header("primary HDU header is missing SIMPLE = T"));
        }
        // A SIMPLE card that holds a logical value is still refused when that value is F.
        if (!simple->logical) {
            return fail(Error::header(
                "primary HDU has SIMPLE = F (non-conforming files cannot be written)"));
        }
    } else {
        const std::optional<Value> xtension = header.get_value("XTENSION");
        if (!xtension || !xtension->is(Value::Kind::String)) {
            return fail(Error::header("extension HDU header is missing XTENSION"));
        }
        // Only the presence of an integer PCOUNT or GCOUNT is checked here; its value is left to
        // data_section_size.
        if (!header.get_i64("PCOUNT")) {
            return std::unexpected(
                Error::header("extension HDU header is missing or has non-integer PCOUNT"));
        }
        if (!header.get_i64("GCOUNT")) {
            return std::unexpected(
                Error::header("extension HDU header is missing or has non-integer GCOUNT"));
        }
    }

    const std::optional<Value> bitpix = header.get_value("BITPIX");
    if (!bitpix || !bitpix->is(Value::Kind::Integer)) {
        return fail(Error::header("HDU header is missing or has non-integer BITPIX"));
    }
    if (!is_valid_bitpix(bitpix->integer)) {
        return fail(Error::header("BITPIX = " + std::to_string(bitpix->integer) +
                                  " is not one of 8, 16, 32, 64, -32, -64"));
    }

    const std::optional<Value> naxis = header.get_value("NAXIS");
    if (!naxis || !naxis->is(Value::Kind::Integer)) {
        return fail(Error::header("HDU header is missing or has non-integer NAXIS"));
    }
    // The sign is checked before the cast below, because a negative NAXIS would otherwise become
    // an enormous unsigned axis count.
    if (naxis->integer < 0) {
        return std::unexpected(
            Error::header("NAXIS = " + std::to_string(naxis->integer) + " is negative"));
    }
    // The loop stops at the first missing NAXISn, so a huge NAXIS costs at most one lookup
    // per card of the header.
    const auto n_axes = static_cast<std::uint64_t>(naxis->integer);
    for (std::uint64_t n = 1; n <= n_axes; ++n) {
        const std::string key = indexed_keyword("NAXIS", n);
        const std::optional<Value> v = header.get_value(key);
        if (!v || !v->is(Value::Kind::Integer)) {
            return std::unexpected(
                Error::header("HDU header is missing or has non-integer " + key));
        }
        if (v->integer < 0) {
            return std::unexpected(
                Error::header(key + " = " + std::to_string(v->integer) + " is negative"));
        }
    }
    return {};
}

std::uint8_t data_fill_byte(const Header& header) {
    const std::optional<Value> xtension = header.get_value("XTENSION");
    // Trailing blanks are trimmed, so a value written as 'TABLE   ' still selects blank fill.
    if (xtension && xtension->is(Value::Kind::String) && trim_ws_end(xtension->text) == "TABLE") {
        return 0x20;
    }
    return 0x00;
}

// ---- FitsWriter ----

FitsWriter FitsWriter::owning(BufWriter out, std::uint64_t hdus_written, bool checksums) {
    FitsWriter w;
    w.out = std::move(out);
    w.hdus_written = hdus_written;
    w.checksums = checksums;
    return w;
}

FitsWriter FitsWriter::borrowing(BufWriter& out, std::uint64_t hdus_written, bool checksums) {
    FitsWriter w;
    w.out = &out;
    w.hdus_written = hdus_written;
    w.checksums = checksums;
    return w;
}

BufWriter& FitsWriter::output() {
    // A borrowed output is used through its pointer, so the caller's BufWriter must outlive this
    // writer.
    if (BufWriter** borrowed = std::get_if<BufWriter*>(&out)) return **borrowed;
    return std::get<BufWriter>(out);
}

namespace {

// The header's blocks, with DATASUM and CHECKSUM stamped for a data section of sum `data_sum`
// when one is given (the cards added at the end when missing).
Result<Bytes> header_blocks(const Header& header, std::optional<std::uint32_t> data_sum) {
    // Without a sum the header is serialized as it stands, and no copy is made.
    if (!data_sum) return header.to_bytes();
    // The stamping works on a clone, so the caller's header keeps its cards.
    Header copy = header.clone();
    if (!copy.contains("DATASUM")) {
        // Placeholder cards are added so that DATASUM and CHECKSUM exist in the serialized bytes
        // for the stamping step to fill in.
        VEXLO_TRY(copy.push_card("DATASUM", Value::make_string("0"), std::nullopt));
    }
    if (!copy.contains("CHECKSUM")) {
        VEXLO_TRY(copy.push_card("CHECKSUM", Value::make_string("0000000000000000"), std::nullopt));
    }
    Bytes bytes = copy.to_bytes();
    VEXLO_TRY(stamp_checksums_with_datasum(bytes, *data_sum));
    return bytes;
}

}  // namespace

Result<void> FitsWriter::write_stored_hdu(const Header& header, const FitsFile& file,
                                          std::size_t index, bool stamp) {
    // The header is checked as primary exactly when nothing has been written through this writer
    // yet.
    VEXLO_TRY(check_header_for_write(header, hdus_written == 0));
    VEXLO_ASSIGN_OR_RETURN(const std::uint64_t declared, data_section_size(header));
    // A header that disagrees with the stored data length is refused before any byte is written.
    if (declared != file.spans[index].data_len) {
        return fail(Error::header("data section is " + std::to_string(file.spans[index].data_len) +
                                  " bytes but header declares " + std::to_string(declared) +
                                  " bytes"));
    }
    std::optional<std::uint32_t> sum;
    if (stamp) {
        // The data sum is read from the file only when stamping is asked for.
        VEXLO_ASSIGN_OR_RETURN(sum, stored_data_sum(file, index));
    }
    VEXLO_ASSIGN_OR_RETURN(const Bytes header_bytes, header_blocks(header, sum));
    VEXLO_TRY(output().write(header_bytes));
    VEXLO_TRY(file.copy_padded_data(index, output()));
    // The count advances only after the header and the padded data have both been written.
    ++hdus_written;
    return {};
}

std::uint64_t written_len(const Header& header, std::uint64_t data_len) {
    // The header is serialized only to measure it; a stamped write can be longer if it adds
    // DATASUM and CHECKSUM cards.
    return header.to_bytes().size() + padded_len(data_len);
}

Result<void> FitsWriter::write_hdu(const Header& header, ByteSpan data) {
    return write_hdu(header, data, checksums);
}

Result<void> FitsWriter::write_hdu(const Header& header, ByteSpan data, bool stamp) {
    VEXLO_TRY(check_header_for_write(header, hdus_written == 0));

    // A header the reader would refuse to size (too many axes, negative counts, a size
    // beyond 64 bits) would make an unreadable file, so its error stops the write.
    VEXLO_ASSIGN_OR_RETURN(const std::uint64_t declared, data_section_size(header));
    if (declared != data.size()) {
        return fail(Error::header("data section is " + std::to_string(data.size()) +
                                  " bytes but header declares " + std::to_string(declared) +
                                  " bytes"));
    }

    // The fill byte comes from the header: blanks for an ASCII table, zeros for everything else.
    const std::uint8_t fill = data_fill_byte(header);
    // `declared` equals data.size(), so the rounding cannot overflow.
    const std::uint64_t padded = padded_len(data.size());
    std::optional<std::uint32_t> sum;
    // The sum covers the data together with its fill, up to the padded length.
    if (stamp) sum = padded_data_sum(data, fill, padded);
    VEXLO_ASSIGN_OR_RETURN(const Bytes header_bytes, header_blocks(header, sum));

    BufWriter& o = output();
    VEXLO_TRY(o.write(header_bytes));
    VEXLO_TRY(o.write(data));
    // Padding rounds up to the next block, so the fill is always shorter than one block and fits
    // in fill_block. For example, 100 bytes of data pad to 2880, which needs 2780 fill bytes.
    const std::size_t n_fill = static_cast<std::size_t>(padded - data.size());
    if (n_fill > 0) {
        std::uint8_t fill_block[kBlockLen];
        std::memset(fill_block, fill, n_fill);
        VEXLO_TRY(o.write(ByteSpan(fill_block, n_fill)));
    }
    ++hdus_written;
    return {};
}

Result<BufWriter> FitsWriter::finish() && {
    // A borrowed output is flushed and left with its owner, and an empty BufWriter is returned in
    // its place.
    if (BufWriter** borrowed = std::get_if<BufWriter*>(&out)) {
        VEXLO_TRY((*borrowed)->flush());
        return BufWriter();
    }
    BufWriter& owned = std::get<BufWriter>(out);
    VEXLO_TRY(owned.flush());
    // The owned writer is moved out; the rvalue qualifier means the FitsWriter is spent after this
    // call.
    return std::move(owned);
}

Result<void> write_fits_file(const std::string& path, bool overwrite, bool checksums,
                             std::span<const HduView> hdus) {
    // The file is not forced to disk at commit.
    VEXLO_ASSIGN_OR_RETURN(ReplacingFile file,
                           ReplacingFile::create(path, overwrite, Durability::Unforced));
    {
        // The writer is done with the file before it is committed or discarded.
        FitsWriter writer = FitsWriter::owning(file.writer(), 0, checksums);
        // The writer starts at zero HDUs, so the first view is checked and written as the primary
        // HDU.
        for (const HduView& hdu : hdus)
            VEXLO_TRY(writer.write_hdu(*hdu.header, hdu.data));
        // If any write or the flush fails, the function returns here, before commit, so nothing
        // replaces the target.
        VEXLO_TRY(std::move(writer).finish());
    }
    // Commit happens only after the writer's scope has closed and its output has been flushed.
    return file.commit();
}

}  // namespace vexlo
