// Compiles the default encoder through the installed libraries, reads its graph back
// from a graph file, and prints a one-line summary; exits non-zero on any failure.
#include <vok_compiler/lib.hpp>
#include <vok_formats/graph_file.hpp>

#include <iostream>

int main() {
  const vok_compiler::Result<vok_compiler::Graph> graph =
      vok_compiler::encoder_graph(vok_compiler::EncoderConfig{});
  if (!graph) {
    std::cerr << graph.error() << '\n';
    return 1;
  }
  const vok_compiler::Result<vok_compiler::Schedule> schedule =
      vok_compiler::compile(*graph, vok_compiler::CompilerOptions{});
  if (!schedule) {
    std::cerr << schedule.error() << '\n';
    return 1;
  }
  const vok_formats::FormatResult<std::string> text = vok_formats::graph_file_text(*graph);
  if (!text) {
    std::cerr << text.error().message << '\n';
    return 1;
  }
  const vok_formats::FormatResult<vok_compiler::Graph> read = vok_formats::parse_graph("encoder", *text);
  if (!read || !(*read == *graph)) {
    std::cerr << "the graph file does not read back\n";
    return 1;
  }
  std::cout << "phases " << schedule->phases.size() << " allocations "
            << schedule->allocations.size() << " graph file round trip\n";
  return 0;
}
