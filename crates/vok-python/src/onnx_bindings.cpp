// ONNX models in, and the graph evaluator: import_onnx and evaluate.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <vok_compiler/lib.hpp>

#include "arguments.hpp"
#include "bindings.hpp"
#include "vok_onnx/importer.hpp"
#include "vok_onnx/model.hpp"

namespace vok_python {

namespace {

using vok_compiler::Graph;
using vok_compiler::TensorId;
using vok_compiler::TensorValues;

// Builds the list behind .inputs and .outputs by calling the Python class `record` with name,
// shape and tensor in that positional order, so the class's constructor must take them the same
// way. A tensor with no dimensions gets the empty tuple. The order of `tensors` is kept, which the
// caller relies on to match model order.
py::list model_tensors(const std::vector<vok_onnx::ModelTensor>& tensors, const py::object& record) {
  py::list result;
  for (const vok_onnx::ModelTensor& tensor : tensors) {
    py::tuple shape(tensor.shape.size());
    for (std::size_t i = 0; i < tensor.shape.size(); ++i) shape[i] = py::int_(tensor.shape[i]);
    result.append(record(decoded(tensor.name), shape, py::cast(tensor.tensor)));
  }
  return result;
}

// Dimensions are unsigned 64-bit in the library and signed in numpy, so each goes through
// to_dimension rather than a plain cast. A scalar tensor yields an empty shape, which numpy reads
// as a zero-dimensional array of one element.
std::vector<py::ssize_t> numpy_shape(const vok_compiler::Tensor& tensor) {
  std::vector<py::ssize_t> shape;
  shape.reserve(tensor.shape.size());
  for (const std::uint64_t dimension : tensor.shape) shape.push_back(to_dimension(dimension, tensor.name));
  return shape;
}

// The elements of an integer array given for the i32 tensor `name`, as the floats
// evaluate takes. A value past [-2^24, 2^24], where floats stop holding every integer, is
// refused as evaluate refuses such a float.
std::vector<float> whole_numbers(const py::array& array, const std::string& name) {
  // Brings any integer width and memory layout to contiguous int64 in row-major order, so the loop
  // can index plain memory and the position in the error message counts elements in that order.
  // For an array already in that form numpy hands back the same data without copying.
  const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> whole(array);
  const std::int64_t* data = whole.data();
  // The limit is 16777216. Both ends are accepted, since float holds them exactly; 16777217 is the
  // first integer that would silently become another one (16777216) in the cast below.
  constexpr std::int64_t kLimit = std::int64_t{1} << 24;
  std::vector<float> ids(static_cast<std::size_t>(whole.size()));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (data[i] < -kLimit || data[i] > kLimit) {
      throw LibraryError{vok_compiler::CompileError::graph("tensor " + name + " value " + std::to_string(data[i]) +
                                                           " at " + std::to_string(i) + " is not an integer")};
    }
    ids[i] = static_cast<float>(data[i]);
  }
  return ids;
}

// An integer array given for an integer or bool tensor (named by `key`), as the floats evaluate
// takes: true when `value` is one and `ids` holds it (see whole_numbers).
bool integer_ids(const Graph& graph, const py::handle& key, const py::handle& value, std::vector<float>& ids) {
  // Returning false is not an error: it means the value is no integer array for such a tensor, and
  // to_tensor_values then takes it down the float path, where unsuitable values are dealt with.
  if (!py::isinstance<py::array>(value)) return false;
  const auto array = py::reinterpret_borrow<py::array>(value);
  const char kind = array.dtype().kind();
  // Kinds 'i' and 'u' are numpy's signed and unsigned integers. A numpy bool array has kind 'b',
  // so it does not count as integers here, even for a bool tensor.
  if (kind != 'i' && kind != 'u') return false;
  const vok_compiler::Tensor* tensor = nullptr;
  for (const vok_compiler::Tensor& candidate : graph.tensors) {
    const bool named = py::isinstance<py::str>(key) ? candidate.name == key.cast<std::string>()
                                                    : py::isinstance<TensorId>(key) && candidate.id == key.cast<TensorId>();
    // A tensor qualifies when it has no producer, so it takes a value from the caller, and its
    // type is not a float one. Integers given for a float tensor therefore leave `tensor` null and
    // are not converted here.
    if (named && !candidate.producer && !vok_compiler::is_float(candidate.dtype)) tensor = &candidate;
  }
  if (tensor == nullptr) return false;
  ids = whole_numbers(array, tensor->name);
  return true;
}

// The values argument of evaluate as the library takes it: each key a tensor name or a
// TensorId, each value a float32 array, copied so that the evaluation can run without
// the GIL.
TensorValues to_tensor_values(const Graph& graph, const py::handle& values) {
  // The type must be checked before the reinterpret_borrow below, which wraps the handle as a dict
  // without looking at what it really is.
  if (!py::isinstance<py::dict>(values)) {
    throw py::type_error("values: expected a dict mapping tensor names or TensorIds to arrays, got " +
                         py::str(py::type::handle_of(values).attr("__name__")).cast<std::string>());
  }
  // Names and ids are gathered apart: names still have to be resolved against the graph by
  // values_by_name, while ids are final. Merging them afterwards is what lets a tensor given in
  // both ways be noticed.
  std::map<std::string, std::vector<float>> named;
  TensorValues by_id;
  for (const auto& [key, value] : py::reinterpret_borrow<py::dict>(values)) {
    const std::string what = "values[" + py::repr(key).cast<std::string>() + "]";
    std::vector<float> ids;
    const bool integers = integer_ids(graph, key, value, ids);
    // When whole_numbers has filled `ids`, `array` is only an empty placeholder. Otherwise it
    // holds the float array, and `elements` points into one or the other. Both live until the end
    // of this loop step, so the elements must be copied into `named` or `by_id` before then.
    const py::array array = integers ? py::array_t<float>(0) : to_float_array(value, what, -1);
    const std::span<const float> elements = integers ? std::span<const float>(ids) : float_span(array);
    if (py::isinstance<py::str>(key)) {
      named[key.cast<std::string>()].assign(elements.begin(), elements.end());
    } else if (py::isinstance<TensorId>(key)) {
      const TensorId id = key.cast<TensorId>();
      // Ids index graph.tensors directly, so the bound is checked before the id is stored; the
      // duplicate message further down reads graph.tensors[id.value] without checking again.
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
    // Without this test, emplace would keep the value given by name and drop the one given by id
    // without a word. For example, {"x": a, TensorId(0): b} is refused when tensor 0 is named x.
    if (result.contains(id)) {
      throw py::value_error("values: tensor " + graph.tensors[id.value].name +
                            " is given both by name and by TensorId");
    }
    result.emplace(id, std::move(value));
  }
  return result;
}

// What OnnxModel.run runs: the imported model with its weights decoded once, which the
// weights dict of import_onnx views read-only. One run at a time (a run places its inputs
// beside the weights), each without the GIL.
struct OnnxRunner {
  vok_onnx::Model model;
  // Taken in run_model after the GIL is released and held for one whole run. Being a mutex, it
  // also makes the struct neither copyable nor movable, so the struct is built in place on the
  // heap.
  std::mutex running;
};

// The weight tensors of a model, in ascending id order (the order of the weights dict).
std::vector<TensorId> graph_weights(const vok_onnx::Model& model) {
  std::vector<TensorId> ids;
  for (const auto& [id, values] : model.weights()) ids.push_back(id);
  // Sorted explicitly, so the order of the weights dict does not depend on how the model's own
  // container iterates.
  std::sort(ids.begin(), ids.end(), [](TensorId a, TensorId b) { return a.value < b.value; });
  return ids;
}

// Writes a shape the way Python prints a tuple, so that expected and given shapes read as the user
// typed them: {2, 3} gives "(2, 3)", {3} gives "(3,)" with its trailing comma, and an empty shape
// gives "()".
std::string shape_text(const vok_compiler::Shape& shape) {
  std::string text = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i == 0 ? "" : ", ") + std::to_string(shape[i]);
  return text + (shape.size() == 1 ? ",)" : ")");
}

// The value of model input `input` given as `value` (named `what`), as Model::run takes it:
// a numpy float32 array shaped as the input, read in place when it is C-contiguous (else
// through a contiguous copy), or for an input of ids an integer array.
std::vector<float> input_values(const Graph& graph, const vok_onnx::ModelTensor& input, const py::handle& value,
                                const std::string& what) {
  if (!py::isinstance<py::array>(value)) {
    throw py::type_error(what + ": expected a numpy.ndarray, got " +
                         py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>());
  }
  const auto array = py::reinterpret_borrow<py::array>(value);
  vok_compiler::Shape shape(array.shape(), array.shape() + array.ndim());
  // The shapes must match exactly, unit dimensions included: an array of shape (4,) is refused for
  // an input of shape (1, 4). This is stricter than evaluate, which checks element counts.
  if (shape != input.shape) {
    throw py::value_error(what + ": expected the shape " + shape_text(input.shape) + ", got " + shape_text(shape));
  }
  const char kind = array.dtype().kind();
  const vok_compiler::Tensor& tensor = graph.tensors.at(input.tensor.value);
  // Integer arrays are taken just for inputs whose tensor is not a float type. An integer array
  // for a float input falls through to the dtype test below and raises TypeError instead of being
  // converted.
  if (!vok_compiler::is_float(tensor.dtype) && (kind == 'i' || kind == 'u')) {
    return whole_numbers(array, tensor.name);
  }
  if (!array.dtype().is(py::dtype::of<float>())) {
    throw py::type_error(what + ": expected a numpy.ndarray of float32" +
                         std::string(!vok_compiler::is_float(tensor.dtype) ? " or of integers" : "") + ", got " +
                         py::str(array.dtype()).cast<std::string>());
  }
  const py::array_t<float, py::array::c_style | py::array::forcecast> contiguous(array);
  return {contiguous.data(), contiguous.data() + contiguous.size()};
}

// Turns the dict into owned C++ values while the GIL is held, runs the model without it, and
// builds the result dict once it is held again. A declared input that the dict leaves out is not
// noticed here; the check is left to Model::run.
py::dict run_model(OnnxRunner& runner, const py::object& inputs, unsigned threads) {
  if (!py::isinstance<py::dict>(inputs)) {
    throw py::type_error("inputs: expected a dict mapping model input names to arrays, got " +
                         py::str(py::type::handle_of(inputs).attr("__name__")).cast<std::string>());
  }
  const std::vector<vok_onnx::ModelTensor>& declared = runner.model.inputs();
  vok_onnx::ModelInputs values;
  for (const auto& [key, value] : py::reinterpret_borrow<py::dict>(inputs)) {
    if (!py::isinstance<py::str>(key)) {
      throw py::type_error("inputs: expected str keys, got " +
                           py::str(py::type::handle_of(key).attr("__name__")).cast<std::string>());
    }
    const std::string name = key.cast<std::string>();
    const auto input = std::find_if(declared.begin(), declared.end(),
                                    [&](const vok_onnx::ModelTensor& tensor) { return tensor.name == name; });
    if (input == declared.end()) {
      throw LibraryError{vok_compiler::CompileError::graph("unknown model input " + name)};
    }
    // The elements are copied into a vector of their own, so the run reads no numpy memory that
    // another Python thread could change while the GIL is released.
    values[name] = input_values(runner.model.graph(), *input, value,
                                "inputs[" + py::repr(key).cast<std::string>() + "]");
  }
  vok_compiler::Result<std::vector<vok_onnx::ModelOutput>> outputs = [&] {
    // The GIL is released before the mutex is locked, and the lock, declared later, is dropped
    // before the GIL is taken back. In the opposite order a waiting thread would hold the GIL that
    // the running thread needs to finish, and both would hang.
    const py::gil_scoped_release release;
    const std::lock_guard lock(runner.running);
    return runner.model.run(std::move(values), {.threads = threads});
  }();
  py::dict result;
  // value_or_throw comes after the lambda has returned, so a failed run is turned into a Python
  // exception with the GIL held.
  for (vok_onnx::ModelOutput& output : value_or_throw(std::move(outputs))) {
    std::vector<py::ssize_t> shape;
    for (const std::uint64_t dimension : output.shape) shape.push_back(to_dimension(dimension, output.name));
    result[decoded(output.name)] = to_numpy(std::move(output.values), std::move(shape));
  }
  return result;
}

}  // namespace

