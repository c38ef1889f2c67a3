// ONNX models in: reads a model file (as exported from PyTorch) into an ordinary graph,
// built through the graph builder, together with its weights (their float values read
// from the model when asked for) and the names of its inputs and outputs.
//
// Operators map directly (MatMul, Add, Mul, Transpose, Softmax, LayerNormalization,
// Gelu) or through small rewrites: Gemm into matmul and add; element-wise operations
// with a broadcasting constant into the operation with the constant made a weight of
// full shape (Div as a product with the reciprocal, Sub as a sum with the negation);
// the erf and tanh forms of GELU into `gelu`; the decomposed layer normalisation of
// older opsets into `layer_norm`; shape chains on constants evaluated at import;
// reshapes and transposes that only move unit dimensions folded away; the slices of a
// packed query/key/value projection taken from its weight and bias; multi-head
// attention unrolled into rank-2 operations per head. Anything else is refused with a
// message that names the node, as in "node /fc/Relu: unsupported operator Relu".
//
// Where the graph differs from the model: the erf form of GELU becomes the graph's
// tanh-form `gelu`; a division by a constant becomes a product with its reciprocal; a
// sum of per-head products replaces the attention output projection's single product.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <vok_compiler/lib.hpp>

namespace vok_onnx {

struct ImportOptions {
  // Shapes for model inputs, by input name: they replace the model's declared shape and
  // fix its dynamic dimensions. A fixed dimension of the model must agree.
  std::map<std::string, vok_compiler::Shape> input_shapes;
  // The folder the model file is in, where its external data files are read (each must
  // be a relative path without ".." that stays inside this folder, symbolic links
  // resolved). Empty: a model with external data is refused. `import_model_file` sets
  // it to the file's folder when it is empty.
  std::string model_folder;
  // Called as the nodes are imported with the count done and the count in all: once
  // when nothing is done yet, then whenever another hundredth is done, and once with
  // done == total at the end; never when empty. The library itself prints nothing; a
  // tool shows it on a terminal.
  std::function<void(std::size_t done, std::size_t total)> progress;
};

// One model input or output: its name in the model, its shape there, and the graph
// tensor that holds its values (flat, row-major; the graph tensor's shape may drop the
// model shape's unit dimensions, never its element order).
struct ModelTensor {
  std::string name;
  vok_compiler::Shape shape;
  vok_compiler::TensorId tensor;
  friend bool operator==(const ModelTensor&, const ModelTensor&) = default;
};

namespace detail {
struct WeightView;
struct WeightsAccess;
}  // namespace detail

// The values of a model's weights, by graph tensor, read from the model only when asked
// for: importing and compiling need shapes, not values. A weight is a view of where its
// numbers are kept (an initializer's bytes in the parsed model, a range of a memory-mapped
// side file, or a few values computed at import): the slices, transposes, broadcasts and
// scalings the import applies are recorded, not carried out, until the values are read.
// Copies share the model's bytes; every read decodes afresh.
class Weights {
 public:
  Weights() = default;
  Weights(const Weights&) = default;
  Weights& operator=(const Weights&) = default;
  // A moved-from object is empty and still counts with its copies.
  Weights(Weights&& other) noexcept : entries_(std::move(other.entries_)), decodes_(other.decodes_) {
    other.entries_.clear();
  }
  Weights& operator=(Weights&& other) noexcept {
    entries_ = std::move(other.entries_);
    other.entries_.clear();
    decodes_ = other.decodes_;
    return *this;
  }
  ~Weights() = default;
  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] bool empty() const { return entries_.empty(); }
  [[nodiscard]] bool contains(vok_compiler::TensorId tensor) const { return entries_.contains(tensor); }
  // The weight tensors, in ascending id order.
  [[nodiscard]] std::vector<vok_compiler::TensorId> tensors() const;
  // The element count of a weight (0 for a tensor that is none).
  [[nodiscard]] std::uint64_t elements(vok_compiler::TensorId tensor) const;
  // The values of one weight, decoded now; "unknown weight {id}" for a tensor that is none.
  [[nodiscard]] vok_compiler::Result<std::vector<float>> values(vok_compiler::TensorId tensor) const;
  // Every weight's values, as `evaluate` takes them.
  [[nodiscard]] vok_compiler::Result<vok_compiler::TensorValues> decode_all() const;
  // The values of one weight, decoded now and no longer held here; the model's bytes
  // they were read from are released when no other weight (of this object or of a copy)
  // reads them. "unknown weight {id}" for a tensor that is none.
  [[nodiscard]] vok_compiler::Result<std::vector<float>> take(vok_compiler::TensorId tensor);
  // Adds (or replaces) a weight whose values are given.
  void emplace(vok_compiler::TensorId tensor, std::vector<float> values);
  // How many weights this object and its copies have decoded so far (one per weight read
  // by `values`, `decode_all` or `model_values`): an import, and compiling its graph, make
  // none.
  [[nodiscard]] std::uint64_t decode_count() const { return decodes_->load(); }

