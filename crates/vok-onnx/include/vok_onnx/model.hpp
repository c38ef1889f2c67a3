// An ONNX model in one call: import a file, then run it on values named by the model's
// own inputs, getting its outputs by name and shaped as the model declares them. The
// graph tensors, the weights and their ids stay inside.
//
//   vok_compiler::Result<vok_onnx::Model> model = vok_onnx::Model::import_file("model.onnx");
//   auto outputs = model->run({{"x", std::vector<float>(6)}}, {.threads = 4});
//   // (*outputs)[0].name == "y", (*outputs)[0].shape == {2, 2}, (*outputs)[0].values
//
// Never throws: every failure is a returned error.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <vok_compiler/lib.hpp>

#include "vok_onnx/importer.hpp"

namespace vok_onnx {

// Values for a model's inputs, by model input name, each flat in row-major order with the
// element count of the input's model shape. An integer input (ids, a mask) takes whole
// numbers in [-2^24, 2^24] as floats.
using ModelInputs = std::map<std::string, std::vector<float>>;

// One output of a run: the model's name for it, its shape in the model, and its values,
// flat in row-major order.
struct ModelOutput {
  std::string name;
  vok_compiler::Shape shape;
  std::vector<float> values;
  friend bool operator==(const ModelOutput&, const ModelOutput&) = default;
};

struct RunOptions {
  // The threads `evaluate` may use, the caller's included (0 and 1: the caller's alone).
  // The outputs are the same bits for every count.
  unsigned threads = 1;
};

// An imported model with its weights made ready once, kept for every later run: a weight
// the model file holds as plain floats is read where it is (the parsed file or the
// memory-mapped side file), never copied; any other (a slice of a packed weight, a
// double, a value folded at import) is decoded once. A run reads them where they are,
// copying none, and reads its inputs without copying them. Move-only.
class Model {
 public:
  // Imports the file at `path` as `import_model_file` does (its messages, its options)
  // and decodes its weights.
  [[nodiscard]] static vok_compiler::Result<Model> import_file(const std::string& path,
                                                               const ImportOptions& options = {});
  // The same for a model imported already: its weights are taken out of `imported`, and
  // each part of the model's bytes that no weight reads in place is released once its
  // weights are decoded.
  [[nodiscard]] static vok_compiler::Result<Model> from(ImportedModel&& imported);

  Model(Model&&) = default;
  Model& operator=(Model&&) = default;
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  ~Model() = default;

  // The model's inputs and outputs, in its order (their graph tensors are the model's own
  // business, but shown here for those who want the graph).
  [[nodiscard]] const std::vector<ModelTensor>& inputs() const { return inputs_; }
  [[nodiscard]] const std::vector<ModelTensor>& outputs() const { return outputs_; }
  [[nodiscard]] const vok_compiler::Graph& graph() const { return graph_; }
  // The weights by graph tensor, as every run reads them (valid while the model lives).
  [[nodiscard]] const vok_compiler::TensorViews& weights() const { return weights_; }

  // Runs the model on `inputs`, one value for every model input, and returns its outputs
  // in the model's order. Errors (all `Graph`): "unknown model input {name}", "missing
  // model input {name}", "model input {name} has {n} values, expected {m}", and those of
  // `evaluate` (an integer input's value that is not a whole number, an id out of range).
  [[nodiscard]] vok_compiler::Result<std::vector<ModelOutput>> run(ModelInputs inputs,
                                                                   const RunOptions& options = {});

 private:
  Model() = default;
  vok_compiler::Graph graph_;
  std::vector<ModelTensor> inputs_;
  std::vector<ModelTensor> outputs_;
  Weights held_;                      // keeps the model's bytes that weights_ reads
  vok_compiler::TensorValues decoded_;  // the weights that could not be read in place
  vok_compiler::TensorViews weights_;
};

// One run of an imported model, as `Model::from` then `run`: what a single run of a large
// model needs, its weights held about once. The inputs are checked before any weight is
// decoded; the errors are those of `Model::run`. `model.weights` is left empty whatever
// the result.
[[nodiscard]] vok_compiler::Result<std::vector<ModelOutput>> run_model(ImportedModel&& model, ModelInputs inputs,
                                                                       const RunOptions& options = {});

}  // namespace vok_onnx
