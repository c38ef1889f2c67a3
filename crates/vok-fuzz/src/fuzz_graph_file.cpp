// Fuzz target for the graph-file reader: the input is the text of a graph file. It is
// read into a graph; a graph that reads must write back into a file that reads into the
// same graph, and must compile into a schedule that the schedule checker finds sound, or
// fail with a library error. Any other outcome aborts the run.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <vok_compiler/lib.hpp>
#include <vok_formats/graph_file.hpp>
#include <vok_testing/check_schedule.hpp>

#include "fuzz_check.hpp"

namespace vok_compiler::fuzz {
namespace {

// Messages end without a period, unless they end with a name the file gave, which may.
bool ends_well(const Graph& graph, const std::string& message) {
  if (message.empty()) return false;
  if (message.back() != '.') return true;
  const auto ends_with_name = [&](const std::string& name) { return !name.empty() && message.ends_with(name); };
  return std::ranges::any_of(graph.tensors, [&](const Tensor& t) { return ends_with_name(t.name); }) ||
         std::ranges::any_of(graph.ops, [&](const Op& op) { return ends_with_name(op.name); });
}

void check_compiles(const Graph& graph, const CompilerOptions& options) {
  if (!graph.validate() || share_count(graph, options) > kMaxShares) return;
  const Result<Schedule> schedule = compile(graph, options);
  if (!schedule) {
    FUZZ_CHECK(ends_well(graph, schedule.error().message), rendered(schedule.error()));
    return;
  }
  const std::vector<std::string> complaints = vok_testing::check_schedule(graph, options, *schedule);
  FUZZ_CHECK(complaints.empty(), vok_testing::joined(complaints));
}

}  // namespace

int run_graph_file(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const vok_formats::FormatResult<Graph> graph = vok_formats::parse_graph("fuzz.json", text);
  if (!graph) {
    FUZZ_CHECK(!graph.error().message.empty(), "an empty reader message");
    return 0;
  }
  // A file declares every tensor before the first op, so what it reads writes back into
  // a file that reads into the same graph.
  const vok_formats::FormatResult<std::string> written = vok_formats::graph_file_text(*graph);
  FUZZ_CHECK(written.has_value(), written.error().message);
  const vok_formats::FormatResult<Graph> again = vok_formats::parse_graph("again.json", *written);
  FUZZ_CHECK(again.has_value(), again.error().message + "\n" + *written);
  FUZZ_CHECK(*again == *graph, "the written file reads into another graph:\n" + *written);

  check_compiles(*graph, CompilerOptions{});
  check_compiles(*graph, CompilerOptions{.tile_count = 3, .data_base = 8, .data_limit = 1 << 16});
  return 0;
}

}  // namespace vok_compiler::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return vok_compiler::fuzz::run_graph_file(data, size);
}