 private:
  friend struct detail::WeightsAccess;
  std::unordered_map<vok_compiler::TensorId, std::shared_ptr<const detail::WeightView>> entries_;
  std::shared_ptr<std::atomic<std::uint64_t>> decodes_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// One operator of the default domain the importer maps: its name, the range of opsets
// whose definition of it the importer follows (every version from `first_opset` to
// `last_opset` reads the same as far as the importer takes it) and a short note on what
// it takes.
struct SupportedOperator {
  std::string_view name;
  int first_opset = 0;
  int last_opset = 0;
  std::string_view note;
  friend bool operator==(const SupportedOperator&, const SupportedOperator&) = default;
};

// The importer's lowering table, in its order, then the operators of the map family: one
// entry per operator it maps. (Patterns of several nodes, such as the erf form of GELU,
// are matched before and are not here.)
[[nodiscard]] std::vector<SupportedOperator> supported_operators();

struct ImportedModel {
  vok_compiler::Graph graph;
  // Every weight tensor of `graph`, by tensor id, its values read when asked for.
  Weights weights;
  std::vector<ModelTensor> inputs;   // in the model's order
  std::vector<ModelTensor> outputs;  // in the model's order, also the order of graph.outputs
};

// Reads a model from the bytes of an ONNX file. Every failure is a `Graph` error whose
// message says what was refused: "model: ..." for the file as a whole, "input {name}:
// ..." for a model input, "input shape for {name}: ..." for a shape in `options` that
// names no input, "node {name}: ..." for a node (a node of an operator no lowering maps
// as "node {name}: unsupported operator {op}" when it is the only one, several at once as
// "unsupported operators: {op} ({n} nodes: {name}, {name}), {op} (1 node: {name})", each
// operator with its nodes in the order first met; an initializer is decoded when a node first reads it, so
// its faults read "node {name}: initializer {name}: ..."), "weight {name}: ..." for a
// weight the import would make too large. Node names are made unique first: an unnamed
// node is "{op}#{position}", a repeated name "{name}#{position}"; every graph tensor's
// name is unique (a taken name gets ".2", ".3", ...). Never throws; a malformed or
// truncated file is an error like any other.
[[nodiscard]] vok_compiler::Result<ImportedModel> import_model(std::span<const std::uint8_t> bytes,
                                                               const ImportOptions& options = {});

// The same for the file at `path`, memory-mapped; a file that cannot be read gives
// "{path}: cannot read". External data is read from the file's folder unless
// `options.model_folder` names another.
[[nodiscard]] vok_compiler::Result<ImportedModel> import_model_file(const std::string& path,
                                                                    const ImportOptions& options = {});

// The values `evaluate` needs: the model's weights (decoded now) and, by model input
// name, `inputs`.
// Errors: "unknown model input {name}", "missing model input {name}" and, from
// `evaluate`, wrongly sized values.
[[nodiscard]] vok_compiler::Result<vok_compiler::TensorValues> model_values(
    const ImportedModel& model, const std::map<std::string, std::vector<float>>& inputs);

// The same, taking the weights out of `model`: each part of the model's bytes is released
// once every weight read from it is decoded (when no copy of the model still reads it),
// so that a large model's weights are held about once; `model.weights` is left empty
// whatever the result.
[[nodiscard]] vok_compiler::Result<vok_compiler::TensorValues> model_values(
    ImportedModel&& model, const std::map<std::string, std::vector<float>>& inputs);

}  // namespace vok_onnx
