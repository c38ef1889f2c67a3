// ONNX models in, and the graph evaluator: import_onnx and evaluate.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <vok_compiler/lib.hpp>

#include "arguments.hpp"
#include "bindings.hpp"
#include "vok_onnx/importer.hpp"

namespace vok_python {

namespace {

using vok_compiler::Graph;
using vok_compiler::TensorId;
using vok_compiler::TensorValues;

py::list model_tensors(const std::vector<vok_onnx::ModelTensor>& tensors, const py::object& record) {
  py::list result;
  for (const vok_onnx::ModelTensor& tensor : tensors) {
    py::tuple shape(tensor.shape.size());
    for (std::size_t i = 0; i < tensor.shape.size(); ++i) shape[i] = py::int_(tensor.shape[i]);
    result.append(record(decoded(tensor.name), shape, py::cast(tensor.tensor)));
  }
  return result;
}

std::vector<py::ssize_t> numpy_shape(const vok_compiler::Tensor& tensor) {
  std::vector<py::ssize_t> shape;
  shape.reserve(tensor.shape.size());
  for (const std::uint64_t dimension : tensor.shape) shape.push_back(to_dimension(dimension, tensor.name));
  return shape;
}

// An integer array given for an i32 tensor (named by `key`), as the floats evaluate
// takes: true when `value` is one and `ids` holds it. A value past [-2^24, 2^24], where
// floats stop holding every integer, is refused as evaluate refuses such a float.
bool integer_ids(const Graph& graph, const py::handle& key, const py::handle& value, std::vector<float>& ids) {
  if (!py::isinstance<py::array>(value)) return false;
  const auto array = py::reinterpret_borrow<py::array>(value);
  const char kind = array.dtype().kind();
  if (kind != 'i' && kind != 'u') return false;
  const vok_compiler::Tensor* tensor = nullptr;
  for (const vok_compiler::Tensor& candidate : graph.tensors) {
    const bool named = py::isinstance<py::str>(key) ? candidate.name == key.cast<std::string>()
                                                    : py::isinstance<TensorId>(key) && candidate.id == key.cast<TensorId>();
    if (named && !candidate.producer && candidate.dtype == vok_compiler::DType::I32) tensor = &candidate;
  }
  if (tensor == nullptr) return false;
  const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> whole(array);
  const std::int64_t* data = whole.data();
  constexpr std::int64_t kLimit = std::int64_t{1} << 24;
  ids.resize(static_cast<std::size_t>(whole.size()));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (data[i] < -kLimit || data[i] > kLimit) {
      throw LibraryError{vok_compiler::CompileError::graph("tensor " + tensor->name + " value " +
                                                           std::to_string(data[i]) + " at " + std::to_string(i) +
                                                           " is not an integer")};
    }
    ids[i] = static_cast<float>(data[i]);
  }
  return true;
}

// The values argument of evaluate as the library takes it: each key a tensor name or a
// TensorId, each value a float32 array, copied so that the evaluation can run without
// the GIL.
TensorValues to_tensor_values(const Graph& graph, const py::handle& values) {
  if (!py::isinstance<py::dict>(values)) {
    throw py::type_error("values: expected a dict mapping tensor names or TensorIds to arrays, got " +
                         py::str(py::type::handle_of(values).attr("__name__")).cast<std::string>());
  }
  std::map<std::string, std::vector<float>> named;
  TensorValues by_id;
  for (const auto& [key, value] : py::reinterpret_borrow<py::dict>(values)) {
    const std::string what = "values[" + py::repr(key).cast<std::string>() + "]";
    std::vector<float> ids;
    const bool integers = integer_ids(graph, key, value, ids);
    const py::array array = integers ? py::array_t<float>(0) : to_float_array(value, what, -1);
    const std::span<const float> elements = integers ? std::span<const float>(ids) : float_span(array);
    if (py::isinstance<py::str>(key)) {
      named[key.cast<std::string>()].assign(elements.begin(), elements.end());
    } else if (py::isinstance<TensorId>(key)) {
      const TensorId id = key.cast<TensorId>();
      if (id.value >= graph.tensors.size()) {
        throw LibraryError{vok_compiler::CompileError::graph("unknown tensor " + rendering(id))};
      }
      by_id[id].assign(elements.begin(), elements.end());
    } else {
      throw py::type_error("values: expected str or TensorId keys, got " +
                           py::str(py::type::handle_of(key).attr("__name__")).cast<std::string>());
    }
  }
  TensorValues result = value_or_throw(vok_compiler::values_by_name(graph, named));
  for (auto& [id, value] : by_id) {
    if (result.contains(id)) {
      throw py::value_error("values: tensor " + graph.tensors[id.value].name +
                            " is given both by name and by TensorId");
    }
    result.emplace(id, std::move(value));
  }
  return result;
}

}  // namespace

