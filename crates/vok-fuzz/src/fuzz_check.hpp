// The checks the fuzz targets share: a failed check prints what was expected and the
// values involved, then aborts, which libFuzzer reports as a finding.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include <vok_compiler/lib.hpp>

namespace vok_compiler::fuzz {

[[noreturn]] inline void fail(const char* condition, const char* file, int line,
                              const std::string& detail) {
  std::fprintf(stderr, "check failed at %s:%d: %s\n%s\n", file, line, condition, detail.c_str());
  std::abort();
}

// The debug rendering of a value, for the detail of a failed check.
template <class T>
std::string rendered(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Schedules of more tensor-tile shares than this are not compiled: one such compile
// takes seconds under the sanitizers and would starve the search.
inline constexpr std::uint64_t kMaxShares = std::uint64_t{1} << 15;

// The tensor-tile shares a schedule of `graph` under `options` would hold.
inline std::uint64_t share_count(const Graph& graph, const CompilerOptions& options) {
  std::uint64_t shares = 0;
  for (const Tensor& tensor : graph.tensors) shares += choose_layout(tensor, options.tile_count).tiles.size();
  return shares;
}

}  // namespace vok_compiler::fuzz

// `detail` is evaluated only when `condition` is false.
#define FUZZ_CHECK(condition, detail)                                                    \
  do {                                                                                   \
    if (!(condition)) ::vok_compiler::fuzz::fail(#condition, __FILE__, __LINE__, (detail)); \
  } while (false)
