// `vokc fit`: the smallest tile count at which a graph fits the data window, or the
// memory figures of the graph at one tile count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <vok_compiler/lib.hpp>

#include "tool.hpp"

namespace vokc {

// Searches for the smallest tile count at which `graph` fits the window of `options`
// (whose tile_count is ignored), or, with `at`, compiles at that count only, and writes
// the report to `output` ("" or "-": standard output). Nothing fitting up to 65,535
// tiles, or not fitting at `at`, is a failure that writes nothing; its message begins
// with `source` and says what the busiest tile needs. Shows progress on standard error
// when that is a terminal.
[[nodiscard]] ToolResult<void> run_fit(const vok_compiler::Graph& graph, const vok_compiler::CompilerOptions& options,
                                       std::optional<std::uint16_t> at, const std::string& source,
                                       const std::string& output);

// The advice after a memory error of compile: what the tile needs, when the error names
// one, then what may help under these options.
[[nodiscard]] std::string memory_advice(const vok_compiler::Graph& graph,
                                        const vok_compiler::CompilerOptions& options,
                                        const vok_compiler::CompileError& error);

}  // namespace vokc
