// vexlo.RandomGroups: the legacy random-groups primary HDU. It keeps its own copy of the data
// section and decodes one group at a time; the groups never change and nothing is scaled, so
// where they were read or last saved they lie as stored.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "data/pixel.hpp"
#include "hdu/owned.hpp"
#include "hdu/random_groups.hpp"
#include "io/file.hpp"
#include "python/header.hpp"
#include "util/bytes.hpp"

namespace vexlo::py {

namespace nb = nanobind;

struct PyRandomGroups {
    Bytes data;  // GCOUNT x (PCOUNT + data_per_group) big-endian values, unpadded
    PyHeader header;
    std::uint64_t n_groups = 0;
    std::uint64_t n_params = 0;
    std::uint64_t data_per_group = 0;
    Bitpix bitpix = Bitpix::U8;
    // HDU `stored_index` of `stored_file` holds these groups (read from there, or written there
    // by a save): while the header is as stored there too, a save copies the HDU as it is.
    std::shared_ptr<const FitsFile> stored_file;
    std::size_t stored_index = 0;

    // What a rewrite writes: the current header (copied under its lock) and a copy of the data.
    OwnedHdu to_owned_hdu() const;
};

// A new vexlo.RandomGroups over HDU `index` of `file` as loaded (its data bytes copied) and its
// header handle.
nb::object make_random_groups_object(const RandomGroupsHdu& hdu, PyHeader header,
                                     std::shared_ptr<const FitsFile> file, std::size_t index);

// Records that HDU `index` of `file` holds the random groups object's groups, written there by
// a save; nothing for any other object.
void note_groups_stored(nb::handle obj, std::shared_ptr<const FitsFile> file, std::size_t index);

// The state of a vexlo.RandomGroups object, or nullptr for any other object.
const PyRandomGroups* random_groups_state(nb::handle obj);

}  // namespace vexlo::py
