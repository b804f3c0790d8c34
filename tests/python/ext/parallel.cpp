// The part count of parallel passes and their helper budget, forced so that the tests split
// rows, chunks and batches over helpers on every machine, a one-core one included; the threads
// of vexlo's passes alive, so that a test sees them all joined; its I/O step, so that a test
// makes a read or write take many steps; and vexlo's count of the bytes it read from files and
// of the tiles it decoded, so that a test can tell what a step reads and decodes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nanobind/stl/optional.h>

#include "hooks.hpp"
#include "python/module.hpp"
#include "util/parallel.hpp"

namespace vexlo::py {

namespace {

// vexlo's own function shared under `key` (see kPartsOverrideKey); `what` names it when vexlo
// shares none.
template <class Fn>
Fn* shared_function(const char* key, const char* what) {
    PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
    PyObject* capsule = shared != nullptr ? PyDict_GetItemString(shared, key) : nullptr;
    void* fn = capsule != nullptr ? PyCapsule_GetPointer(capsule, key) : nullptr;
    if (fn == nullptr) {
        PyErr_Clear();
        throw nb::type_error((std::string("vexlo shares no ") + what).c_str());
    }
    return *static_cast<Fn**>(fn);
}

}  // namespace

void add_parallel_hooks(nb::module_& m) {
    m.def(
        "force_parts",
        [](std::size_t parts) {
            // This extension's own copy of the core, then vexlo's through the capsule it shares.
            force_parts_for_tests(parts);
            shared_function<void(std::size_t)>(kPartsOverrideKey, "part-count override")(parts);
        },
        nb::arg("parts"),
        "Split every later parallel pass into `parts` parts, or as the machine would for 0.");
    m.def(
        "force_helper_budget",
        [](std::optional<std::size_t> helpers) {
            force_helper_budget_for_tests(helpers);
            shared_function<void(std::optional<std::size_t>)>(kHelperBudgetKey,
                                                              "helper budget override")(helpers);
        },
        nb::arg("helpers").none(),
        "Let every later pass take up to `helpers` helper threads, as on a machine of that many "
        "cores plus one (None: the machine's own budget).");
    m.def(
        "pass_threads_alive",
        []() -> std::size_t {
            return shared_function<std::size_t()>(kThreadsAliveKey, "count of pass threads")();
        },
        "The calling threads and helpers of vexlo's passes running now (its own count).");
    m.def(
        "set_io_chunk_limit",
        [](std::size_t bytes) {
            shared_function<void(std::size_t)>(kIoChunkKey, "I/O step override")(bytes);
        },
        nb::arg("bytes"),
        "Make vexlo's reads, writes and copies transfer at most `bytes` a system call (0: the "
        "default).");
    m.def(
        "file_bytes_read",
        []() -> std::uint64_t {
            return shared_function<std::uint64_t()>(kFileBytesReadKey, "count of the bytes read")();
        },
        "The bytes vexlo has read from files so far (its own count, not this module's).");
    m.def(
        "tiles_decoded",
        []() -> std::uint64_t {
            return shared_function<std::uint64_t()>(kTilesDecodedKey, "count of tiles decoded")();
        },
        "The tiles of tile-compressed images vexlo has decoded so far (its own count).");
}

}  // namespace vexlo::py
