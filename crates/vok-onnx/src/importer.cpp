#include "vok_onnx/importer.hpp"

#include <fcntl.h>
#include <onnx/onnx_pb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <numeric>
#include <sstream>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "external_data.hpp"
#include "lowering.hpp"
#include "lowerings/constant_folding.hpp"
#include "patterns.hpp"
#include "rewrites/operand_rewrites.hpp"
#include "vok_compiler/checked_arithmetic.hpp"
#include "values.hpp"

namespace vok_onnx {

namespace detail {
namespace {

using vok_compiler::CompileError;
using vok_compiler::Graph;
using vok_compiler::Result;

// No constant or weight above this many elements (256 MiB of floats) is made, and no
// more than kMaxTotal elements of weights in all: a model file cannot make the importer
// allocate without bound.
constexpr std::uint64_t kMaxElements = std::uint64_t{1} << 26;
constexpr std::uint64_t kMaxTotal = std::uint64_t{1} << 28;


using vok_compiler::checked_mul;
using vok_compiler::element_count;

Shape without_units(const Shape& shape) {
  Shape result;
  for (const std::uint64_t dimension : shape) {
    if (dimension != 1) result.push_back(dimension);
  }
  return result;
}

std::string shape_text(const Shape& shape) {
  std::ostringstream out;
  vok_compiler::write_shape(out, shape);
  return out.str();
}

std::optional<Shape> broadcast_shape(const Shape& a, const Shape& b) {
  Shape result(std::max(a.size(), b.size()), 1);
  for (std::size_t i = 0; i < result.size(); ++i) {
    const std::uint64_t x = i < a.size() ? a[a.size() - 1 - i] : 1;
    const std::uint64_t y = i < b.size() ? b[b.size() - 1 - i] : 1;
    if (x != y && x != 1 && y != 1) return std::nullopt;
    result[result.size() - 1 - i] = x == 1 ? y : x;
  }
  return result;
}


template <class T>
std::vector<T> gather_positions(const std::vector<T>& values, const std::vector<std::uint64_t>& positions) {
  std::vector<T> result;
  result.reserve(positions.size());
  for (const std::uint64_t position : positions) result.push_back(values[position]);
  return result;
}

bool is_default_domain(const std::string& domain) { return domain.empty() || domain == "ai.onnx"; }

// An element type as the format names it, in lower case ("float", "int64", "bool").
std::string type_name(std::int64_t type) {
  if (type < std::numeric_limits<int>::min() || type > std::numeric_limits<int>::max() ||
      !onnx::TensorProto::DataType_IsValid(static_cast<int>(type)) || type == onnx::TensorProto::UNDEFINED) {
    return "unknown element type " + std::to_string(type);
  }
  std::string name = onnx::TensorProto::DataType_Name(static_cast<onnx::TensorProto::DataType>(type));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}


// Decodes a tensor of the file (an initializer or a Constant's value), its raw bytes
// from `external` when it keeps them in a side file. With an `owner` (what keeps the
// parsed model and the side files' mappings alive), float and double values are not
// decoded but held as a view of where they are kept, their size checked as decoding
// would: the raw bytes of `releasable` (the tensor itself) may be freed once decoded.
Result<Constant> decode_tensor(const onnx::TensorProto& tensor, const std::string& what,
                               ExternalData* external = nullptr, const std::shared_ptr<const void>& owner = nullptr,
                               onnx::TensorProto* releasable = nullptr) {
  std::string_view raw(tensor.raw_data());
  bool has_raw = tensor.has_raw_data();
  const bool external_bytes = tensor.data_location() == onnx::TensorProto::EXTERNAL;
  if (external_bytes) {
    if (external == nullptr) return refuse(what + ": external data is not supported here");
    Result<std::span<const std::uint8_t>> bytes = external->bytes_of(tensor, what);
    if (!bytes) return std::unexpected(bytes.error());
    raw = std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    has_raw = true;
  }
  Constant constant;
  for (const std::int64_t dimension : tensor.dims()) {
    if (dimension < 0) return refuse(what + ": negative dimension");
    constant.shape.push_back(static_cast<std::uint64_t>(dimension));
  }
  const std::optional<std::uint64_t> count = element_count(constant.shape);
  if (!count || *count > kMaxElements) return refuse(what + ": tensor too large");
  const auto wrong_size = [&] {
    return refuse(what + ": data does not match the shape " + shape_text(constant.shape));
  };
  // The values come either as raw little-endian bytes or in the field of their type;
  // either way there must be exactly one per element.
  const auto read = [&]<class T, class Field>(std::vector<T>& out, const Field& field) -> bool {
    if (has_raw) {
      if (raw.size() != *count * sizeof(T)) return false;
      out.resize(*count);
      if (*count > 0) std::memcpy(out.data(), raw.data(), raw.size());
      return true;
    }
    if (static_cast<std::uint64_t>(field.size()) != *count) return false;
    out.assign(field.begin(), field.end());
    return true;
  };
  // The view of float or double values where they are kept, once their count is right.
  const auto view = [&](TensorSource::Element element, std::size_t size, int field_size) -> bool {
    if (has_raw) {
      if (raw.size() != *count * size) return false;
      std::shared_ptr<TensorSource> source = TensorSource::raw(
          {reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()}, element, *count, owner);
      if (external_bytes) source->set_mapped();
      else if (releasable != nullptr) source->set_releasable(releasable);
      constant.lazy = WeightView::whole(std::move(source));
      return true;
    }
    if (static_cast<std::uint64_t>(field_size) != *count) return false;
    constant.lazy = WeightView::whole(TensorSource::field(tensor, element, *count, owner));
    return true;
  };
  if (owner != nullptr && tensor.data_type() == onnx::TensorProto::FLOAT) {
    if (!view(TensorSource::Element::Float, sizeof(float), tensor.float_data_size())) return wrong_size();
    return constant;
  }
  if (owner != nullptr && tensor.data_type() == onnx::TensorProto::DOUBLE) {
    if (!view(TensorSource::Element::Double, sizeof(double), tensor.double_data_size())) return wrong_size();
    return constant;
  }
  switch (tensor.data_type()) {
    case onnx::TensorProto::FLOAT:
      if (!read(constant.floats, tensor.float_data())) return wrong_size();
      return constant;
    case onnx::TensorProto::DOUBLE: {
      std::vector<double> values;
      if (!read(values, tensor.double_data())) return wrong_size();
      constant.floats.assign(values.begin(), values.end());
      return constant;
    }
    case onnx::TensorProto::INT64:
      constant.integer = true;
      if (!read(constant.ints, tensor.int64_data())) return wrong_size();
      return constant;
    case onnx::TensorProto::INT32: {
      constant.integer = true;
      std::vector<std::int32_t> values;
      if (!read(values, tensor.int32_data())) return wrong_size();
      constant.ints.assign(values.begin(), values.end());
      return constant;
    }
    case onnx::TensorProto::BOOL: {
      // A boolean (a mask) is held as integers 1 and 0, as Cast to bool and Equal make it.
      constant.integer = true;
      if (has_raw) {
        if (raw.size() != *count) return wrong_size();
        for (const char byte : raw) constant.ints.push_back(byte != 0 ? 1 : 0);
      } else {
        if (static_cast<std::uint64_t>(tensor.int32_data_size()) != *count) return wrong_size();
        for (const std::int32_t value : tensor.int32_data()) constant.ints.push_back(value != 0 ? 1 : 0);
      }
      return constant;
    }
    default:
      return refuse(what + ": element type " + type_name(tensor.data_type()) +
                    " is not supported (float, double, int32, int64 and bool are)");
  }
}

// The parsed model and its side files' mappings: kept as long as any weight of the
// imported model is a view of their bytes.
struct ModelStore {
  explicit ModelStore(std::string folder) : external(std::move(folder)) {}
  onnx::ModelProto model;
  ExternalData external;
};

// The model being read: every value by name, and the graph being built.
class Importer final : public LoweringContext {
 public:
  Importer(const std::shared_ptr<ModelStore>& store, const ImportOptions& options)
      : model_(store->model),
        graph_proto_(*store->model.mutable_graph()),
        options_(options),
        external_(store->external),
        owner_(store) {}

  Result<ImportedModel> run() {
    for (const onnx::OperatorSetIdProto& set : model_.opset_import()) {
      if (is_default_domain(set.domain())) opset_ = set.version();
    }
    name_nodes();
    // Initializers are decoded when a node first reads them (see `lookup`).
    for (onnx::TensorProto& initializer : *graph_proto_.mutable_initializer()) {
      initializers_.emplace(initializer.name(), &initializer);
    }
    std::vector<std::string> input_names;
    for (const onnx::ValueInfoProto& input : graph_proto_.input()) {
      if (initializers_.contains(input.name())) continue;  // an initializer listed as input
      input_names.push_back(input.name());
    }
    // A shape given for an input the model does not have is a mistake, not a no-op.
    for (const auto& [name, shape] : options_.input_shapes) {
      if (std::find(input_names.begin(), input_names.end(), name) == input_names.end()) {
        std::string known;
        for (const std::string& input : input_names) known += (known.empty() ? "" : ", ") + input;
        return refuse("input shape for " + name + ": the model has no input " + name +
                      (known.empty() ? " (it has no inputs)" : " (its inputs: " + known + ")"));
      }
    }
    for (const onnx::ValueInfoProto& input : graph_proto_.input()) {
      if (initializers_.contains(input.name())) continue;
      if (Result<void> read = add_input(input); !read) return std::unexpected(read.error());
    }
    if (result_.inputs.empty()) return refuse("model: no inputs");

    for (const onnx::NodeProto& node : graph_proto_.node()) {
      if (node.op_type() == "Constant" && is_default_domain(node.domain()) && node.output_size() == 1) {
        constant_nodes_.emplace(node.output(0), &node);
      }
      read_values_.insert(node.input().begin(), node.input().end());
      for (const std::string& input : node.input()) ++remaining_reads_[input];
    }
    for (const onnx::ValueInfoProto& output : graph_proto_.output()) {
      read_values_.insert(output.name());
      ++remaining_reads_[output.name()];
    }
    const Patterns patterns = find_patterns(graph_proto_, [this](const std::string& name) {
      return scalar(name);
    });
    const auto total = static_cast<std::size_t>(graph_proto_.node_size());
    if (options_.progress && total > 0) options_.progress(0, total);
    for (int i = 0; i < graph_proto_.node_size(); ++i) {
      // i nodes are done: reported when that starts another hundredth.
      const auto finished = static_cast<std::size_t>(i);
      if (options_.progress && finished > 0 && finished * 100 / total != (finished - 1) * 100 / total) {
        options_.progress(finished, total);
      }
      if (patterns.inner.contains(i)) continue;
      const onnx::NodeProto& node = graph_proto_.node(i);
      const auto fused = patterns.ends.find(i);
      const Result<void> done = fused != patterns.ends.end() ? fuse(node, fused->second) : map_node(node);
      if (!done) return std::unexpected(done.error());
      // A value no later node or output reads is dropped (its constant's memory freed).
      for (const std::string& input : node.input()) {
        const auto reads = remaining_reads_.find(input);
        if (reads != remaining_reads_.end() && --reads->second == 0) values_.erase(input);
      }
    }
    if (options_.progress && total > 0) options_.progress(total, total);
    for (const onnx::ValueInfoProto& output : graph_proto_.output()) {
      Result<TensorId> tensor = dense(output.name(), "output " + output.name());
      if (!tensor) return std::unexpected(tensor.error());
      result_.graph.mark_output(*tensor);
      result_.outputs.push_back(ModelTensor{output.name(), values_.at(output.name()).shape, *tensor});
    }
    if (result_.outputs.empty()) return refuse("model: no outputs");
    return std::move(result_);
  }

 private:
  // ---- values -------------------------------------------------------------------------

