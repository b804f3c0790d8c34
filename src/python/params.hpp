// The parameter handles that functions and methods in several binding files share, so that a
// parameter's name, conversion and default are written once: the file path and `overwrite` of
// every call that opens or writes a file, the `data` and `header` of the image calls, and the
// column dictionaries and `extname` of the table builders. A handle only one component's files
// share lives in that component's header (`kAltArg` in python/wcs.hpp).
#pragma once

#include <nanobind/nanobind.h>

#include <string>

#include "python/args.hpp"
#include "python/builders.hpp"

namespace vexlo::py {

namespace nb = nanobind;

inline constexpr auto kPath = required<std::string>("path", to_path);
inline constexpr auto kOverwrite = optional<bool>("overwrite", false);

inline constexpr auto kData = required<nb::handle>("data");
inline constexpr auto kHeader = or_none<nb::handle>("header");

inline constexpr auto kColumns = required<nb::dict>("columns", dict_argument);
inline constexpr auto kUnits = or_none<nb::dict>("units", optional_dict_argument);
inline constexpr auto kExtname = or_none<std::string>("extname");

}  // namespace vexlo::py
