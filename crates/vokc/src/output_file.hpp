// Where results go: standard output, a device or pipe written directly, or a regular
// file that appears only once it is complete.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "tool.hpp"

namespace vokc {

// Runs `write` on standard output when `path` is empty or "-". A `path` that exists and
// is not a regular file once symbolic links are followed (a device, a FIFO, a terminal)
// is opened and written directly. Otherwise `write` fills a new temporary file named
// ".vokc-XXXXXX" in the directory of the final target (the end of any chain of symbolic
// links at `path`), which takes the mode and, where the process may set it, the owner of
// the file it replaces, and is renamed over the target only when every byte has been
// written; on any failure the temporary file is removed and the target is untouched.
// SIGINT, SIGTERM and SIGHUP while the temporary file exists remove it before the
// process ends by that signal.
[[nodiscard]] ToolResult<void> write_output(const std::string& path,
                                            const std::function<void(std::ostream&)>& write);

}  // namespace vokc
