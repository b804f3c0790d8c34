// The part count of parallel passes and their helper budget, forced so that the tests split
// rows, chunks and batches over helpers on every machine, a one-core one included; the threads
// of vexlo's passes alive, so that a test sees them all joined; its I/O step, so that a test
// makes a read or write take many steps; a pause between the chunks of its image reads, so
// that a test can change a file in the middle of one read; a pause in its edits between their
// mark and their change, with its count of waits for a file object's operation lock, so that
// a test can run a save in the middle of one edit; and vexlo's count of the bytes it
// read from files and of the tiles it decoded, so that a test can tell what a step reads and
// decodes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nanobind/stl/optional.h>

#include "hdu/image_reader.hpp"
#include "hdu/update_session.hpp"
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

// A pause vexlo calls (pause_image_read, pause_edit): the callable, and the first exception
// it raised, which taking the pause off raises. Both are touched only with the interpreter
// lock held; raw references, as an object's destructor at exit would outlive the interpreter.
struct Pause {
    PyObject* fn = nullptr;
    PyObject* error = nullptr;

    // Called by vexlo, the interpreter lock held or not: it waits while the callable runs,
    // which is the pause.
    template <class... A>
    void call(A... args) {
        const nb::gil_scoped_acquire gil;
        if (fn == nullptr || error != nullptr) return;
        try {
            const nb::handle callable(fn);
            callable(args...);
        } catch (nb::python_error& e) {
            error = e.value().inc_ref().ptr();
        }
    }

    // Sets the callable (none: takes it off, raising what it raised).
    void set(nb::handle pause) {
        Py_XDECREF(fn);
        fn = pause.is_none() ? nullptr : pause.inc_ref().ptr();
        if (pause.is_none() && error != nullptr) {
            const nb::object raised = nb::steal(error);
            error = nullptr;
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised.ptr())), raised.ptr());
            throw nb::python_error();
        }
    }
};

Pause g_read_pause;
Pause g_edit_pause;

void call_read_pause(std::uint64_t done, std::uint64_t len) {
    g_read_pause.call(done, len);
}
void call_edit_pause() {
    g_edit_pause.call();
}

void set_read_pause(nb::handle pause) {
    shared_function<void(ChunkPause)>(
        kChunkPauseKey, "image read pause")(pause.is_none() ? nullptr : &call_read_pause);
    g_read_pause.set(pause);
}

void set_edit_pause(nb::handle pause) {
    shared_function<void(EditPause)>(kEditPauseKey,
                                     "edit pause")(pause.is_none() ? nullptr : &call_edit_pause);
    g_edit_pause.set(pause);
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
    m.def("pause_image_read", &set_read_pause, nb::arg("pause").none(),
          "Call pause(done, length) after each chunk of every later whole-image read, with the "
          "stored bytes read so far and the read's length; the read waits while it runs. "
          "None takes it off and raises the first exception pause raised since it was set.");
    m.def("pause_edit", &set_edit_pause, nb::arg("pause").none(),
          "Call pause() in every later edit of a header (or an image's data) once it marked the "
          "file objects holding it pending, before it changes anything; the edit waits while "
          "it runs. None takes it off and raises the first exception pause raised since.");
    m.def(
        "operation_waits",
        []() -> std::uint64_t {
            return shared_function<std::uint64_t()>(kOperationWaitsKey,
                                                    "count of operation waits")();
        },
        "How many times a thread of vexlo found a file object's operation lock held by another "
        "thread and waited for it (its own count).");
}

}  // namespace vexlo::py
