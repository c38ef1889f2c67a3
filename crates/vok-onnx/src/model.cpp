/*
 * Turns an imported model into one that can be run repeatedly, and runs it on named inputs.
 * Model::from takes over the weights and sets up views of them once; each run then checks its
 * inputs, adds them to a copy of those views, evaluates the graph and pairs the resulting arrays
 * with the declared outputs. Running out of memory in the guarded steps comes back as an error
 * result. run_model does the import-to-result path for a single run.
 */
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
    // An input declared [2, 3] needs exactly 6 values; a shape whose element count cannot be
    // represented has no count and is refused whatever was given.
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
    model.held_ = std::move(imported.weights);
    imported.weights = {};
    // The views are made from the model's own held_, so the weights must have been moved there
    // first.
    const Result<void> ready = detail::WeightsAccess::view_into(model.held_, model.decoded_, model.weights_);
    if (!ready) return std::unexpected(ready.error());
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
  try {
    // The weights and the inputs, each read where it is.
    vok_compiler::TensorViews values = weights_;
    // The inputs go into the local copy, so weights_ stays as it was for the next run.
    // check_inputs has found every declared name, so at() does not throw, and the by-value
    // parameter keeps the arrays alive through the evaluation.
    for (const ModelTensor& input : inputs_) values[input.tensor] = inputs.at(input.name);
    Result<std::vector<std::vector<float>>> arrays =
        vok_compiler::evaluate_views(graph_, values, {.threads = options.threads});
    if (!arrays) return std::unexpected(arrays.error());
    return named_outputs(outputs_, std::move(*arrays));
  } catch (const std::bad_alloc&) {
    return refuse("model: out of memory");
  }
}

Result<std::vector<ModelOutput>> run_model(ImportedModel&& model, ModelInputs inputs, const RunOptions& options) {
  // The caller's object outlives this call, being only a reference here. Holding the weights in a
  // local means that a failed input check frees them on return instead of leaving them with the
  // caller.
  Weights weights = std::move(model.weights);
  model.weights = {};
  if (Result<void> checked = check_inputs(model.inputs, inputs); !checked) return std::unexpected(checked.error());
  model.weights = std::move(weights);
  Result<Model> ready = Model::from(std::move(model));
  model.weights = {};
  if (!ready) return std::unexpected(ready.error());
  // run checks the inputs again; the check above serves to refuse bad ones before Model::from
  // prepares the weights.
  return ready->run(std::move(inputs), options);
}

}  // namespace vok_onnx