void bind_onnx(py::module_& module, const py::module_& types) {
  // Kept by the function for the life of the module.
  const py::object model_record = types.attr("OnnxModel");
  const py::object tensor_record = types.attr("ModelTensor");
  // Registered under a private name because Python meets it just as the object inside an
  // OnnxModel. The registration is needed for the cast in import_onnx, which hands the runner to
  // Python.
  py::class_<OnnxRunner>(module, "_OnnxRunner", "What OnnxModel.run runs (see OnnxModel.run).")
      .def(
          "run",
          [](OnnxRunner& runner, const py::object& inputs, const IntArg& threads) {
            return run_model(runner, inputs, to_threads(threads.value));
          },
          py::arg("inputs"), py::kw_only(), py::arg("threads") = 1);
  module.def(
      "import_onnx",
      [model_record, tensor_record](const py::object& path, const py::object& input_shapes) {
        vok_onnx::ImportOptions options;
        // None and an empty dict have the same effect: options.input_shapes stays empty.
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
        // Opened here first, so that a missing or unreadable file raises the OSError Python
        // code expects; the import then reads the file itself, mapped, without a copy of
        // its bytes in Python.
        with_file(path, "rb", [](const py::object&) { return true; });
        const py::module_ os = py::module_::import("os");
        // fspath accepts str, bytes and os.PathLike alike, and fsdecode turns a bytes result into
        // str, so the C++ side gets one form of path whatever the caller passed.
        const std::string file_path = os.attr("fsdecode")(os.attr("fspath")(path)).cast<std::string>();
        // External data files are read beside the model file.
        const std::string folder = os.attr("path").attr("dirname")(file_path).cast<std::string>();
        // A bare name such as "model.onnx" has the empty dirname, which becomes "." for the
        // current folder; "models/a.onnx" gives "models".
        options.model_folder = folder.empty() ? "." : folder;
        // Declared outside the block so that the result outlives the GIL release. Errors are
        // handled after the block, when Python exceptions may be raised.
        vok_compiler::Result<vok_onnx::ImportedModel> imported;
        {
          const py::gil_scoped_release release;
          imported = vok_onnx::import_model_file(file_path, options);
        }
        // The path is put in front unless the message already starts with it, so that it does not
        // appear twice.
        if (!imported && !imported.error().message.starts_with(file_path + ": ")) {
          // Named by the file, as the graph file reader and vokc name it.
          imported.error().message = path_text(path) + ": " + imported.error().message;
        }
        vok_onnx::ImportedModel imported_model = value_or_throw(std::move(imported));
        // Copied before Model::from takes imported_model over by move. This copy supplies names
        // and shapes for the weights and is then handed to Python as the graph.
        Graph graph = imported_model.graph;
        // Each weight decoded once (without the GIL) into the model that runs, and the
        // model's bytes released as their last weight is decoded; the weights dict views
        // those values.
        vok_compiler::Result<vok_onnx::Model> model = [&] {
          const py::gil_scoped_release release;
          return vok_onnx::Model::from(std::move(imported_model));
        }();
        // From here Python owns the runner. Its address on the heap stays the same, so the
        // reference `held` and the weight pointers taken from it remain valid as long as this
        // object lives.
        const py::object runner =
            py::cast(std::unique_ptr<OnnxRunner>(new OnnxRunner{value_or_throw(std::move(model)), {}}));
        const vok_onnx::Model& held = runner.cast<OnnxRunner&>().model;
        py::dict weights;
        for (const vok_compiler::TensorId id : graph_weights(held)) {
          const vok_compiler::Tensor& tensor = graph.tensors.at(id.value);
          // Passing `runner` as the base makes numpy use the model's memory in place and hold a
          // reference to the runner. A weight array thus stays valid even after the OnnxModel it
          // came from is gone.
          py::array_t<float> view(numpy_shape(tensor), held.weights().at(id).data(), runner);
          // numpy would otherwise let callers write through the view, and that would change the
          // weights later runs read.
          view.attr("setflags")(py::arg("write") = false);
          weights[decoded(tensor.name)] = view;
        }
        py::list inputs = model_tensors(held.inputs(), tensor_record);
        py::list outputs = model_tensors(held.outputs(), tensor_record);
        // The graph is moved out last, after the loop above has finished reading its tensors. The
        // runner goes into the record so that .run can reach it.
        return model_record(py::cast(std::move(graph)), weights, inputs, outputs, runner);
      },
      py::arg("path"), py::arg("input_shapes") = py::none(),
      "Imports the ONNX model file at path (str, bytes or os.PathLike) and returns an "
      "OnnxModel: the tuple (graph, weights) of the Graph and a dict mapping each weight "
      "tensor's name to a read-only float32 array shaped as that tensor, with .inputs and "
      ".outputs, the model's inputs and outputs as ModelTensor(name, shape, tensor), and "
      ".run(inputs) to run it by the model's own names. Graph "
      "inputs carry the model input names; graph outputs are the tensors of .outputs, in "
      "that order. The weights are decoded once and held once: the arrays view the values "
      "every run reads.\n\n"
      "input_shapes, a dict mapping model input names to shapes, replaces the declared "
      "shapes and fixes dynamic dimensions.\n\n"
      "Raises OSError when the file cannot be read and CompileError (kind \"graph\") with "
      "the importer's message after the path, such as \"model.onnx: node /fc/Unique: "
      "unsupported operator Unique\". Runs without the GIL once the file is read.");

  module.def(
      "simulate",
      [](const Graph& graph, const CompiledSchedule& schedule, const py::object& values) {
        // The copies are made while the GIL is held, so another Python thread that edits `graph`
        // during the simulation cannot change what is being read.
        Graph copy = graph;
        const TensorValues tensor_values = to_tensor_values(copy, values);
        const vok_compiler::Schedule plan = schedule.schedule;
        vok_compiler::Result<std::vector<std::vector<float>>> results;
        {
          const py::gil_scoped_release release;
          results = vok_compiler::simulate(copy, plan, tensor_values);
        }
        std::vector<std::vector<float>> arrays = value_or_throw(std::move(results));
        py::dict outputs;
        for (std::size_t i = 0; i < arrays.size(); ++i) {
          // Result i belongs to output i of the graph, so names and shapes come from the same copy
          // that was simulated.
          const vok_compiler::Tensor& tensor = copy.tensors[copy.outputs[i].value];
          outputs[decoded(tensor.name)] = to_numpy(std::move(arrays[i]), numpy_shape(tensor));
        }
        return outputs;
      },
      py::arg("graph"), py::arg("schedule"), py::arg("values"),
      "Runs schedule (compiled from graph with CompilerOptions(exchange=\"exact\")) on a "
      "simulator of the tiles' memories and returns the outputs as evaluate does, equal to "
      "its bit for bit. values as for evaluate. Raises CompileError (kind \"graph\") for a "
      "positional schedule (\"simulate needs an exact schedule: ...\"), for a read no live "
      "block holds and for a write outside every block, naming the tile, phase, tensor and "
      "byte range. Runs without the GIL.");

  module.def(
      "evaluate",
      [](const Graph& graph, const py::object& values, const IntArg& threads_arg, const py::object& precision_arg) {
        // Thread count and precision are checked before the graph and values are copied, so a
        // wrong argument fails early and cheaply.
        const unsigned threads = to_threads(threads_arg.value);
        const vok_compiler::Precision precision = to_precision(precision_arg);
        // The evaluation runs on copies, without the GIL; it takes the copied values over.
        Graph copy = graph;
        TensorValues tensor_values = to_tensor_values(copy, values);
        vok_compiler::Result<std::vector<std::vector<float>>> results;
        {
          const py::gil_scoped_release release;
          results = vok_compiler::evaluate(copy, std::move(tensor_values), {.threads = threads, .precision = precision});
        }
        std::vector<std::vector<float>> arrays = value_or_throw(std::move(results));
        py::dict outputs;
        std::map<std::string, TensorId> written;  // a tensor marked twice appears once
        for (std::size_t i = 0; i < arrays.size(); ++i) {
          const vok_compiler::Tensor& tensor = copy.tensors[copy.outputs[i].value];
          // With outputs marked as tensors 3 and 3, the second emplace adds nothing, the ids agree
          // and the repeat is skipped. With tensors 3 and 5 both named "y", the ids differ and the
          // call fails, as one dict key cannot stand for two tensors. The test comes after the
          // evaluation, so its results are then discarded.
          const auto [place, added] = written.emplace(tensor.name, tensor.id);
          if (!added && place->second != tensor.id) {
            throw LibraryError{vok_compiler::CompileError::graph("ambiguous tensor name " + tensor.name)};
          }
          if (added) outputs[decoded(tensor.name)] = to_numpy(std::move(arrays[i]), numpy_shape(tensor));
        }
        return outputs;
      },
      py::arg("graph"), py::arg("values"), py::kw_only(), py::arg("threads") = 1, py::arg("precision") = "f32",
      "Runs graph in single precision, in graph order, with the reference kernels' "
      "operation order, and returns a dict mapping each output tensor's name to a new "
      "float32 array shaped as that tensor. Bit-identical to vokc run for equal values, "
      "whatever the thread count.\n\n"
      "threads (1 to 256, default 1): the threads the kernels run on, the caller's "
      "included; more than 1 starts threads for this call only.\n\n"
      "precision (\"f32\" default, \"f16\" or \"bf16\"): the type every float32 tensor is "
      "stored in; under a 16-bit one every input, weight and result is rounded to it (nearest "
      "even) when read or stored, the kernels computing in float32, and the outputs hold the "
      "rounded values (as float32 arrays). A tensor typed float16 or bfloat16 is rounded to "
      "its type whatever the precision.\n\n"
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
