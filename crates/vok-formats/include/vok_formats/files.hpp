// Reading whole files for the formats that the library parses.
#pragma once

#include <string>

#include "format_error.hpp"

namespace vok_formats {

// The whole content of the file at `path`; a failure names the file and the reason.
[[nodiscard]] FormatResult<std::string> read_file(const std::string& path);

}  // namespace vok_formats