  Result<void> add_input(const onnx::ValueInfoProto& input) {
    const std::string what = "input " + input.name();
    if (!input.type().has_tensor_type()) return refuse(what + ": not a tensor");
    const onnx::TypeProto::Tensor& type = input.type().tensor_type();
    // Integer inputs are ids (token ids for an embedding): an i32 graph input, when only
    // Gathers read them, as their indices.
    const bool ids = (type.elem_type() == onnx::TensorProto::INT64 || type.elem_type() == onnx::TensorProto::INT32) &&
                     only_gather_indices(input.name());
    if (type.elem_type() != onnx::TensorProto::FLOAT && !ids) {
      return refuse(what + ": non-float tensor (element type " + type_name(type.elem_type()) + ")");
    }
    const auto given = options_.input_shapes.find(input.name());
    Shape shape;
    if (type.has_shape()) {
      for (int i = 0; i < type.shape().dim_size(); ++i) {
        const onnx::TensorShapeProto::Dimension& dimension = type.shape().dim(i);
        if (dimension.has_dim_value() && dimension.dim_value() > 0) {
          shape.push_back(static_cast<std::uint64_t>(dimension.dim_value()));
        } else if (given == options_.input_shapes.end()) {
          const std::string label = dimension.has_dim_param() ? " " + dimension.dim_param() : "";
          return refuse(what + ": dynamic dimension" + label + " (give the input's shape)");
        } else {
          shape.push_back(0);  // taken from the given shape below
        }
      }
    } else if (given == options_.input_shapes.end()) {
      return refuse(what + ": no shape (give the input's shape)");
    }
    if (given != options_.input_shapes.end()) {
      const bool agrees = !type.has_shape() ||
                          (given->second.size() == shape.size() &&
                           std::equal(shape.begin(), shape.end(), given->second.begin(),
                                      [](std::uint64_t model, std::uint64_t fixed) { return model == 0 || model == fixed; }));
      if (!agrees) {
        return refuse(what + ": shape " + shape_text(given->second) + " disagrees with the model's " +
                      shape_text(shape));
      }
      shape = given->second;
    }
    if (std::find(shape.begin(), shape.end(), 0) != shape.end() || !element_count(shape)) {
      return refuse(what + ": invalid shape " + shape_text(shape));
    }
    // Batch 1 in any position: [1, S, D] (batch first) and [S, 1, D] (sequence first)
    // both hold one matrix; a third dimension above 1 is a batch.
    // An image [N, C, H, W] is read whole by the operations that take images.
    if (shape.size() != 4 && std::count_if(shape.begin(), shape.end(), [](std::uint64_t d) { return d > 1; }) > 2) {
      const std::uint64_t batch = *std::find_if(shape.begin(), shape.end(), [](std::uint64_t d) { return d > 1; });
      return refuse(what + ": batch of " + std::to_string(batch) + " (only batch 1 is supported)");
    }
    const TensorId tensor = result_.graph.input(fresh(input.name()), matrix_shape(shape),
                                                ids ? vok_compiler::DType::I32 : vok_compiler::DType::F32);
    values_[input.name()] = Value{shape, Block{tensor}};
    result_.inputs.push_back(ModelTensor{input.name(), shape, tensor});
    return {};
  }

  // Every node that reads `name` is a Gather of the default domain taking it as its
  // indices (and some node reads it).
  bool only_gather_indices(const std::string& name) const {
    bool read = false;
    for (const onnx::NodeProto& node : graph_proto_.node()) {
      for (int i = 0; i < node.input_size(); ++i) {
        if (node.input(i) != name) continue;
        if (node.op_type() != "Gather" || !is_default_domain(node.domain()) || i != 1) return false;
        read = true;
      }
    }
    return read;
  }

  // The rank-2 shape a model shape is held in: every dimension but the last as rows (one
  // row for a vector or a scalar).
  static Shape matrix_shape(const Shape& shape) {
    if (shape.empty()) return {1, 1};
    const std::uint64_t columns = shape.back();
    if (columns == 0) return {0, 0};
    return {element_count(shape).value_or(0) / columns, columns};
  }

  // The value of a one-element constant, for the pattern search: a value already known,
  // an initializer, or a Constant node's value (read before the node's turn; the
  // pattern search indexes those nodes once, by output).
  std::optional<float> scalar(const std::string& name) {
    const auto one = [](const Constant& constant) -> std::optional<float> {
      if (constant.size() != 1) return std::nullopt;
      if (constant.lazy) return constant.lazy->decode()[0];
      return constant.integer ? static_cast<float>(constant.ints[0]) : constant.floats[0];
    };
    if (const auto found = values_.find(name); found != values_.end()) {
      const Constant* constant = std::get_if<Constant>(&found->second.form);
      return constant != nullptr ? one(*constant) : std::nullopt;
    }
    const onnx::TensorProto* tensor = nullptr;
    if (const auto stored = initializers_.find(name); stored != initializers_.end()) {
      tensor = stored->second;
    } else if (const auto made = constant_nodes_.find(name); made != constant_nodes_.end()) {
      const Attributes attributes(*made->second);
      if (const onnx::AttributeProto* value = attributes.find("value_float")) return value->f();
      const onnx::AttributeProto* value = attributes.find("value");
      if (value == nullptr || !value->has_t()) return std::nullopt;
      tensor = &value->t();
    }
    // Only a tensor of one element is decoded here.
    if (tensor == nullptr || tensor->dims_size() > 8) return std::nullopt;
    for (const std::int64_t dimension : tensor->dims()) {
      if (dimension != 1) return std::nullopt;
    }
    Result<Constant> decoded = decode_tensor(*tensor, name, &external_);
    return decoded ? one(*decoded) : std::nullopt;
  }

  // The value named `name`: known already, or an initializer decoded on its first use.
  Result<Value*> lookup(const std::string& name, const std::string& what) {
    if (const auto found = values_.find(name); found != values_.end()) return &found->second;
    const auto stored = initializers_.find(name);
    if (stored == initializers_.end()) return refuse(what + "unknown input " + name);
    Result<Constant> constant =
        decode_tensor(*stored->second, what + "initializer " + name, &external_, owner_, stored->second);
    if (!constant) return std::unexpected(constant.error());
    Shape shape = constant->shape;
    // Floats stay where they are until read (see `weights`).
    if (constant->lazy) return &(values_[name] = Value{std::move(shape), std::move(*constant)});
    if (stored->second->data_location() == onnx::TensorProto::EXTERNAL) {
      if (Result<std::span<const std::uint8_t>> bytes = external_.bytes_of(*stored->second, what); bytes) {
        ExternalData::release(*bytes);
      }
    }
    // The bytes are decoded: the parsed file need not keep them.
    std::string().swap(*stored->second->mutable_raw_data());
    return &(values_[name] = Value{std::move(shape), std::move(*constant)});
  }

  // The model value of the node's input `index` as it is held: a constant's floats may
  // still be a view of the model's bytes (for the lowerings that slice, transpose or
  // multiply a weight without reading it).
  Result<Value*> operand(const onnx::NodeProto& node, int index) {
    if (index >= node.input_size() || node.input(index).empty()) {
      return refuse(where(node) + "missing input " + std::to_string(index));
    }
    return lookup(node.input(index), where(node));
  }

  // A constant's floats decoded in place (their count was checked when it was read).
  static void decode(Constant& constant) {
    if (!constant.lazy) return;
    constant.floats = constant.lazy->decode();
    constant.lazy.reset();
  }

  // The floats of a constant as a view: the view it holds, or its decoded floats moved
  // out when the current node is the last reader of `name`, copied otherwise.
  WeightView view_of(const std::string& name) {
    Constant& constant = std::get<Constant>(values_.at(name).form);
    if (constant.lazy) return *constant.lazy;
    return WeightView::of(take_floats(name));
  }

  Result<const Value*> value(const onnx::NodeProto& node, int index) override {
    Result<Value*> found = operand(node, index);
    if (!found) return std::unexpected(found.error());
    if (auto* constant = std::get_if<Constant>(&(*found)->form)) decode(*constant);
    return *found;
  }

  Result<const Constant*> constant(const onnx::NodeProto& node, int index) override {
    Result<const Value*> found = value(node, index);
    if (!found) return std::unexpected(found.error());
    const Constant* result = std::get_if<Constant>(&(*found)->form);
    if (result == nullptr) return refuse(where(node) + "input " + node.input(index) + " must be a constant");
    return result;
  }

  Result<std::vector<std::int64_t>> integers(const onnx::NodeProto& node, int index) {
    Result<const Constant*> found = constant(node, index);
    if (!found) return std::unexpected(found.error());
    if (!(*found)->integer) return refuse(where(node) + "input " + node.input(index) + " must hold integers");
    return (*found)->ints;
  }


  Result<void> set(const onnx::NodeProto& node, Value value) override {
    if (node.output_size() < 1) return refuse(where(node) + "no output");
    if (!element_count(value.shape)) return refuse(where(node) + "tensor too large");
    values_[node.output(0)] = std::move(value);
    return {};
  }

  Result<void> set_output(const onnx::NodeProto& node, int index, Value value) override {
    if (index < 0 || index >= node.output_size()) return refuse(where(node) + "no output " + std::to_string(index));
    if (!element_count(value.shape)) return refuse(where(node) + "tensor too large");
    if (!node.output(index).empty()) values_[node.output(index)] = std::move(value);
    return {};
  }

  // ---- graph building -------------------------------------------------------------------

  // A weight of `shape` whose values `make` computes, called only once the size is known
  // to be within the limits: nothing of a refused size is ever allocated.
  template <class Make>
    requires std::is_invocable_r_v<std::vector<float>, Make>
  Result<TensorId> weight(const std::string& name, const Shape& shape, Make&& make) {
    const std::optional<std::uint64_t> count = element_count(shape);
    if (!count || *count > kMaxElements || *count > kMaxTotal - total_) return refuse("weight " + name + ": too large");
    std::vector<float> values = std::forward<Make>(make)();
    if (values.size() != *count) return refuse("weight " + name + ": values do not match the shape " + shape_text(shape));
    return weight(name, shape, WeightView::of(std::move(values)));
  }
  Result<TensorId> weight(const std::string& name, const Shape& shape, const std::vector<float>& values) {
    return weight(name, shape, [&] { return values; });
  }
  // A weight of `shape` whose values are a view (row-major in `shape`), not decoded here.
  Result<TensorId> weight(const std::string& name, const Shape& shape, WeightView values) {
    const std::optional<std::uint64_t> count = element_count(shape);
    if (!count || *count > kMaxElements || *count > kMaxTotal - total_) return refuse("weight " + name + ": too large");
    if (values.count() != *count) return refuse("weight " + name + ": values do not match the shape " + shape_text(shape));
    total_ += *count;
    const TensorId tensor = result_.graph.weight(fresh(name), shape);
    WeightsAccess::add(result_.weights, tensor, std::move(values));
    return tensor;
  }

  // A rows x columns weight whose every row is `row` (the row kept once).
  Result<TensorId> repeated_rows(const std::string& name, std::uint64_t rows, const std::vector<float>& row) {
    const Shape shape{rows, row.size()};
    return weight(name, shape, WeightView::of(row).broadcast({row.size()}, shape));
  }

  // The product in the graph. Its weight values move into the graph's weights: every
  // other holder of this product sees `made` and never reads them again.
  Result<TensorId> materialize(Linear& linear) {
    Result<TensorId> weight_tensor = weight(linear.name + ".weight", {linear.inner, linear.columns}, linear.weight);
    if (!weight_tensor) return weight_tensor;
    const std::string product_name = linear.bias.empty() ? linear.name : linear.name + ".matmul";
    Result<TensorId> product = result_.graph.matmul(fresh(product_name), linear.input, *weight_tensor);
    if (!product || linear.bias.empty()) return product;
    if (!element_count(Shape{linear.rows, linear.columns}) || linear.rows * linear.columns > kMaxElements) {
      return refuse("weight " + linear.name + ".bias: too large");
    }
    Result<TensorId> bias_tensor = repeated_rows(linear.name + ".bias", linear.rows, linear.bias);
    if (!bias_tensor) return bias_tensor;
    return result_.graph.add(fresh(linear.name), *product, *bias_tensor);
  }