void bind_onnx(py::module_& module, const py::module_& types) {
  // Kept by the function for the life of the module.
  const py::object model_record = types.attr("OnnxModel");
  const py::object tensor_record = types.attr("ModelTensor");
  module.def(
      "import_onnx",
      [model_record, tensor_record](const py::object& path, const py::object& input_shapes) {
        vok_onnx::ImportOptions options;
        if (!input_shapes.is_none()) {
          if (!py::isinstance<py::dict>(input_shapes)) {
            throw py::type_error("input_shapes: expected a dict mapping input names to shapes, got " +
                                 py::str(py::type::handle_of(input_shapes).attr("__name__")).cast<std::string>());
          }
          for (const auto& [name, shape] : py::reinterpret_borrow<py::dict>(input_shapes)) {
            if (!py::isinstance<py::str>(name)) throw py::type_error("input_shapes: expected str keys");
            const std::string key = name.cast<std::string>();
            options.input_shapes[key] = to_shape(shape, "input_shapes[" + py::repr(name).cast<std::string>() + "]");
          }
        }
        const std::string bytes = with_file(path, "rb", [](const py::object& file) {
          return file.attr("read")().cast<std::string>();
        });
        // External data files are read beside the model file, as import_model_file does.
        const py::module_ os = py::module_::import("os");
        const std::string folder =
            os.attr("fsdecode")(os.attr("path").attr("dirname")(os.attr("fspath")(path))).cast<std::string>();
        options.model_folder = folder.empty() ? "." : folder;
        vok_compiler::Result<vok_onnx::ImportedModel> imported;
        {
          const py::gil_scoped_release release;
          imported = vok_onnx::import_model(
              {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, options);
        }
        if (!imported) {
          // Named by the file, as the graph file reader and vokc name it.
          imported.error().message = path_text(path) + ": " + imported.error().message;
        }
        vok_onnx::ImportedModel model = value_or_throw(std::move(imported));
        // Each weight decoded (without the GIL) only now, straight into its array, and the
        // model's bytes released as their last weight is taken.
        py::dict weights;
        for (const vok_compiler::TensorId id : model.weights.tensors()) {
          vok_compiler::Result<std::vector<float>> values;
          {
            const py::gil_scoped_release release;
            values = model.weights.take(id);
          }
          const vok_compiler::Tensor& tensor = model.graph.tensors.at(id.value);
          weights[decoded(tensor.name)] = to_numpy(value_or_throw(std::move(values)), numpy_shape(tensor));
        }
        py::list inputs = model_tensors(model.inputs, tensor_record);
        py::list outputs = model_tensors(model.outputs, tensor_record);
        return model_record(py::cast(std::move(model.graph)), weights, inputs, outputs);
      },
      py::arg("path"), py::arg("input_shapes") = py::none(),
      "Imports the ONNX model file at path (str, bytes or os.PathLike) and returns an "
      "OnnxModel: the tuple (graph, weights) of the Graph and a dict mapping each weight "
      "tensor's name to a new float32 array shaped as that tensor, with .inputs and "
      ".outputs, the model's inputs and outputs as ModelTensor(name, shape, tensor). Graph "
      "inputs carry the model input names; graph outputs are the tensors of .outputs, in "
      "that order.\n\n"
      "input_shapes, a dict mapping model input names to shapes, replaces the declared "
      "shapes and fixes dynamic dimensions.\n\n"
      "Raises OSError when the file cannot be read and CompileError (kind \"graph\") with "
      "the importer's message after the path, such as \"model.onnx: node /fc/Celu: "
      "unsupported operator Celu\". Runs without the GIL once the file is read.");

  module.def(
      "evaluate",
      [](const Graph& graph, const py::object& values, const IntArg& threads_arg) {
        const unsigned threads = to_threads(threads_arg.value);
        // The evaluation runs on copies, without the GIL; it takes the copied values over.
        Graph copy = graph;
        TensorValues tensor_values = to_tensor_values(copy, values);
        vok_compiler::Result<std::vector<std::vector<float>>> results;
        {
          const py::gil_scoped_release release;
          results = vok_compiler::evaluate(copy, std::move(tensor_values), {.threads = threads});
        }
        std::vector<std::vector<float>> arrays = value_or_throw(std::move(results));
        py::dict outputs;
        std::map<std::string, TensorId> written;  // a tensor marked twice appears once
        for (std::size_t i = 0; i < arrays.size(); ++i) {
          const vok_compiler::Tensor& tensor = copy.tensors[copy.outputs[i].value];
          const auto [place, added] = written.emplace(tensor.name, tensor.id);
          if (!added && place->second != tensor.id) {
            throw LibraryError{vok_compiler::CompileError::graph("ambiguous tensor name " + tensor.name)};
          }
          if (added) outputs[decoded(tensor.name)] = to_numpy(std::move(arrays[i]), numpy_shape(tensor));
        }
        return outputs;
      },
      py::arg("graph"), py::arg("values"), py::kw_only(), py::arg("threads") = 1,
      "Runs graph in single precision, in graph order, with the reference kernels' "
      "operation order, and returns a dict mapping each output tensor's name to a new "
      "float32 array shaped as that tensor. Bit-identical to vokc run for equal values, "
      "whatever the thread count.\n\n"
      "threads (1 to 256, default 1): the threads the kernels run on, the caller's "
      "included; more than 1 starts threads for this call only.\n\n"
      "values maps tensor names (str) or TensorIds to float32 arrays, one for every input "
      "and weight; each must be C-contiguous and hold exactly the tensor's element count "
      "(its own shape is not checked, so a model shape with unit dimensions is accepted).\n\n"
      "Raises TypeError, ValueError or OverflowError for a wrong argument (threads: "
      "TypeError for anything but an int, a bool included, OverflowError above 256, "
      "ValueError below 1), CompileError (kind \"graph\") for an invalid graph, \"unknown tensor {name}\", \"missing value for tensor "
      "{name}\", \"tensor {name} has {n} values, expected {m}\", \"tensor {name} is computed "
      "by op {op} and takes no value\". Runs without the GIL on "
      "copies of the graph and values.");
}

}  // namespace vok_python
