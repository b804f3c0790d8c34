// The test-only extension module. vexlo is imported first: the hooks hand out and take
// vexlo's own classes, which exist once vexlo has been initialised.
#include "hooks.hpp"
#include "python/errors.hpp"
#include "python/file_session.hpp"
#include "python/interrupt.hpp"

NB_MODULE(vexlo_testing, m) {
    m.doc() = "Private hooks for vexlo's own test suite.";
    vexlo::py::guard([&] {
        nanobind::module_::import_("vexlo");
        vexlo::py::install_error_translator();
        vexlo::py::install_session_hooks();
        vexlo::py::install_interrupt_check();
        vexlo::py::add_binding_probes(m);
        vexlo::py::add_handle_hooks(m);
        vexlo::py::add_compression_hooks(m);
        vexlo::py::add_parallel_hooks(m);
    });
}