  Result<TensorId> materialize(Block& block) {
    if (auto* tensor = std::get_if<TensorId>(&block)) return *tensor;
    Linear& linear = *std::get<std::shared_ptr<Linear>>(block);
    if (!linear.made) {
      Result<TensorId> tensor = materialize(linear);
      if (!tensor) return tensor;
      linear.made = *tensor;  // made once, however often and by whichever copy it is read
    }
    const TensorId made = *linear.made;
    block = made;
    return made;
  }

  static const Linear* pending(const Block& block) {
    const auto* linear = std::get_if<std::shared_ptr<Linear>>(&block);
    return linear != nullptr && !(*linear)->made ? linear->get() : nullptr;
  }

  // A head as a plain matrix, transposed in the graph when it is read transposed.
  Result<TensorId> materialize(Piece& piece, const std::string& name) {
    Result<TensorId> tensor = materialize(piece.block);
    if (!tensor || !piece.transposed) return tensor;
    Result<TensorId> flipped = result_.graph.transpose(fresh(name), *tensor, {1, 0});
    if (flipped) piece = Piece{*flipped, false};
    return flipped;
  }

  // The graph tensor holding the value named `name`, in any graph shape.
  Result<TensorId> dense(const std::string& name, const std::string& what) override {
    if (!values_.contains(name) && !initializers_.contains(name)) return refuse(what + ": unknown value " + name);
    Result<Value*> found = lookup(name, what + ": ");
    if (!found) return std::unexpected(found.error());
    Value& value = **found;
    if (auto* constant = std::get_if<Constant>(&value.form)) {
      if (constant->integer) return refuse(what + ": non-float tensor " + name);
      // The constant becomes the weight: its floats (or the view of them) move there.
      WeightView values = constant->lazy ? *constant->lazy : WeightView::of(std::move(constant->floats));
      Result<TensorId> tensor = weight(name, matrix_shape(value.shape), std::move(values));
      if (tensor) value.form = Block{*tensor};
      return tensor;
    }
    if (auto* block = std::get_if<Block>(&value.form)) return materialize(*block);
    if (auto* heads = std::get_if<Heads>(&value.form); heads != nullptr && heads->pieces.size() == 1) {
      Result<TensorId> tensor = materialize(heads->pieces[0], name + ".transpose");
      if (tensor) value.form = Block{*tensor};
      return tensor;
    }
    return refuse(what + ": attention heads read by an unsupported operation");
  }

  // The value as a graph tensor of exactly `shape` (a reshape when its shape differs).
  Result<TensorId> shaped(const std::string& name, const Shape& shape, const onnx::NodeProto& node) override {
    Result<TensorId> tensor = dense(name, "node " + node.name());
    if (!tensor || result_.graph.tensors[tensor->value].shape == shape) return tensor;
    return result_.graph.reshape(fresh(result_.graph.tensors[tensor->value].name + ".reshape"), *tensor, shape);
  }

  Result<TensorId> matrix(const std::string& name, const onnx::NodeProto& node) {
    return shaped(name, matrix_shape(values_.at(name).shape), node);
  }

  // ---- dispatch -------------------------------------------------------------------------

  // ---- The lowering table ---------------------------------------------------------------------
  // How one node of the default domain becomes graph operations (or an import-time
  // constant): one line per operator. Adding an operator is one new file in lowerings/
  // with its `lower_{op}` function (see lowering.hpp for what it may use) and one line
  // here, `{"Op", &lower_op}`. The lowerings written as members of this class (those
  // that share its value forms: pending products, heads) are listed through `member`.
  // Patterns of several nodes are rewritten before this table is consulted (see
  // patterns.cpp); a rewrite of one node and its constant operand is a function in
  // rewrites/ that a lowering calls (see rewrites/operand_rewrites.hpp).
  template <Result<void> (Importer::*Member)(const onnx::NodeProto&)>
  static Result<void> member(LoweringContext& context, const onnx::NodeProto& node) {
    return (static_cast<Importer&>(context).*Member)(node);
  }
  static LoweringFunction lowering_for(std::string_view op) {
    static constexpr std::array<std::pair<std::string_view, LoweringFunction>, 37> kLowerings = {{
        {"Constant", &member<&Importer::constant_node>},
        {"Identity", &member<&Importer::identity>},
        {"Shape", &member<&Importer::shape_of>},
        {"Gather", &member<&Importer::gather>},
        {"Concat", &member<&Importer::concat>},
        {"Cast", &member<&Importer::cast>},
        {"Slice", &member<&Importer::slice>},
        {"Reshape", &member<&Importer::reshape>},
        {"Squeeze", &member<&Importer::reshape>},
        {"Unsqueeze", &member<&Importer::reshape>},
        {"Flatten", &member<&Importer::reshape>},
        {"Transpose", &member<&Importer::transpose>},
        {"MatMul", &member<&Importer::matmul>},
        {"Gemm", &member<&Importer::gemm>},
        {"Add", &member<&Importer::elementwise>},
        {"Sub", &member<&Importer::elementwise>},
        {"Mul", &member<&Importer::elementwise>},
        {"Div", &member<&Importer::elementwise>},
        {"Softmax", &member<&Importer::softmax>},
        {"LayerNormalization", &member<&Importer::layer_normalization>},
        {"Gelu", &member<&Importer::gelu_node>},
        {"Relu", &lower_relu},
        {"Sigmoid", &lower_sigmoid},
        {"Tanh", &lower_tanh},
        {"LeakyRelu", &lower_leaky_relu},
        {"Conv", &lower_conv},
        {"MaxPool", &lower_max_pool},
        {"GlobalAveragePool", &lower_global_average_pool},
        {"ConstantOfShape", &lower_constant_of_shape},
        {"Equal", &lower_equal},
        {"Where", &lower_where},
        {"Expand", &lower_expand},
        {"BatchNormalization", &lower_batch_normalization},
        {"Neg", &lower_neg},
        {"Pow", &lower_pow},
        {"Trilu", &lower_trilu},
        {"Split", &lower_split},
    }};
    for (const auto& [name, lowering] : kLowerings) {
      if (name == op) return lowering;
    }
    return nullptr;
  }

  Result<void> map_node(const onnx::NodeProto& node) {
    const std::string& op = node.op_type();
    if (!is_default_domain(node.domain())) {
      return refuse(where(node) + "unsupported operator " + node.domain() + "." + op);
    }
    const LoweringFunction lowering = lowering_for(op);
    if (lowering == nullptr) return refuse(where(node) + "unsupported operator " + op);
    return lowering(*this, node);
  }

  // Gelu as its approximate attribute says: "tanh" the tanh form, else the exact one.
  Result<void> gelu_node(const onnx::NodeProto& node) {
    const onnx::AttributeProto* approximate = Attributes(node).find("approximate");
    if (approximate != nullptr && approximate->s() == "tanh") return gelu(node, 0);
    return activation(node, 0, "", [](Graph& graph, const std::string& name, TensorId input) {
      return graph.gelu_erf(name, input);
    });
  }

  // ---- constants and shape chains ---------------------------------------------------------

  Result<void> constant_node(const onnx::NodeProto& node) {
    const Attributes attributes(node);
    if (const onnx::AttributeProto* value = attributes.find("value"); value != nullptr && value->has_t()) {
      Result<Constant> decoded = decode_tensor(value->t(), where(node) + "value", nullptr, owner_);
      if (!decoded) return std::unexpected(decoded.error());
      const Shape shape = decoded->shape;
      return set(node, Value{shape, std::move(*decoded)});
    }
    if (const onnx::AttributeProto* value = attributes.find("value_float")) {
      return set(node, Value{{}, Constant{{}, false, {value->f()}, {}}});
    }
    if (const onnx::AttributeProto* value = attributes.find("value_floats")) {
      const std::uint64_t size = static_cast<std::uint64_t>(value->floats_size());
      return set(node, Value{{size}, Constant{{size}, false, {value->floats().begin(), value->floats().end()}, {}}});
    }
    if (const onnx::AttributeProto* value = attributes.find("value_int")) {
      return set(node, Value{{}, Constant{{}, true, {}, {value->i()}}});
    }
    if (const onnx::AttributeProto* value = attributes.find("value_ints")) {
      const std::uint64_t size = static_cast<std::uint64_t>(value->ints_size());
      return set(node, Value{{size}, Constant{{size}, true, {}, {value->ints().begin(), value->ints().end()}}});
    }
    return refuse(where(node) + "unsupported constant");
  }

  Result<void> identity(const onnx::NodeProto& node) {
    Result<Value*> input = operand(node, 0);
    if (!input) return std::unexpected(input.error());
    return set(node, **input);
  }

  Result<void> shape_of(const onnx::NodeProto& node) {
    Result<const Value*> input = value(node, 0);
    if (!input) return std::unexpected(input.error());
    const Shape& shape = (*input)->shape;
    const auto rank = static_cast<std::int64_t>(shape.size());
    const Attributes attributes(node);
    std::int64_t start = attributes.integer("start", 0);
    std::int64_t end = attributes.integer("end", rank);
    if (start < 0) start += rank;
    if (end < 0) end += rank;
    start = std::clamp<std::int64_t>(start, 0, rank);
    end = std::clamp<std::int64_t>(end, start, rank);
    Constant result{{static_cast<std::uint64_t>(end - start)}, true, {}, {}};
    for (std::int64_t i = start; i < end; ++i) result.ints.push_back(static_cast<std::int64_t>(shape[i]));
    return set(node, Value{result.shape, result});
  }

  // Whether the node's input `index` is a value the graph computes (not a constant).
  bool computed_input(const onnx::NodeProto& node, int index) {
    Result<const Value*> found = value(node, index);
    return found && !std::holds_alternative<Constant>((*found)->form);
  }

  // An axis attribute as a position below `rank`, or nothing when out of range.
  static std::optional<std::size_t> axis_of(std::int64_t axis, std::size_t rank) {
    const auto signed_rank = static_cast<std::int64_t>(rank);
    if (axis < -signed_rank || axis >= signed_rank) return std::nullopt;
    return static_cast<std::size_t>(axis < 0 ? axis + signed_rank : axis);
  }

  Result<void> gather(const onnx::NodeProto& node) {
    if (computed_input(node, 0)) return lower_gather_computed(*this, node);
    if (Result<const Value*> ids = value(node, 1); ids && !std::holds_alternative<Constant>((*ids)->form)) {
      return lower_gather_rows(*this, node);
    }
    Result<const Constant*> data = constant(node, 0);
    Result<std::vector<std::int64_t>> indices = integers(node, 1);
    if (!data) return std::unexpected(data.error());
    if (!indices) return std::unexpected(indices.error());
    const Constant& source = **data;
    const std::optional<std::size_t> axis = axis_of(Attributes(node).integer("axis", 0), source.shape.size());
    if (!axis) return refuse(where(node) + "axis out of range");
    const Shape& index_shape = std::get<Constant>(values_.at(node.input(1)).form).shape;
    const std::uint64_t length = source.shape[*axis];
    std::uint64_t outer = 1, inner = 1;
    for (std::size_t i = 0; i < *axis; ++i) outer *= source.shape[i];
    for (std::size_t i = *axis + 1; i < source.shape.size(); ++i) inner *= source.shape[i];
    Shape shape(source.shape.begin(), source.shape.begin() + static_cast<std::ptrdiff_t>(*axis));
    shape.insert(shape.end(), index_shape.begin(), index_shape.end());
    shape.insert(shape.end(), source.shape.begin() + static_cast<std::ptrdiff_t>(*axis) + 1, source.shape.end());
    // The result may be far larger than the source: its size is checked first.
    const std::optional<std::uint64_t> count = element_count(shape);
    if (!count || *count > kMaxElements) return refuse(where(node) + "tensor too large");
    std::vector<std::uint64_t> positions;
    positions.reserve(*count);
    for (std::uint64_t o = 0; o < outer; ++o) {
      for (std::int64_t index : *indices) {
        if (index < 0) index += static_cast<std::int64_t>(length);
        if (index < 0 || static_cast<std::uint64_t>(index) >= length) return refuse(where(node) + "index out of range");
        for (std::uint64_t i = 0; i < inner; ++i) {
          positions.push_back((o * length + static_cast<std::uint64_t>(index)) * inner + i);
        }
      }
    }
    Constant result{shape, source.integer, {}, {}};
    if (source.integer) result.ints = gather_positions(source.ints, positions);
    else result.floats = gather_positions(source.floats, positions);
    return set(node, Value{shape, std::move(result)});
  }

