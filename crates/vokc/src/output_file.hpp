// Where results go: standard output, or a file that appears only once it is complete.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "tool.hpp"

namespace vokc {

// Runs `write` on standard output when `path` is empty. Otherwise `write` fills a new
// temporary file beside `path`, which is renamed over `path` only when every byte has
// been written; on any failure the temporary file is removed and `path` is untouched.
[[nodiscard]] ToolResult<void> write_output(const std::string& path,
                                            const std::function<void(std::ostream&)>& write);

}  // namespace vokc
