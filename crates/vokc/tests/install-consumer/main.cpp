// Compiles the default encoder through the installed libraries, reads its graph back
// from a graph file, imports the ONNX model named on the command line and compiles it
// too, and prints a one-line summary; exits non-zero on any failure.
#include <vok_compiler/lib.hpp>
#include <vok_formats/graph_file.hpp>
#include <vok_onnx/importer.hpp>

#include <iostream>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: vok_consumer MODEL.onnx\n";
    return 2;
  }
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
  const vok_compiler::Result<vok_onnx::ImportedModel> model = vok_onnx::import_model_file(argv[1]);
  if (!model) {
    std::cerr << model.error() << '\n';
    return 1;
  }
  const vok_compiler::Result<vok_compiler::Schedule> imported =
      vok_compiler::compile(model->graph, vok_compiler::CompilerOptions{});
  if (!imported) {
    std::cerr << imported.error() << '\n';
    return 1;
  }
  std::cout << "phases " << schedule->phases.size() << " allocations "
            << schedule->allocations.size() << " graph file round trip; model ops "
            << model->graph.ops.size() << " phases " << imported->phases.size() << '\n';
  return 0;
}