  Result<void> concat(const onnx::NodeProto& node) {
    if (node.input_size() < 1) return refuse(where(node) + "no inputs");
    for (int i = 0; i < node.input_size(); ++i) {
      if (computed_input(node, i)) return lower_concat_computed(*this, node);
    }
    Result<const Constant*> first = constant(node, 0);
    if (!first) return std::unexpected(first.error());
    const std::optional<std::size_t> axis = axis_of(Attributes(node).integer("axis", 0), (*first)->shape.size());
    if (!axis) return refuse(where(node) + "axis out of range");
    std::vector<const Constant*> parts;
    Shape shape = (*first)->shape;
    shape[*axis] = 0;
    for (int i = 0; i < node.input_size(); ++i) {
      Result<const Constant*> part = constant(node, i);
      if (!part) return std::unexpected(part.error());
      Shape rest = (*part)->shape;
      if (rest.size() != shape.size() || (*part)->integer != (*first)->integer) {
        return refuse(where(node) + "inputs disagree");
      }
      shape[*axis] += rest[*axis];
      rest[*axis] = shape[*axis];
      if (rest != shape) return refuse(where(node) + "inputs disagree");
      parts.push_back(*part);
    }
    const std::optional<std::uint64_t> total = element_count(shape);
    if (!total || *total > kMaxElements) return refuse(where(node) + "tensor too large");
    std::uint64_t outer = 1;
    for (std::size_t i = 0; i < *axis; ++i) outer *= shape[i];
    Constant result{shape, (*first)->integer, {}, {}};
    for (std::uint64_t o = 0; o < outer; ++o) {
      for (const Constant* part : parts) {
        const std::uint64_t chunk = part->size() / outer;
        if (part->integer) {
          result.ints.insert(result.ints.end(), part->ints.begin() + static_cast<std::ptrdiff_t>(o * chunk),
                             part->ints.begin() + static_cast<std::ptrdiff_t>((o + 1) * chunk));
        } else {
          result.floats.insert(result.floats.end(), part->floats.begin() + static_cast<std::ptrdiff_t>(o * chunk),
                               part->floats.begin() + static_cast<std::ptrdiff_t>((o + 1) * chunk));
        }
      }
    }
    return set(node, Value{shape, std::move(result)});
  }

  Result<void> cast(const onnx::NodeProto& node) {
    if (computed_input(node, 0)) return lower_cast_computed(*this, node);
    const std::int64_t to = Attributes(node).integer("to", 0);
    if (to == onnx::TensorProto::BOOL) return lower_cast_to_bool(*this, node);
    Result<const Constant*> input = constant(node, 0);
    if (!input) return std::unexpected(input.error());
    Constant result = **input;
    if (to == onnx::TensorProto::FLOAT && result.integer) {
      result.floats.assign(result.ints.begin(), result.ints.end());
      result.ints.clear();
      result.integer = false;
    } else if (to == onnx::TensorProto::INT64 && !result.integer) {
      for (const float value : result.floats) {
        if (!(std::fabs(value) < 9.2e18F)) return refuse(where(node) + "value out of range");
        result.ints.push_back(static_cast<std::int64_t>(value));
      }
      result.floats.clear();
      result.integer = true;
    } else if (to != onnx::TensorProto::FLOAT && to != onnx::TensorProto::INT64) {
      return refuse(where(node) + "non-float tensor (cast to element type " + type_name(to) + ")");
    }
    const Shape shape = result.shape;
    return set(node, Value{shape, std::move(result)});
  }

  // ONNX slice bounds of one axis: first index, step and count.
  using Range = SliceRange;
  // `dimension` is at most INT64_MAX and `step` is not 0. Every difference below lies
  // within [0, dimension], so nothing overflows whatever the bounds and the step.
  static Range slice_range(std::int64_t start, std::int64_t end, std::int64_t step, std::uint64_t dimension) {
    const auto size = static_cast<std::int64_t>(dimension);
    if (start < 0) start = start < -size ? (step > 0 ? 0 : -1) : start + size;
    if (end < 0) end = end < -size ? -1 : end + size;
    if (step > 0) {
      start = std::clamp<std::int64_t>(start, 0, size);
      end = std::clamp<std::int64_t>(end, 0, size);
      const std::uint64_t count = end > start ? static_cast<std::uint64_t>(end - start - 1) / static_cast<std::uint64_t>(step) + 1 : 0;
      return {start, step, count};
    }
    start = std::clamp<std::int64_t>(start, -1, size - 1);
    end = std::clamp<std::int64_t>(end, -1, size - 1);
    const std::uint64_t magnitude = std::uint64_t{0} - static_cast<std::uint64_t>(step);
    const std::uint64_t count = start > end ? static_cast<std::uint64_t>(start - end - 1) / magnitude + 1 : 0;
    return {start, step, count};
  }

  Result<void> slice(const onnx::NodeProto& node) {
    Result<Value*> input = operand(node, 0);
    if (!input) return std::unexpected(input.error());
    const Shape& shape = (*input)->shape;
    std::vector<std::int64_t> starts, ends, axes, steps;
    if (opset_ < 10) {
      const Attributes attributes(node);
      starts = attributes.integers("starts").value_or(std::vector<std::int64_t>{});
      ends = attributes.integers("ends").value_or(std::vector<std::int64_t>{});
      axes = attributes.integers("axes").value_or(std::vector<std::int64_t>{});
    } else {
      Result<std::vector<std::int64_t>> s = integers(node, 1);
      Result<std::vector<std::int64_t>> e = integers(node, 2);
      if (!s) return std::unexpected(s.error());
      if (!e) return std::unexpected(e.error());
      starts = *s;
      ends = *e;
      if (node.input_size() > 3 && !node.input(3).empty()) {
        Result<std::vector<std::int64_t>> a = integers(node, 3);
        if (!a) return std::unexpected(a.error());
        axes = *a;
      }
      if (node.input_size() > 4 && !node.input(4).empty()) {
        Result<std::vector<std::int64_t>> t = integers(node, 4);
        if (!t) return std::unexpected(t.error());
        steps = *t;
      }
    }
    if (axes.empty()) {
      for (std::size_t i = 0; i < starts.size(); ++i) axes.push_back(static_cast<std::int64_t>(i));
    }
    if (steps.empty()) steps.assign(starts.size(), 1);
    if (ends.size() != starts.size() || axes.size() != starts.size() || steps.size() != starts.size()) {
      return refuse(where(node) + "inconsistent slice bounds");
    }
    std::vector<Range> ranges(shape.size());
    for (std::size_t i = 0; i < shape.size(); ++i) ranges[i] = {0, 1, shape[i]};
    std::vector<bool> seen(shape.size(), false);
    for (std::size_t i = 0; i < starts.size(); ++i) {
      const std::optional<std::size_t> axis = axis_of(axes[i], shape.size());
      if (!axis || seen[*axis] || steps[i] == 0) return refuse(where(node) + "invalid slice axes or steps");
      if (shape[*axis] > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return refuse(where(node) + "tensor too large");
      }
      seen[*axis] = true;
      ranges[*axis] = slice_range(starts[i], ends[i], steps[i], shape[*axis]);
    }
    Shape result_shape;
    for (const Range& range : ranges) result_shape.push_back(range.count);

    // A constant may be sliced to nothing (as torch's flatten does to a shape); no count
    // is above the source's, so the positions stay within its size.
    if (const auto* source = std::get_if<Constant>(&(*input)->form); source != nullptr && source->lazy) {
      // A view of the floats: no element is read.
      std::vector<std::int64_t> starts_by_axis;
      std::vector<std::int64_t> steps_by_axis;
      for (const Range& range : ranges) {
        starts_by_axis.push_back(range.start);
        steps_by_axis.push_back(range.step);
      }
      Constant result{result_shape, false, {}, {}};
      result.lazy = source->lazy->sliced(shape, starts_by_axis, steps_by_axis, result_shape);
      return set(node, Value{result_shape, std::move(result)});
    }
    if (const auto* source = std::get_if<Constant>(&(*input)->form)) {
      std::vector<std::uint64_t> stride(shape.size(), 1);
      for (std::size_t i = shape.size(); i > 1; --i) stride[i - 2] = stride[i - 1] * shape[i - 1];
      std::vector<std::uint64_t> positions = {0};
      for (std::size_t axis = 0; axis < shape.size(); ++axis) {
        std::vector<std::uint64_t> next;
        for (const std::uint64_t base : positions) {
          for (std::uint64_t k = 0; k < ranges[axis].count; ++k) {
            const std::int64_t index = ranges[axis].start + static_cast<std::int64_t>(k) * ranges[axis].step;
            next.push_back(base + static_cast<std::uint64_t>(index) * stride[axis]);
          }
        }
        positions = std::move(next);
      }
      Constant result{result_shape, source->integer, {}, {}};
      if (source->integer) result.ints = gather_positions(source->ints, positions);
      else result.floats = gather_positions(source->floats, positions);
      return set(node, Value{result_shape, std::move(result)});
    }
    if (std::find(result_shape.begin(), result_shape.end(), 0) != result_shape.end()) {
      return refuse(where(node) + "empty slice");
    }
    return slice_columns(node, **input, ranges, result_shape);
  }

  // The slice of a pending product along its last axis (the query, key or value part of
  // a packed projection): the same product with a slice of its weight's columns and of
  // its bias.
  Result<void> slice_columns(const onnx::NodeProto& node, const Value& input, const std::vector<Range>& ranges,
                             const Shape& result_shape) {
    const auto* block = std::get_if<Block>(&input.form);
    const Linear* linear = block != nullptr ? pending(*block) : nullptr;
    // The slice of a packed projection (rewrites/packed_projection_slice).
    const std::optional<ColumnBlock> columns =
        linear != nullptr ? packed_projection_slice(input.shape, linear->columns, ranges) : std::nullopt;
    if (!columns) return lower_slice_computed(*this, node, ranges, result_shape);
    return set(node, Value{result_shape, Block{std::make_shared<Linear>(column_block(*linear, columns->start, columns->width, node.name()))}});
  }

  static Linear column_block(const Linear& linear, std::uint64_t start, std::uint64_t width, const std::string& name) {
    Linear result{linear.input, linear.rows, linear.inner, width, {}, {}, name, {}};
    const std::array<std::int64_t, 2> first{0, static_cast<std::int64_t>(start)};
    const std::array<std::int64_t, 2> step{1, 1};
    result.weight = linear.weight.sliced({linear.inner, linear.columns}, first, step, {linear.inner, width});
    if (!linear.bias.empty()) {
      result.bias.assign(linear.bias.begin() + static_cast<std::ptrdiff_t>(start),
                         linear.bias.begin() + static_cast<std::ptrdiff_t>(start + width));
    }
    return result;
  }

  // ---- reshapes and transposes ------------------------------------------------------------

