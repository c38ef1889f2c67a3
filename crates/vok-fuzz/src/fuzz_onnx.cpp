// Fuzz target for the ONNX importer: any bytes go through import_model, and a model it
// accepts is compiled and evaluated. External data is read from a folder with one small
// side file. The importer must refuse with a message or build
// a graph whose every weight has a value of the right size; compile and evaluate must
// then either succeed or return an error. Crashes, sanitizer reports and failed checks
// are findings.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "vok_onnx/importer.hpp"
#include "vok_compiler/lib.hpp"

namespace vok_compiler::fuzz {
namespace {

// Graphs are evaluated only up to this many elements in all, to keep runs short.
constexpr std::uint64_t kMaxEvaluated = std::uint64_t{1} << 20;

bool known_prefix(const std::string& message) {
  // A refusal that names several unsupported operators names them before any node.
  for (const char* prefix :
       {"model: ", "node ", "input ", "initializer ", "output ", "weight ", "unsupported operators: "}) {
    if (message.starts_with(prefix)) return true;
  }
  return false;
}

int run(const std::uint8_t* data, std::size_t size) {
  vok_onnx::ImportOptions options;
  options.model_folder = VOK_FUZZ_ONNX_FOLDER;  // holds side.bin (64 bytes) and nothing else
  const Result<vok_onnx::ImportedModel> model = vok_onnx::import_model(std::span(data, size), options);
  if (!model) {
    FUZZ_CHECK(model.error().kind == CompileError::Kind::Graph, rendered(model.error()));
    FUZZ_CHECK(known_prefix(model.error().message), rendered(model.error()));
    return 0;
  }
  const Graph& graph = model->graph;
  FUZZ_CHECK(graph.outputs.size() == model->outputs.size(), "one graph output per model output");
  std::uint64_t elements = 0;
  for (const Tensor& tensor : graph.tensors) {
    elements += tensor.elements();
    if (tensor.kind != TensorKind::Weight) continue;
    FUZZ_CHECK(model->weights.contains(tensor.id), "a weight without a value: " + tensor.name);
    FUZZ_CHECK(model->weights.elements(tensor.id) == tensor.elements(), "a weight value of the wrong size: " + tensor.name);
  }
  if (share_count(graph, CompilerOptions{}) <= kMaxShares) {
    const Result<Schedule> schedule = compile(graph, CompilerOptions{});
    if (schedule) FUZZ_CHECK(graph.validate().has_value(), "compiled an invalid graph");
  }
  if (elements <= kMaxEvaluated) {
    std::map<std::string, std::vector<float>> inputs;
    for (const vok_onnx::ModelTensor& input : model->inputs) {
      inputs[input.name] = std::vector<float>(graph.tensors[input.tensor.value].elements(), 0.5F);
    }
    const Result<TensorValues> values = vok_onnx::model_values(*model, inputs);
    if (values) {
      const Result<std::vector<std::vector<float>>> outputs = evaluate(graph, *values);
      if (outputs) FUZZ_CHECK(outputs->size() == graph.outputs.size(), "one value per output");
    }
  }
  return 0;
}

}  // namespace
}  // namespace vok_compiler::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return vok_compiler::fuzz::run(data, size);
}
