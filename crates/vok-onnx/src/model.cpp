#include "vok_onnx/model.hpp"

#include <algorithm>
#include <new>
#include <utility>

#include "vok_compiler/checked_arithmetic.hpp"
#include "weight_view.hpp"

namespace vok_onnx {

namespace {

using vok_compiler::CompileError;
using vok_compiler::Result;
using vok_compiler::TensorValues;

std::unexpected<CompileError> refuse(std::string message) {
  return std::unexpected(CompileError::graph(std::move(message)));
}

// Every model input given once, with its element count, and nothing else; checked before
// anything is decoded or run.
Result<void> check_inputs(const std::vector<ModelTensor>& declared, const ModelInputs& inputs) {
  for (const auto& [name, values] : inputs) {
    const auto input =
        std::find_if(declared.begin(), declared.end(), [&](const ModelTensor& tensor) { return tensor.name == name; });
    if (input == declared.end()) return refuse("unknown model input " + name);
    const std::optional<std::uint64_t> count = vok_compiler::element_count(input->shape);
    if (!count || *count != values.size()) {
      return refuse("model input " + name + " has " + std::to_string(values.size()) + " values, expected " +
                    (count ? std::to_string(*count) : std::string("more than memory holds")));
    }
  }
  for (const ModelTensor& input : declared) {
    if (!inputs.contains(input.name)) return refuse("missing model input " + input.name);
  }
  return {};
}

// The input values (checked) moved into `values`, by graph tensor.
void place_inputs(const std::vector<ModelTensor>& declared, ModelInputs&& inputs, TensorValues& values) {
  for (const ModelTensor& input : declared) values[input.tensor] = std::move(inputs.at(input.name));
}

// evaluate's arrays (one per graph output, the model's outputs in order) by output name.
std::vector<ModelOutput> named_outputs(const std::vector<ModelTensor>& declared,
                                       std::vector<std::vector<float>>&& arrays) {
  std::vector<ModelOutput> outputs;
  outputs.reserve(declared.size());
  for (std::size_t i = 0; i < declared.size() && i < arrays.size(); ++i) {
    outputs.push_back({declared[i].name, declared[i].shape, std::move(arrays[i])});
  }
  return outputs;
}

}  // namespace

Result<Model> Model::import_file(const std::string& path, const ImportOptions& options) {
  Result<ImportedModel> imported = import_model_file(path, options);
  if (!imported) return std::unexpected(imported.error());
  return from(std::move(*imported));
}

Result<Model> Model::from(ImportedModel&& imported) {
  Model model;
  try {
    const Result<void> decoded = detail::WeightsAccess::decode_into(std::move(imported.weights), model.weights_);
    imported.weights = {};
    if (!decoded) return std::unexpected(decoded.error());
  } catch (const std::bad_alloc&) {
    return refuse("model: out of memory");
  }
  model.graph_ = std::move(imported.graph);
  model.inputs_ = std::move(imported.inputs);
  model.outputs_ = std::move(imported.outputs);
  return model;
}

Result<std::vector<ModelOutput>> Model::run(ModelInputs inputs, const RunOptions& options) {
  if (Result<void> checked = check_inputs(inputs_, inputs); !checked) return std::unexpected(checked.error());
  // The inputs sit beside the weights for the call, so that evaluate reads both where they
  // are, and leave again however it ends.
  struct Placed {
    Model& model;
    ~Placed() {
      for (const ModelTensor& input : model.inputs_) model.weights_.erase(input.tensor);
    }
  } placed{*this};
  try {
    place_inputs(inputs_, std::move(inputs), weights_);
    Result<std::vector<std::vector<float>>> arrays =
        vok_compiler::evaluate(graph_, std::as_const(weights_), {.threads = options.threads});
    if (!arrays) return std::unexpected(arrays.error());
    return named_outputs(outputs_, std::move(*arrays));
  } catch (const std::bad_alloc&) {
    return refuse("model: out of memory");
  }
}

Result<std::vector<ModelOutput>> run_model(ImportedModel&& model, ModelInputs inputs, const RunOptions& options) {
  Weights weights = std::move(model.weights);
  model.weights = {};
  if (Result<void> checked = check_inputs(model.inputs, inputs); !checked) return std::unexpected(checked.error());
  try {
    TensorValues values;
    if (Result<void> decoded = detail::WeightsAccess::decode_into(std::move(weights), values); !decoded) {
      return std::unexpected(decoded.error());
    }
    place_inputs(model.inputs, std::move(inputs), values);
    // evaluate takes the values over and frees each weight after its last reader.
    Result<std::vector<std::vector<float>>> arrays =
        vok_compiler::evaluate(model.graph, std::move(values), {.threads = options.threads});
    if (!arrays) return std::unexpected(arrays.error());
    return named_outputs(model.outputs, std::move(*arrays));
  } catch (const std::bad_alloc&) {
    return refuse("model: out of memory");
  }
}

}  // namespace vok_onnx