  Result<void> reshape(const onnx::NodeProto& node) {
    Result<Value*> input = operand(node, 0);
    if (!input) return std::unexpected(input.error());
    const Shape& from = (*input)->shape;
    const std::string& op = node.op_type();
    Shape to;
    if (op == "Reshape") {
      Result<std::vector<std::int64_t>> target = integers(node, 1);
      if (!target) return std::unexpected(target.error());
      const bool allow_zero = Attributes(node).integer("allowzero", 0) != 0;
      std::optional<std::size_t> inferred;
      for (std::size_t i = 0; i < target->size(); ++i) {
        const std::int64_t dimension = (*target)[i];
        if (dimension == -1 && !inferred) {
          inferred = i;
          to.push_back(1);
        } else if (dimension == 0 && !allow_zero && i < from.size()) {
          to.push_back(from[i]);
        } else if (dimension > 0) {
          to.push_back(static_cast<std::uint64_t>(dimension));
        } else {
          return refuse(where(node) + "invalid reshape target");
        }
      }
      const std::optional<std::uint64_t> known = element_count(to);
      const std::optional<std::uint64_t> total = element_count(from);
      if (!known || !total || *known == 0) return refuse(where(node) + "invalid reshape target");
      if (inferred) to[*inferred] = *total / *known;
    } else if (op == "Flatten") {
      // The axis is in [-rank, rank]; a negative one counts back from the rank.
      const auto rank = static_cast<std::int64_t>(from.size());
      std::int64_t axis = Attributes(node).integer("axis", 1);
      if (axis < -rank || axis > rank) return refuse(where(node) + "axis out of range");
      if (axis < 0) axis += rank;
      const auto split = from.begin() + static_cast<std::ptrdiff_t>(axis);
      const std::optional<std::uint64_t> outer = element_count(Shape(from.begin(), split));
      const std::optional<std::uint64_t> inner = element_count(Shape(split, from.end()));
      if (!outer || !inner) return refuse(where(node) + "tensor too large");
      to = {*outer, *inner};
    } else {
      std::vector<std::int64_t> axes;
      if (opset_ >= 13 && node.input_size() > 1 && !node.input(1).empty()) {
        Result<std::vector<std::int64_t>> given = integers(node, 1);
        if (!given) return std::unexpected(given.error());
        axes = *given;
      } else {
        axes = Attributes(node).integers("axes").value_or(std::vector<std::int64_t>{});
      }
      if (op == "Squeeze") {
        std::vector<bool> drop(from.size(), axes.empty());
        for (const std::int64_t axis : axes) {
          const std::optional<std::size_t> position = axis_of(axis, from.size());
          if (!position || from[*position] != 1) return refuse(where(node) + "cannot squeeze axis " + std::to_string(axis));
          drop[*position] = true;
        }
        for (std::size_t i = 0; i < from.size(); ++i) {
          if (!drop[i] || from[i] != 1) to.push_back(from[i]);
        }
      } else {
        const std::size_t rank = from.size() + axes.size();
        std::vector<bool> added(rank, false);
        for (const std::int64_t axis : axes) {
          const std::optional<std::size_t> position = axis_of(axis, rank);
          if (!position || added[*position]) return refuse(where(node) + "invalid unsqueeze axes");
          added[*position] = true;
        }
        std::size_t next = 0;
        for (std::size_t i = 0; i < rank; ++i) to.push_back(added[i] ? 1 : from[next++]);
      }
    }
    return relabel(node, **input, to);
  }

  // The same values under another model shape with the same element count: no graph
  // operation at all, since every form keeps row-major element order.
  Result<void> relabel(const onnx::NodeProto& node, const Value& input, const Shape& to) {
    if (element_count(to) != element_count(input.shape)) {
      return refuse(where(node) + "reshape " + shape_text(input.shape) + " to " + shape_text(to) +
                    " changes the element count");
    }
    Value result = input;
    result.shape = to;
    if (auto* constant = std::get_if<Constant>(&result.form)) constant->shape = to;
    if (std::holds_alternative<Heads>(result.form) && without_units(to) != without_units(input.shape)) {
      return refuse(where(node) + "unsupported reshape of attention heads");
    }
    if (const auto* columns = std::get_if<HeadColumns>(&result.form)) {
      // Rows of the side-by-side heads: [rows, H x W] or [rows, H, W], unit dimensions
      // aside.
      const Shape kept = without_units(to);
      const bool whole_rows = to.size() >= 2 && element_count(Shape(to.begin(), to.end() - 1)) == columns->rows;
      const bool split_rows = to.size() >= 3 && element_count(Shape(to.begin(), to.end() - 2)) == columns->rows;
      if (!whole_rows && !split_rows && (kept.empty() || kept.front() != columns->rows)) {
        return refuse(where(node) + "unsupported reshape of attention heads");
      }
    }
    return set(node, std::move(result));
  }

  Result<void> transpose(const onnx::NodeProto& node) {
    Result<Value*> found = operand(node, 0);
    if (!found) return std::unexpected(found.error());
    const Value& input = **found;
    const std::size_t rank = input.shape.size();
    Shape permutation(rank);
    if (const std::optional<std::vector<std::int64_t>> perm = Attributes(node).integers("perm")) {
      if (perm->size() != rank) return refuse(where(node) + "invalid permutation");
      std::vector<bool> seen(rank, false);
      for (std::size_t i = 0; i < rank; ++i) {
        const std::int64_t axis = (*perm)[i];
        if (axis < 0 || static_cast<std::size_t>(axis) >= rank || seen[static_cast<std::size_t>(axis)]) {
          return refuse(where(node) + "invalid permutation");
        }
        seen[static_cast<std::size_t>(axis)] = true;
        permutation[i] = static_cast<std::uint64_t>(axis);
      }
    } else {
      for (std::size_t i = 0; i < rank; ++i) permutation[i] = rank - 1 - i;
    }
    Shape shape(rank);
    for (std::size_t i = 0; i < rank; ++i) shape[i] = input.shape[permutation[i]];

    if (const auto* constant = std::get_if<Constant>(&input.form); constant != nullptr && constant->lazy) {
      Constant result{shape, false, {}, {}};
      result.lazy = constant->lazy->permuted(input.shape, permutation);
      return set(node, Value{shape, std::move(result)});
    }
    if (const auto* constant = std::get_if<Constant>(&input.form)) {
      const std::vector<std::uint64_t> positions = source_positions(input.shape, shape, &permutation);
      Constant result{shape, constant->integer, {}, {}};
      if (constant->integer) result.ints = gather_positions(constant->ints, positions);
      else result.floats = gather_positions(constant->floats, positions);
      return set(node, Value{shape, std::move(result)});
    }
    // The permutation of the dimensions that are not 1, renumbered.
    std::vector<std::uint64_t> kept;  // positions in the input of the non-unit dimensions
    for (std::size_t i = 0; i < rank; ++i) {
      if (input.shape[i] != 1) kept.push_back(i);
    }
    Shape moved;
    for (const std::uint64_t axis : permutation) {
      if (input.shape[axis] != 1) {
        moved.push_back(static_cast<std::uint64_t>(std::find(kept.begin(), kept.end(), axis) - kept.begin()));
      }
    }
    // Heads are told by the rank-3 shape, not by the dimensions above 1: with one
    // position ([1, H, W]) or heads of width 1 ([S, H, 1]) a split into heads moves only
    // unit dimensions, yet every later product reads the value head by head.
    if (const std::optional<std::pair<Shape, Shape>> three = rank3(input.shape, permutation)) {
      const auto& [dims, perm] = *three;
      // A split into heads or a merge of heads (rewrites/head_transpose).
      const auto* block = std::get_if<Block>(&input.form);
      const auto* heads = std::get_if<Heads>(&input.form);
      if (head_transpose(dims, perm, block != nullptr && pending(*block) != nullptr,
                         heads != nullptr ? heads->pieces.size() : 0)) {
        return split_heads(node, input, perm, shape, dims);
      }
    }
    Shape identity(moved.size());
    std::iota(identity.begin(), identity.end(), 0);
    if (moved == identity) return relabel(node, input, shape);
    return split_heads(node, input, moved, shape, without_units(input.shape));
  }

  // The shape as rank 3 (leading unit dimensions dropped while the rank is above 3) and
  // the permutation on it, when the permutation keeps the dropped dimensions in place.
  static std::optional<std::pair<Shape, Shape>> rank3(const Shape& shape, const Shape& permutation) {
    if (shape.size() < 3) return std::nullopt;
    const std::size_t dropped = shape.size() - 3;
    for (std::size_t i = 0; i < dropped; ++i) {
      if (shape[i] != 1 || permutation[i] != i) return std::nullopt;
    }
    Shape dims(shape.begin() + static_cast<std::ptrdiff_t>(dropped), shape.end());
    Shape perm;
    for (std::size_t i = dropped; i < shape.size(); ++i) perm.push_back(permutation[i] - dropped);
    return std::pair{std::move(dims), std::move(perm)};
  }

  // A transpose that really moves data. On a matrix [A, B]: a graph transpose. On a
  // matrix read as [A, H, B]: attention heads, one column block of B per head, read as
  // [H, A, B] (perm 1 0 2) or transposed as [H, B, A] (perm 1 2 0). On heads [H, A, B]:
  // perm 1 0 2 puts them side by side as the column blocks of [A, H x B], and perm
  // 0 2 1 reads every head transposed.
  Result<void> split_heads(const onnx::NodeProto& node, const Value& input, const Shape& moved, const Shape& shape,
                           const Shape& dims) {
    if (std::holds_alternative<Block>(input.form) && dims.size() == 2) {
      Result<TensorId> tensor = shaped(node.input(0), dims, node);
      if (!tensor) return std::unexpected(tensor.error());
      Result<TensorId> flipped = result_.graph.transpose(fresh(node.name()), *tensor, {1, 0});
      if (!flipped) return std::unexpected(flipped.error());
      return set(node, Value{shape, Block{*flipped}});
    }
    if (const auto* block = std::get_if<Block>(&input.form); block != nullptr && dims.size() == 3 &&
                                                             (moved == Shape{1, 0, 2} || moved == Shape{1, 2, 0})) {
      const std::uint64_t heads = dims[1];
      const std::uint64_t width = dims[2];
      Heads result;
      for (std::uint64_t h = 0; h < heads; ++h) {
        const std::string name = node.name() + ".head" + std::to_string(h);
        const Linear* linear = pending(*block);
        if (linear == nullptr || linear->columns != heads * width) {
          return refuse(where(node) + "unsupported split of a computed tensor into heads");
        }
        result.pieces.emplace_back().block = std::make_shared<Linear>(column_block(*linear, h * width, width, name));
        result.pieces.back().transposed = moved == Shape{1, 2, 0};
      }
      return set(node, Value{shape, std::move(result)});
    }
    if (const auto* heads = std::get_if<Heads>(&input.form); heads != nullptr && dims.size() == 3 &&
                                                             dims[0] == heads->pieces.size()) {
      if (moved == Shape{0, 2, 1}) {
        Heads result = *heads;
        for (Piece& piece : result.pieces) piece.transposed = !piece.transposed;
        return set(node, Value{shape, std::move(result)});
      }
      if (moved == Shape{1, 0, 2}) {
        return set(node, Value{shape, HeadColumns{heads->pieces, dims[1]}});
      }
    }
    return refuse(where(node) + "unsupported transpose " + shape_text(input.shape) + " to " + shape_text(shape));
  }

  // ---- products -----------------------------------------------------------------------

  // Heads of a value read as [H, A, B]: its pieces, or the whole value as one head.
  Result<std::vector<Piece>> heads_of(const onnx::NodeProto& node, int index) {
    const std::string& name = node.input(index);
    Value& input = values_.at(name);
    if (auto* heads = std::get_if<Heads>(&input.form)) return heads->pieces;
    const Shape dims = without_units(input.shape);
    if (std::holds_alternative<HeadColumns>(input.form) || dims.size() > 2) {
      return refuse(where(node) + "unsupported batched product");
    }
    Result<TensorId> tensor = matrix(name, node);
    if (!tensor) return std::unexpected(tensor.error());
    std::vector<Piece> whole(1);
    whole[0].block = *tensor;
    return whole;
  }

  Result<void> matmul(const onnx::NodeProto& node) {
    Result<Value*> left = operand(node, 0);
    Result<Value*> right = operand(node, 1);
    if (!left) return std::unexpected(left.error());
    if (!right) return std::unexpected(right.error());
    if (const auto* weight_value = std::get_if<Constant>(&(*right)->form)) {
      if (std::holds_alternative<Constant>((*left)->form)) return refuse(where(node) + "product of two constants");
      Shape dims = (*right)->shape;
      while (dims.size() > 2 && dims.front() == 1) dims.erase(dims.begin());
      if (dims.size() == 1) dims.push_back(1);
      if (dims.size() != 2 || weight_value->integer) return refuse(where(node) + "unsupported weight shape " + shape_text((*right)->shape));
      Shape shape = (*left)->shape;
      if (shape.empty() || shape.back() != dims[0]) {
        return refuse(where(node) + "incompatible matmul " + shape_text(shape) + " x " + shape_text((*right)->shape));
      }
      if ((*right)->shape.size() == 1) shape.pop_back();
      else shape.back() = dims[1];
      return linear(node, 0, view_of(node.input(1)).as({dims[0], dims[1]}), dims[0], dims[1], {}, shape);
    }
    if (std::holds_alternative<Constant>((*left)->form)) return refuse(where(node) + "unsupported product of a constant and a computed tensor");
    Result<std::vector<Piece>> a = heads_of(node, 0);
    if (!a) return std::unexpected(a.error());
    Result<std::vector<Piece>> b = heads_of(node, 1);
    if (!b) return std::unexpected(b.error());
    if (a->size() != b->size()) return refuse(where(node) + "head counts differ");
    Heads result;
    for (std::size_t h = 0; h < a->size(); ++h) {
      const std::string name = a->size() == 1 ? node.name() : node.name() + ".head" + std::to_string(h);
      Result<TensorId> x = materialize((*a)[h], name + ".left");
      if (!x) return std::unexpected(x.error());
      Result<TensorId> y = materialize((*b)[h], name + ".right");
      if (!y) return std::unexpected(y.error());
      Result<TensorId> product = result_.graph.matmul(fresh(name), *x, *y);
      if (!product) return refuse(where(node) + product.error().message);
      result.pieces.emplace_back().block = *product;
    }
    const Shape& ls = (*left)->shape;
    const Shape& rs = (*right)->shape;
    if (ls.size() < 2 || rs.size() < 2) return refuse(where(node) + "unsupported product shapes");
    Shape shape = ls.size() >= rs.size() ? ls : rs;
    shape[shape.size() - 2] = ls[ls.size() - 2];
    shape.back() = rs.back();
    if (result.pieces.size() == 1) return set(node, Value{shape, Block{result.pieces[0].block}});
    return set(node, Value{shape, std::move(result)});
  }

  // input (the node's input `index`) times a constant weight, plus a bias per column: a
  // pending product, or on heads side by side a sum of per-head products.
  Result<void> linear(const onnx::NodeProto& node, int index, WeightView weight_values, std::uint64_t inner,
                      std::uint64_t columns, std::vector<float> bias, const Shape& shape) {
    Value& input = values_.at(node.input(index));
    if (auto* columns_form = std::get_if<HeadColumns>(&input.form)) {
      return per_head_projection(node, *columns_form, weight_values, inner, columns, bias, shape);
    }
    Result<TensorId> tensor = matrix(node.input(index), node);
    if (!tensor) return std::unexpected(tensor.error());
    const std::uint64_t rows = result_.graph.tensors[tensor->value].shape[0];
    return set(node, Value{shape, Block{std::make_shared<Linear>(
                                      Linear{*tensor, rows, inner, columns, std::move(weight_values), std::move(bias), node.name(), {}})}});
  }

  // The attention output projection: the heads' side-by-side matrix times the weight is
  // the sum over heads of each head times its band of weight rows.
  Result<void> per_head_projection(const onnx::NodeProto& node, HeadColumns heads, const WeightView& weight_values,
                                   std::uint64_t inner, std::uint64_t columns, const std::vector<float>& bias,
                                   const Shape& shape) {
    const std::uint64_t count = heads.pieces.size();
    if (count == 0 || inner % count != 0) return refuse(where(node) + "head widths do not divide the weight");
    const std::uint64_t width = inner / count;
    std::optional<TensorId> sum;
    for (std::uint64_t h = 0; h < count; ++h) {
      const std::string name = node.name() + ".head" + std::to_string(h);
      Result<TensorId> piece = materialize(heads.pieces[h], name + ".transpose");
      if (!piece) return std::unexpected(piece.error());
      if (result_.graph.tensors[piece->value].shape != Shape{heads.rows, width}) {
        return refuse(where(node) + "head shapes disagree with the weight");
      }
      // The head's band of weight rows, a view of the weight.
      const std::array<std::int64_t, 2> first{static_cast<std::int64_t>(h * width), 0};
      const std::array<std::int64_t, 2> step{1, 1};
      Result<TensorId> band_tensor = weight(name + ".weight", {width, columns},
                                            weight_values.sliced({inner, columns}, first, step, {width, columns}));
      if (!band_tensor) return std::unexpected(band_tensor.error());
      Result<TensorId> product = result_.graph.matmul(fresh(name), *piece, *band_tensor);
      if (!product) return refuse(where(node) + product.error().message);
      if (sum) {
        product = result_.graph.add(fresh(node.name() + ".sum" + std::to_string(h)), *sum, *product);
        if (!product) return refuse(where(node) + product.error().message);
      }
      sum = *product;
    }
    if (!bias.empty()) {
      Result<TensorId> bias_tensor = repeated_rows(node.name() + ".bias", heads.rows, bias);
      if (!bias_tensor) return std::unexpected(bias_tensor.error());
      Result<TensorId> added = result_.graph.add(fresh(node.name()), *sum, *bias_tensor);
      if (!added) return refuse(where(node) + added.error().message);
      sum = *added;
    }
    return set(node, Value{shape, Block{*sum}});
  }

  // alpha A' B' + beta C with A' = A or its transpose, likewise B'; B and C constant.
  Result<void> gemm(const onnx::NodeProto& node) {
    const Attributes attributes(node);
    const float alpha = attributes.real("alpha", 1.0F);
    const float beta = attributes.real("beta", 1.0F);
    Result<const Value*> left = value(node, 0);
    if (!left) return std::unexpected(left.error());
    Result<Value*> right_value = operand(node, 1);
    if (!right_value) return std::unexpected(right_value.error());
    const auto* right = std::get_if<Constant>(&(*right_value)->form);
    if (right == nullptr) return refuse(where(node) + "input " + node.input(1) + " must be a constant");
    const Constant b = *right;  // a copy: transposing A below may change the values' forms
    if (b.integer || b.shape.size() != 2 || (*left)->shape.size() != 2) return refuse(where(node) + "unsupported gemm shapes");
    const bool transpose_b = attributes.integer("transB", 0) != 0;
    const std::uint64_t inner = transpose_b ? b.shape[1] : b.shape[0];
    const std::uint64_t columns = transpose_b ? b.shape[0] : b.shape[1];
    // B (or its transpose), times alpha unless that is 1: a view, nothing read.
    const WeightView b_values = b.lazy ? *b.lazy : WeightView::of(b.floats);
    WeightView weight_values =
        transpose_b ? b_values.permuted(b.shape, {1, 0}) : b_values.as({inner, columns});
    if (alpha != 1.0F) weight_values = weight_values.scaled(alpha);
    std::string input = node.input(0);
    if (attributes.integer("transA", 0) != 0) {
      // A transposed in the graph first, as a value of its own.
      const Shape& a = (*left)->shape;
      Result<TensorId> tensor = shaped(node.input(0), a, node);
      if (!tensor) return std::unexpected(tensor.error());
      Result<TensorId> flipped = result_.graph.transpose(fresh(node.name() + ".transpose_a"), *tensor, {1, 0});
      if (!flipped) return std::unexpected(flipped.error());
      input = node.name() + ".transpose_a";
      values_[input] = Value{{a[1], a[0]}, Block{*flipped}};
    }
    const Shape& a = values_.at(input).shape;
    if (a[1] != inner) return refuse(where(node) + "incompatible gemm " + shape_text(a) + " x " + shape_text(b.shape));
    const Shape shape{a[0], columns};
    std::vector<float> bias;
    std::optional<Constant> full_bias;
    if (node.input_size() > 2 && !node.input(2).empty()) {
      Result<const Constant*> c = constant(node, 2);
      if (!c) return std::unexpected(c.error());
      if ((*c)->integer || broadcast_shape((*c)->shape, shape) != shape) return refuse(where(node) + "bias does not broadcast");
      const Shape per_column = without_units((*c)->shape);
      std::vector<float> scaled = (*c)->floats;
      if (beta != 1.0F) for (float& element : scaled) element = beta * element;
      if (per_column.empty() || (per_column == Shape{columns} && (*c)->shape.back() == columns)) {
        bias = broadcast_to(scaled, (*c)->shape, Shape{columns});
      } else {
        full_bias = Constant{(*c)->shape, false, std::move(scaled), {}};
      }
    }
    // `linear` reads its input by the node's input index: point index 0 at `input`.
    onnx::NodeProto adjusted = node;
    adjusted.set_input(0, input);
    if (Result<void> done = linear(adjusted, 0, std::move(weight_values), inner, columns, std::move(bias), shape); !done) {
      return done;
    }
    if (!full_bias) return {};
    Result<TensorId> product = dense(node.output(0), "node " + node.name());
    if (!product) return std::unexpected(product.error());
    Result<TensorId> bias_tensor =
        weight(node.name() + ".bias", shape, WeightView::of(full_bias->floats).broadcast(full_bias->shape, shape));
    if (!bias_tensor) return std::unexpected(bias_tensor.error());
    Result<TensorId> sum = result_.graph.add(fresh(node.name() + ".add"), *product, *bias_tensor);
    if (!sum) return std::unexpected(sum.error());
    return set(node, Value{shape, Block{*sum}});
  }

  template <class T>
  static std::vector<T> broadcast_to(const std::vector<T>& values, const Shape& from, const Shape& to) {
    return gather_positions(values, source_positions(from, to));
  }

  // ---- element-wise -----------------------------------------------------------------------

  Result<void> elementwise(const onnx::NodeProto& node) {
    Result<const Value*> left = value(node, 0);
    Result<const Value*> right = value(node, 1);
    if (!left) return std::unexpected(left.error());
    if (!right) return std::unexpected(right.error());
    const std::optional<Shape> shape = broadcast_shape((*left)->shape, (*right)->shape);
    if (!shape) {
      return refuse(where(node) + "shapes " + shape_text((*left)->shape) + " and " + shape_text((*right)->shape) +
                    " do not broadcast");
    }
    const std::string& op = node.op_type();
    const auto* a = std::get_if<Constant>(&(*left)->form);
    const auto* b = std::get_if<Constant>(&(*right)->form);
    if (a != nullptr && b != nullptr) return fold(node, *a, *b, *shape);
    if (a != nullptr || b != nullptr) return broadcast_constant(node, b != nullptr, *shape);
    // Two computed operands: equal element counts, no broadcasting.
    if (element_count((*left)->shape) != element_count(*shape) || element_count((*right)->shape) != element_count(*shape)) {
      return refuse(where(node) + "unsupported broadcast of a computed tensor");
    }
    if (op == "Div") return refuse(where(node) + "unsupported division by a computed tensor");
    Result<TensorId> x = dense(node.input(0), "node " + node.name());
    if (!x) return std::unexpected(x.error());
    const Shape graph_shape = result_.graph.tensors[x->value].shape;
    Result<TensorId> y = shaped(node.input(1), graph_shape, node);
    if (!y) return std::unexpected(y.error());
    if (op == "Sub") {
      // x - y as x + y * -1: negation by a product with -1 is exact.
      Result<TensorId> minus = weight(node.name() + ".minus_one", graph_shape, WeightView::of({-1.0F}).broadcast({1}, graph_shape));
      if (!minus) return std::unexpected(minus.error());
      y = result_.graph.mul(fresh(node.name() + ".negate"), *y, *minus);
      if (!y) return std::unexpected(y.error());
    }
    Result<TensorId> result = op == "Mul" ? result_.graph.mul(fresh(node.name()), *x, *y) : result_.graph.add(fresh(node.name()), *x, *y);
    if (!result) return refuse(where(node) + result.error().message);
    return set(node, Value{*shape, Block{*result}});
  }

  Result<void> fold(const onnx::NodeProto& node, const Constant& a, const Constant& b, const Shape& shape) {
    const std::optional<std::uint64_t> count = element_count(shape);
    if (!count || *count > kMaxElements) return refuse(where(node) + "tensor too large");
    const std::string& op = node.op_type();
    Constant result{shape, a.integer && b.integer, {}, {}};
    if (result.integer) {
      const std::vector<std::int64_t> x = broadcast_to(a.ints, a.shape, shape);
      const std::vector<std::int64_t> y = broadcast_to(b.ints, b.shape, shape);
      for (std::size_t i = 0; i < x.size(); ++i) {
        std::int64_t out = 0;
        bool overflow = false;
        if (op == "Add") overflow = __builtin_add_overflow(x[i], y[i], &out);
        if (op == "Sub") overflow = __builtin_sub_overflow(x[i], y[i], &out);
        if (op == "Mul") overflow = __builtin_mul_overflow(x[i], y[i], &out);
        if (op == "Div") {
          if (y[i] == 0 || (y[i] == -1 && x[i] == std::numeric_limits<std::int64_t>::min())) overflow = true;
          else out = x[i] / y[i];
        }
        if (overflow) return refuse(where(node) + "integer overflow or division by zero");
        result.ints.push_back(out);
      }
    } else {
      if (a.integer || b.integer) return refuse(where(node) + "non-float tensor mixed with floats");
      const std::vector<float> x = broadcast_to(a.floats, a.shape, shape);
      const std::vector<float> y = broadcast_to(b.floats, b.shape, shape);
      for (std::size_t i = 0; i < x.size(); ++i) {
        result.floats.push_back(op == "Add" ? x[i] + y[i] : op == "Sub" ? x[i] - y[i] : op == "Mul" ? x[i] * y[i] : x[i] / y[i]);
      }
    }
    return set(node, Value{shape, std::move(result)});
  }

  // A computed value and a constant that broadcasts to it: the constant joins a pending
  // product as its bias when it holds one value per column; otherwise it becomes a
  // weight of the value's full shape (Div as a product with the reciprocal, Sub as a sum
  // with the negation), per head when the value is split into heads.
  Result<void> broadcast_constant(const onnx::NodeProto& node, bool constant_right, const Shape& shape) {
    const std::string& op = node.op_type();
    const std::string& computed_name = node.input(constant_right ? 0 : 1);
    const Value& computed = values_.at(computed_name);
    const Constant c = std::get<Constant>(values_.at(node.input(constant_right ? 1 : 0)).form);
    if (c.integer) return refuse(where(node) + "non-float tensor " + node.input(constant_right ? 1 : 0));
    if (element_count(computed.shape) != element_count(shape)) {
      return refuse(where(node) + "unsupported broadcast of a computed tensor");
    }
    if (!constant_right && op == "Div") return refuse(where(node) + "unsupported Div with a constant first operand");
    if (!constant_right && op == "Sub") {
      // c - x as c + x * -1: the negation is exact, so the sum is the difference.
      Result<TensorId> tensor = dense(computed_name, "node " + node.name());
      if (!tensor) return std::unexpected(tensor.error());
      const Shape graph_shape = result_.graph.tensors[tensor->value].shape;
      Result<TensorId> minus = weight(node.name() + ".minus_one", graph_shape, WeightView::of({-1.0F}).broadcast({1}, graph_shape));
      if (!minus) return std::unexpected(minus.error());
      Result<TensorId> constant_tensor =
          weight(node.name() + ".constant", graph_shape, WeightView::of(c.floats).broadcast(c.shape, shape));
      if (!constant_tensor) return std::unexpected(constant_tensor.error());
      Result<TensorId> negated = result_.graph.mul(fresh(node.name() + ".negate"), *tensor, *minus);
      if (!negated) return refuse(where(node) + negated.error().message);
      Result<TensorId> out = result_.graph.add(fresh(node.name()), *constant_tensor, *negated);
      if (!out) return refuse(where(node) + out.error().message);
      return set(node, Value{shape, Block{*out}});
    }
    const bool is_sum = op == "Add" || op == "Sub";
    Constant operand = c;  // the constant as a summand or a factor
    if (op == "Sub") {
      for (float& element : operand.floats) element = -element;
    }
    if (op == "Div") {
      // Division by a constant as the product with its reciprocals (rewrites/div_by_constant):
      // the same numbers where they are exact. The graph has no division, so any other
      // divisor takes the rounded reciprocal, as the README says.
      if (std::optional<std::vector<float>> exact = exact_reciprocals(c.floats)) {
        operand.floats = std::move(*exact);
      } else {
        for (float& element : operand.floats) element = 1.0F / element;
      }
    }
    const std::vector<float>& values = operand.floats;

    // A bias for a pending product (rewrites/bias_into_product).
    if (const auto* block = std::get_if<Block>(&computed.form); block != nullptr && is_sum) {
      if (const Linear* product = pending(*block)) {
        if (std::optional<std::vector<float>> bias =
                bias_for_product(operand, product->columns, !product->bias.empty(), shape)) {
          auto biased = std::make_shared<Linear>(*product);
          biased->bias = std::move(*bias);
          biased->name = node.name();
          return set(node, Value{shape, Block{std::move(biased)}});
        }
      }
    }

    // One operation per head with a scalar constant.
    if (const auto* heads = std::get_if<Heads>(&computed.form)) {
      if (values.size() != 1) return mask_heads(node, *heads, operand, is_sum, shape);
      Heads result = *heads;
      for (std::size_t h = 0; h < result.pieces.size(); ++h) {
        const std::string name = node.name() + ".head" + std::to_string(h);
        Result<TensorId> piece = materialize(result.pieces[h].block);
        if (!piece) return std::unexpected(piece.error());
        const Shape piece_shape = result_.graph.tensors[piece->value].shape;
        Result<TensorId> constant_tensor =
            weight(name + ".constant", piece_shape, WeightView::of({values[0]}).broadcast({1}, piece_shape));
        if (!constant_tensor) return std::unexpected(constant_tensor.error());
        Result<TensorId> out = is_sum ? result_.graph.add(fresh(name), *piece, *constant_tensor)
                                      : result_.graph.mul(fresh(name), *piece, *constant_tensor);
        if (!out) return std::unexpected(out.error());
        result.pieces[h].block = *out;  // element-wise, so a pending transpose stays pending
      }
      return set(node, Value{shape, std::move(result)});
    }

    Result<TensorId> tensor = dense(computed_name, "node " + node.name());
    if (!tensor) return std::unexpected(tensor.error());
    const Shape graph_shape = result_.graph.tensors[tensor->value].shape;
    Result<TensorId> constant_tensor =
        weight(node.name() + ".constant", graph_shape, WeightView::of(values).broadcast(c.shape, shape));
    if (!constant_tensor) return std::unexpected(constant_tensor.error());
    const TensorId left = constant_right ? *tensor : *constant_tensor;
    const TensorId right = constant_right ? *constant_tensor : *tensor;
    Result<TensorId> out = is_sum ? result_.graph.add(fresh(node.name()), left, right) : result_.graph.mul(fresh(node.name()), left, right);
    if (!out) return refuse(where(node) + out.error().message);
    return set(node, Value{shape, Block{*out}});
  }

  // A constant over every head (a causal mask, rewrites/head_mask): one weight of a head's
  // shape, added to (or multiplying) each head read as it is.
  Result<void> mask_heads(const onnx::NodeProto& node, const Heads& heads, const Constant& operand, bool is_sum,
                          const Shape& shape) {
    const std::optional<std::vector<float>> mask = mask_over_heads(operand, shape);
    if (!mask || shape[shape.size() - 3] != heads.pieces.size()) {
      return refuse(where(node) + "unsupported broadcast over attention heads");
    }
    Result<TensorId> mask_tensor = weight(node.name() + ".mask", {shape[shape.size() - 2], shape.back()}, *mask);
    if (!mask_tensor) return std::unexpected(mask_tensor.error());
    Heads result = heads;
    for (std::size_t h = 0; h < result.pieces.size(); ++h) {
      const std::string name = node.name() + ".head" + std::to_string(h);
      Result<TensorId> piece = materialize(result.pieces[h], name + ".transpose");
      if (!piece) return std::unexpected(piece.error());
      Result<TensorId> out = is_sum ? result_.graph.add(fresh(name), *piece, *mask_tensor)
                                    : result_.graph.mul(fresh(name), *piece, *mask_tensor);
      if (!out) return refuse(where(node) + out.error().message);
      result.pieces[h] = Piece{*out, false};
    }
    return set(node, Value{shape, std::move(result)});
  }

  // ---- normalisations and activations --------------------------------------------------------

  Result<void> softmax(const onnx::NodeProto& node) {
    Result<const Value*> found = value(node, 0);
    if (!found) return std::unexpected(found.error());
    const Shape shape = (*found)->shape;
    const std::int64_t default_axis = opset_ >= 13 ? -1 : 1;
    const std::optional<std::size_t> axis = axis_of(Attributes(node).integer("axis", default_axis), shape.size());
    if (!axis) return refuse(where(node) + "axis out of range");
    // Before opset 13 softmax normalises over all dimensions from the axis on.
    if (opset_ < 13 && *axis + 1 != shape.size()) return refuse(where(node) + "unsupported softmax axis");
    if (const auto* heads = std::get_if<Heads>(&(*found)->form)) {
      if (*axis + 1 != shape.size()) return refuse(where(node) + "unsupported softmax axis over attention heads");
      Heads result = *heads;
      for (std::size_t h = 0; h < result.pieces.size(); ++h) {
        const std::string name = node.name() + ".head" + std::to_string(h);
        Result<TensorId> piece = materialize(result.pieces[h], name + ".transpose");
        if (!piece) return std::unexpected(piece.error());
        Result<TensorId> out = result_.graph.softmax(fresh(name), *piece, 1);
        if (!out) return std::unexpected(out.error());
        result.pieces[h] = Piece{*out, false};
      }
      return set(node, Value{shape, std::move(result)});
    }
    // Over the last axis on the matrix form; over another axis on the model's shape.
    const bool last = *axis + 1 == shape.size();
    Result<TensorId> tensor = last ? matrix(node.input(0), node) : shaped(node.input(0), shape, node);
    if (!tensor) return std::unexpected(tensor.error());
    Result<TensorId> out = result_.graph.softmax(fresh(node.name()), *tensor, last ? result_.graph.tensors[tensor->value].shape.size() - 1 : *axis);
    if (!out) return std::unexpected(out.error());
    return set(node, Value{shape, Block{*out}});
  }

  // layer_norm over the last axis, then the gain and bias as a product and a sum with
  // weights of full shape.
  Result<void> normalise(const onnx::NodeProto& node, const std::string& input, const std::string& name,
                         std::int64_t axis, float epsilon, const Constant* gain, const Constant* bias) {
    const Shape shape = values_.at(input).shape;
    if (axis_of(axis, shape.size()) != std::optional<std::size_t>(shape.size() - 1)) {
      return refuse(where(node) + "normalisation over other than the last axis");
    }
    Result<TensorId> tensor = matrix(input, node);
    if (!tensor) return std::unexpected(tensor.error());
    Result<TensorId> out = result_.graph.layer_norm(fresh(name), *tensor, epsilon);
    if (!out) return std::unexpected(out.error());
    const Shape graph_shape = result_.graph.tensors[out->value].shape;
    const Shape last{shape.back()};
    const auto apply = [&](const Constant* c, bool sum, const std::string& suffix) -> Result<void> {
      if (c == nullptr) return {};
      if (c->integer || broadcast_shape(c->shape, last) != last) return refuse(where(node) + "gain or bias of the wrong shape");
      const std::vector<float> row = broadcast_to(c->floats, c->shape, last);
      // A gain of ones changes no value; it is left out.
      if (!sum && std::all_of(row.begin(), row.end(), [](float v) { return v == 1.0F; })) return {};
      Result<TensorId> weight_tensor = repeated_rows(name + suffix, graph_shape[0], row);
      if (!weight_tensor) return std::unexpected(weight_tensor.error());
      Result<TensorId> next = sum ? result_.graph.add(fresh(name + suffix + ".add"), *out, *weight_tensor)
                                  : result_.graph.mul(fresh(name + suffix + ".mul"), *out, *weight_tensor);
      if (!next) return std::unexpected(next.error());
      out = *next;
      return {};
    };
    if (Result<void> done = apply(gain, false, ".gain"); !done) return done;
    if (Result<void> done = apply(bias, true, ".bias"); !done) return done;
    return set(node, Value{shape, Block{*out}});
  }

  Result<void> layer_normalization(const onnx::NodeProto& node) {
    for (int i = 1; i < node.output_size(); ++i) {
      if (!node.output(i).empty() && used(node.output(i))) {
        return refuse(where(node) + "the mean and deviation outputs are not supported");
      }
    }
    Result<const Value*> input = value(node, 0);
    if (!input) return std::unexpected(input.error());
    // Copies: making the input a graph tensor may change the form of any value, and the
    // scale may be the very constant the input is.
    std::optional<Constant> gain;
    std::optional<Constant> bias;
    if (node.input_size() > 1) {
      Result<const Constant*> found = constant(node, 1);
      if (!found) return std::unexpected(found.error());
      gain = **found;
    }
    if (node.input_size() > 2 && !node.input(2).empty()) {
      Result<const Constant*> found = constant(node, 2);
      if (!found) return std::unexpected(found.error());
      bias = **found;
    }
    const Attributes attributes(node);
    return normalise(node, node.input(0), node.name(), attributes.integer("axis", -1),
                     attributes.real("epsilon", 1e-5F), gain ? &*gain : nullptr, bias ? &*bias : nullptr);
  }

  bool used(const std::string& name) const { return read_values_.contains(name); }

  // The floats of the constant `name`: moved out when the current node is its last
  // reader (the value is dropped after the node anyway), copied otherwise.
  std::vector<float> take_floats(const std::string& name) {
    Constant& constant = std::get<Constant>(values_.at(name).form);
    const auto reads = remaining_reads_.find(name);
    if (reads != remaining_reads_.end() && reads->second == 1) return std::move(constant.floats);
    return constant.floats;
  }

  Result<void> gelu(const onnx::NodeProto& node, int index, const std::string& name = "") {
    return activation(node, index, name, [](Graph& graph, const std::string& graph_name, TensorId input) {
      return graph.gelu(graph_name, input);
    });
  }

  // An element-wise operation of input `index`, made by `make` under `name` (the node's
  // name when empty), with the input's shape.
  using MakeActivation = std::function<Result<TensorId>(Graph&, const std::string&, TensorId)>;
  Result<void> activation(const onnx::NodeProto& node, int index, const std::string& name,
                          const MakeActivation& make) {
    Result<const Value*> input = value(node, index);
    if (!input) return std::unexpected(input.error());
    const Shape shape = (*input)->shape;
    Result<TensorId> tensor = dense(node.input(index), "node " + node.name());
    if (!tensor) return std::unexpected(tensor.error());
    Result<TensorId> out = make(result_.graph, fresh(name.empty() ? node.name() : name), *tensor);
    if (!out) return std::unexpected(out.error());
    return set(node, Value{shape, Block{*out}});
  }

  Result<void> fuse(const onnx::NodeProto& node, const Fused& fused) {
    if (Result<Value*> input = lookup(fused.input, where(node)); !input) return std::unexpected(input.error());
    if (fused.kind == Fused::Kind::ConvBatchNorm) {
      return apply_conv_batch_norm(*this, graph_proto_.node(fused.first), node, fused.epsilon);
    }
    if (fused.kind == Fused::Kind::LayerNorm) {
      return normalise(node, fused.input, fused.name, fused.axis, fused.epsilon, nullptr, nullptr);
    }
    if (fused.kind == Fused::Kind::RmsNorm) {
      return lower_rms_norm(*this, node, fused.input, fused.name, fused.axis, fused.epsilon);
    }
    // The activation's input, whichever operand of the last node it is.
    onnx::NodeProto adjusted = node;
    adjusted.clear_input();
    adjusted.add_input(fused.input);
    if (fused.kind == Fused::Kind::GeluErf) {
      return activation(adjusted, 0, fused.name, [](Graph& graph, const std::string& name, TensorId input) {
        return graph.gelu_erf(name, input);
      });
    }
    if (fused.kind == Fused::Kind::Silu) {
      return activation(adjusted, 0, fused.name, [](Graph& graph, const std::string& name, TensorId input) {
        return graph.silu(name, input);
      });
    }
    return gelu(adjusted, 0, fused.name);
  }

  // Node names, made unique and stable before anything else reads them: a node keeps a
  // name that no earlier node has; an unnamed node is called "{operator}#{position}" and
  // a repeated name becomes "{name}#{position}", with its position in the file's node
  // list (and ".2", ".3"... in the rare case that is taken too).
  void name_nodes() {
    std::unordered_set<std::string> seen;
    for (int i = 0; i < graph_proto_.node_size(); ++i) {
      onnx::NodeProto& node = *graph_proto_.mutable_node(i);
      if (!node.name().empty() && seen.insert(node.name()).second) continue;
      const std::string base = (node.name().empty() ? node.op_type() : node.name()) + "#" + std::to_string(i);
      std::string name = base;
      for (std::uint64_t k = 2; !seen.insert(name).second; ++k) name = base + "." + std::to_string(k);
      node.set_name(name);
    }
  }

  // Every graph tensor gets a name no other tensor has: the name asked for when it is
  // free, else that name with ".2", ".3"... (the first that is free).
  std::string fresh(const std::string& name) override {
    if (used_names_.insert(name).second) return name;
    std::uint64_t& next = next_suffix_[name];
    for (next = std::max<std::uint64_t>(next, 2);; ++next) {
      std::string candidate = name + "." + std::to_string(next);
      if (used_names_.insert(candidate).second) return candidate;
    }
  }

  onnx::ModelProto& model_;
  onnx::GraphProto& graph_proto_;
  const ImportOptions& options_;
  std::int64_t opset_ = 1;
  Graph& graph() override { return result_.graph; }
  std::int64_t opset() const override { return opset_; }
  Result<TensorId> constant_weight(const std::string& name, const Shape& shape, std::vector<float> values) override {
    return weight(name, shape, [&] { return std::move(values); });
  }
  std::uint64_t total_ = 0;
  std::map<std::string, Value> values_;
  std::map<std::string, onnx::TensorProto*> initializers_;
  ExternalData& external_;
  std::shared_ptr<const void> owner_;  // the parsed model and mappings the weights read
  std::map<std::string, const onnx::NodeProto*> constant_nodes_;  // by output, for `scalar`
  std::unordered_set<std::string> read_values_;  // every value some node or the graph reads
  std::unordered_map<std::string, std::uint64_t> remaining_reads_;  // reads still to come, by value
  std::unordered_set<std::string> used_names_;
  std::map<std::string, std::uint64_t> next_suffix_;
  ImportedModel result_;
};

// The model of a file's bytes, with its graph.
Result<void> parse(onnx::ModelProto& model, std::span<const std::uint8_t> bytes) {
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return refuse("model: file too large (2 GiB at most)");
  }
  if (!model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return refuse("model: not an ONNX model file (malformed or truncated)");
  }
  if (!model.has_graph()) return refuse("model: no graph");
  return {};
}

}  // namespace
}  // namespace detail

vok_compiler::Result<ImportedModel> import_model(std::span<const std::uint8_t> bytes, const ImportOptions& options) {
  try {
    const auto store = std::make_shared<detail::ModelStore>(options.model_folder);
    if (vok_compiler::Result<void> parsed = detail::parse(store->model, bytes); !parsed) {
      return std::unexpected(parsed.error());
    }
    return detail::Importer(store, options).run();
  } catch (const std::bad_alloc&) {
    return detail::refuse("model: out of memory");
  } catch (const std::exception& error) {
    return detail::refuse(std::string("model: ") + error.what());
  }
}

vok_compiler::Result<ImportedModel> import_model_file(const std::string& path, const ImportOptions& options) {
  // Parsed from the descriptor through a small buffer rather than from a mapping or a copy
  // of the whole file: the parse holds what it keeps, and nothing holds the file's bytes
  // beside it, so the model is in memory once.
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return detail::refuse(path + ": cannot read");
  struct stat status {};
  if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(descriptor);
    return detail::refuse(path + ": cannot read");
  }
  ImportOptions with_folder = options;
  if (with_folder.model_folder.empty()) {
    const std::size_t slash = path.rfind('/');
    with_folder.model_folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  }
  try {
    if (static_cast<std::uint64_t>(status.st_size) > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
      ::close(descriptor);
      return detail::refuse("model: file too large (2 GiB at most)");
    }
    const auto store = std::make_shared<detail::ModelStore>(with_folder.model_folder);
    const bool parsed = store->model.ParseFromFileDescriptor(descriptor);
    ::close(descriptor);
    if (!parsed) return detail::refuse("model: not an ONNX model file (malformed or truncated)");
    if (!store->model.has_graph()) return detail::refuse("model: no graph");
    return detail::Importer(store, with_folder).run();
  } catch (const std::bad_alloc&) {
    return detail::refuse("model: out of memory");
  } catch (const std::exception& error) {
    return detail::refuse(std::string("model: ") + error.what());
  }
}

namespace {

// Adds the inputs, by model input name, to `values` (the model's weights).
vok_compiler::Result<vok_compiler::TensorValues> with_inputs(vok_compiler::TensorValues values,
                                                             const ImportedModel& model,
                                                             const std::map<std::string, std::vector<float>>& inputs) {
  for (const auto& [name, value] : inputs) {
    const auto input = std::find_if(model.inputs.begin(), model.inputs.end(),
                                    [&](const ModelTensor& t) { return t.name == name; });
    if (input == model.inputs.end()) return detail::refuse("unknown model input " + name);
    values[input->tensor] = value;
  }
  for (const ModelTensor& input : model.inputs) {
    if (!inputs.contains(input.name)) return detail::refuse("missing model input " + input.name);
  }
  return values;
}

}  // namespace

vok_compiler::Result<vok_compiler::TensorValues> model_values(const ImportedModel& model,
                                                              const std::map<std::string, std::vector<float>>& inputs) {
  // The inputs are checked before any weight is decoded.
  vok_compiler::Result<vok_compiler::TensorValues> given = with_inputs({}, model, inputs);
  if (!given) return given;
  try {
    vok_compiler::Result<vok_compiler::TensorValues> values = model.weights.decode_all();
    if (!values) return values;
    values->merge(*given);
    return values;
  } catch (const std::bad_alloc&) {
    return detail::refuse("model: out of memory");
  }
}

vok_compiler::Result<vok_compiler::TensorValues> model_values(ImportedModel&& model,
                                                              const std::map<std::string, std::vector<float>>& inputs) {
  Weights weights = std::move(model.weights);
  model.weights = {};
  vok_compiler::Result<vok_compiler::TensorValues> values = with_inputs({}, model, inputs);
  if (!values) return values;
  try {
    detail::WeightsAccess::decode_into(std::move(weights), *values);
  } catch (const std::bad_alloc&) {
    return detail::refuse("model: out of memory");
  }
  return values;
}

}  // namespace vok_onnx
