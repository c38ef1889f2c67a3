#include "vok_onnx/importer.hpp"

#include <fcntl.h>
#include <onnx/onnx_pb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "external_data.hpp"
#include "folding.hpp"
#include "model_file.hpp"
#include "lowering.hpp"
#include "lowerings/broadcasting.hpp"
#include "patterns.hpp"
#include "vok_compiler/checked_arithmetic.hpp"
#include "values.hpp"

namespace vok_onnx {

namespace detail {
namespace {

using vok_compiler::CompileError;
using vok_compiler::Graph;
using vok_compiler::Result;

// No more than this many elements in all in the weights whose values the importer builds
// (and none above kMaxElements): a small model file cannot make the importer allocate
// without bound. Weights that are views of the model's own bytes (its initializers and
// side files) are bounded by those bytes and count against no limit.
constexpr std::uint64_t kMaxBuiltTotal = std::uint64_t{1} << 28;
// Weights of at most this many elements (4 KiB of floats) with the same shape and values
// are made once and shared.
constexpr std::uint64_t kSharedElements = 1024;

using vok_compiler::element_count;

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
  std::span<const std::uint8_t> bytes_read;  // of a side file
  if (external_bytes) {
    if (external == nullptr) return refuse(what + ": external data is not supported here");
    Result<std::span<const std::uint8_t>> bytes = external->bytes_of(tensor, what);
    if (!bytes) return std::unexpected(bytes.error());
    bytes_read = *bytes;
    raw = std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    has_raw = true;
  }
  // Large raw bytes may have been left in the mapped model file rather than parsed.
  bool mapped = external_bytes;
  if (!external_bytes && external != nullptr) {
    Result<std::optional<std::span<const std::uint8_t>>> in_file = external->in_model_file(tensor, what);
    if (!in_file) return std::unexpected(in_file.error());
    if (*in_file) {
      bytes_read = **in_file;
      raw = std::string_view(reinterpret_cast<const char*>(bytes_read.data()), bytes_read.size());
      has_raw = true;
      mapped = true;
    }
  }
  Constant constant;
  for (const std::int64_t dimension : tensor.dims()) {
    if (dimension < 0) return refuse(what + ": negative dimension");
    constant.shape.push_back(static_cast<std::uint64_t>(dimension));
  }
  // No limit on the count: each element must be in the tensor's bytes or typed field, which
  // is checked before anything of that size is made.
  const std::optional<std::uint64_t> count = element_count(constant.shape);
  if (!count) return refuse(what + ": tensor too large");
  const auto wrong_size = [&] {
    return refuse(what + ": data does not match the shape " + shape_text(constant.shape));
  };
  // The values come either as raw little-endian bytes or in the field of their type;
  // either way there must be exactly one per element.
  const auto read = [&]<class T, class Field>(std::vector<T>& out, const Field& field) -> bool {
    if (has_raw) {
      if (vok_compiler::checked_mul(*count, sizeof(T)) != raw.size()) return false;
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
      if (vok_compiler::checked_mul(*count, size) != raw.size()) return false;
      std::shared_ptr<TensorSource> source = TensorSource::raw(
          {reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()}, element, *count, owner);
      if (mapped) source->set_mapped(external->file_of(bytes_read));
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
    case onnx::TensorProto::FLOAT: {
      std::vector<float> values;
      if (!read(values, tensor.float_data())) return wrong_size();
      constant.elements = std::move(values);
      return constant;
    }
    case onnx::TensorProto::DOUBLE: {
      std::vector<double> values;
      if (!read(values, tensor.double_data())) return wrong_size();
      constant.elements = std::vector<float>(values.begin(), values.end());
      return constant;
    }
    case onnx::TensorProto::INT64: {
      std::vector<std::int64_t> values;
      if (!read(values, tensor.int64_data())) return wrong_size();
      constant.elements = std::move(values);
      return constant;
    }
    case onnx::TensorProto::INT32: {
      std::vector<std::int32_t> values;
      if (!read(values, tensor.int32_data())) return wrong_size();
      constant.elements = std::vector<std::int64_t>(values.begin(), values.end());
      return constant;
    }
    case onnx::TensorProto::BOOL: {
      // A boolean (a mask) is held as integers 1 and 0, as Cast to bool and Equal make it.
      std::vector<std::int64_t> values;
      if (has_raw) {
        if (raw.size() != *count) return wrong_size();
        for (const char byte : raw) values.push_back(byte != 0 ? 1 : 0);
      } else {
        if (static_cast<std::uint64_t>(tensor.int32_data_size()) != *count) return wrong_size();
        for (const std::int32_t value : tensor.int32_data()) values.push_back(value != 0 ? 1 : 0);
      }
      constant.elements = std::move(values);
      return constant;
    }
    default:
      return refuse(what + ": element type " + type_name(tensor.data_type()) +
                    " is not supported (float, double, int32, int64 and bool are)");
  }
}

// ---- The lowering table ---------------------------------------------------------------------
// How one node of the default domain becomes graph operations (or an import-time
// constant): one line per operator, with the opsets whose definition of it the lowering
// follows and a short note (`supported_operators` lists them, and `vokc ops` prints
// them). Adding an operator is one new file in lowerings/ with its `lower_{op}` function
// (see lowering.hpp for what it may use) and one line here; an element-wise function of
// the map family is one line of lowerings/map.cpp instead, whose operators the importer
// takes after this table (`map_operators`). Every lowering is such a function: none reaches into the importer beyond the context. Patterns of several nodes
// are rewritten into one fused node before this table is consulted (see patterns.cpp;
// fused nodes are mapped by the importer's `lower_fused`); a rewrite of one node and its
// constant operand is a function in rewrites/ that a lowering calls (see
// rewrites/operand_rewrites.hpp).
struct Lowering {
  SupportedOperator op;
  LoweringFunction lower;
};

constexpr std::array<Lowering, 80> kLowerings = {{
    {{"Constant", 13, 17, "value, value_float(s), value_int(s); known at import"}, &lower_constant},
    {{"Identity", 13, 17, "the same value under another name"}, &lower_identity},
    {{"Shape", 13, 17, "start and end; known at import"}, &lower_shape},
    {{"Size", 13, 21, "the element count; known at import"}, &lower_size},
    {{"Gather", 13, 17, "folded on constants; any axis, negative indices counted back; constant or computed "
                        "indices of a computed or constant tensor"}, &lower_gather},
    {{"GatherElements", 11, 13, "any axis, negative indices counted back; constant or computed operands"},
     &lower_gather_elements},
    {{"Pad", 11, 21, "constant, reflect and edge; constant pads (negative ones cut), value and axes"}, &lower_pad},
    {{"Resize", 10, 19, "nearest (every nearest_mode) and linear; every coordinate mode but tf_crop_and_resize; "
                        "constant scales or sizes"}, &lower_resize},
    {{"Upsample", 7, 9, "nearest and linear; constant scales"}, &lower_upsample},
    {{"Concat", 13, 17, "folded on constants, else one concat of computed and constant inputs"}, &lower_concat},
    {{"Cast", 13, 17, "folded on constants; a computed tensor to float only"}, &lower_cast},
    {{"Slice", 13, 17, "folded on constants; a computed tensor with any steps, negative ones too"}, &lower_slice},
    {{"Reshape", 13, 17, "constant target shape, 0 and -1 as defined (allowzero 0)"}, &lower_reshape},
    {{"Squeeze", 13, 17, "axes as an input"}, &lower_reshape},
    {{"Unsqueeze", 13, 17, "axes as an input"}, &lower_reshape},
    {{"Flatten", 13, 17, "any axis, negative too"}, &lower_reshape},
    {{"Transpose", 13, 17, "any permutation"}, &lower_transpose},
    {{"MatMul", 13, 17, "by a constant weight, or of two computed tensors with equal batch dimensions"},
     &lower_matmul},
    {{"Gemm", 13, 17, "transA, transB, alpha, beta; a computed B or C as a matrix product and binary operations"}, &lower_gemm},
    {{"Add", 13, 17, "broadcasting both ways"}, &lower_elementwise},
    {{"Sub", 13, 17, "broadcasting both ways"}, &lower_elementwise},
    {{"Mul", 13, 17, "broadcasting both ways"}, &lower_elementwise},
    {{"Div", 13, 17, "broadcasting both ways"}, &lower_elementwise},
    {{"Softmax", 13, 17, "any axis (before opset 13 the last only)"}, &lower_softmax},
    {{"LayerNormalization", 17, 17, "any axis; the mean and inverse deviation outputs; gain and bias constant or computed"}, &lower_layer_normalization},
    {{"Gelu", 20, 20, "the exact and the tanh form"}, &lower_gelu},
    {{"Relu", 13, 17, ""}, &lower_relu},
    {{"Sigmoid", 13, 17, ""}, &lower_sigmoid},
    {{"Tanh", 13, 17, ""}, &lower_tanh},
    {{"LeakyRelu", 13, 17, "alpha"}, &lower_leaky_relu},
    {{"Conv", 13, 17, "2-d; strides, pads, dilations, group, auto_pad; weight and bias constant or computed"}, &lower_conv},
    {{"MaxPool", 13, 17, "1-d and 2-d; auto_pad, ceil_mode; not the indices output"}, &lower_max_pool},
    {{"GlobalAveragePool", 13, 17, "of an image [N, C, H, W]"}, &lower_global_average_pool},
    {{"ConstantOfShape", 13, 17, "of a constant shape; known at import"}, &lower_constant_of_shape},
    {{"Equal", 13, 17, "folded on constants; of computed tensors a 1/0 mask"}, &lower_binary},
    {{"Where", 13, 17, "of constants, or a constant condition choosing exactly between computed tensors and constants"},
     &lower_where},
    {{"Expand", 13, 17, "of a constant or a computed tensor by a constant shape"}, &lower_expand},
    {{"BatchNormalization", 13, 17, "inference form; folded into a preceding product or convolution; computed parameters composed"},
     &lower_batch_normalization},
    {{"Neg", 13, 17, ""}, &lower_neg},
    {{"Pow", 13, 17, "folded on constants; a computed tensor squared exactly, else pow on floats"}, &lower_pow},
    {{"Trilu", 14, 17, "of a constant; known at import"}, &lower_trilu},
    {{"Split", 11, 18, "sizes as attribute (before 13) or input; equal parts, the last smaller from opset 18"},
     &lower_split},
    {{"Max", 8, 22, "any number of operands broadcast both ways, pairwise left to right; NaN wins"}, &lower_binary},
    {{"Min", 8, 22, "any number of operands broadcast both ways, pairwise left to right; NaN wins"}, &lower_binary},
    {{"Mod", 10, 22, "floats with fmod 1 (the sign of the dividend)"}, &lower_binary},
    {{"PRelu", 9, 22, "the slope broadcast onto the input"}, &lower_binary},
    {{"Less", 9, 22, "floats, broadcasting both ways; a 1/0 mask"}, &lower_binary},
    {{"LessOrEqual", 12, 22, "floats, broadcasting both ways; a 1/0 mask"}, &lower_binary},
    {{"Greater", 9, 22, "floats, broadcasting both ways; a 1/0 mask"}, &lower_binary},
    {{"GreaterOrEqual", 12, 22, "floats, broadcasting both ways; a 1/0 mask"}, &lower_binary},
    {{"And", 7, 22, "of masks, broadcasting both ways"}, &lower_binary},
    {{"Or", 7, 22, "of masks, broadcasting both ways"}, &lower_binary},
    {{"Xor", 7, 22, "of masks, broadcasting both ways"}, &lower_binary},
    {{"Dropout", 7, 22, "inference: the input unchanged; training mode and the mask output refused"}, &lower_dropout},
    {{"Sum", 8, 22, "operands added pairwise left to right, broadcast both ways"}, &lower_sum},
    {{"Mean", 8, 22, "operands added pairwise left to right, broadcast both ways, divided by their count"}, &lower_mean},
    {{"LogSoftmax", 13, 22, "any axis (before opset 13 the last only); x less its maximum, minus reduce log_sum_exp of that"}, &lower_log_softmax},
    {{"Hardmax", 13, 22, "any axis (before opset 13 the last only); 1 at the first maximum"}, &lower_hardmax},
    {{"DepthToSpace", 11, 22, "DCR and CRD; reshape, transpose, reshape"}, &lower_depth_to_space},
    {{"SpaceToDepth", 1, 22, "reshape, transpose, reshape"}, &lower_space_to_depth},
    {{"InstanceNormalization", 6, 22, "over the spatial axes; scale and bias constant or computed"}, &lower_instance_normalization},
    {{"MeanVarianceNormalization", 9, 22, "axes; (x - mean) / (sqrt(variance) + 1e-9)"}, &lower_mean_variance_normalization},
    {{"AveragePool", 11, 22, "1-d and 2-d; auto_pad, ceil_mode, count_include_pad; a convolution by ones over the count"}, &lower_average_pool},
    {{"LRN", 1, 22, "over the channels; the sums of squares as a convolution by ones"}, &lower_lrn},
    {{"ConvTranspose", 1, 22, "1-d and 2-d; strides, pads, dilations, group, output_padding, output_shape, auto_pad; as a convolution of the spread input"}, &lower_conv_transpose},
    {{"RNN", 14, 22, "forward, tanh, one layer; unrolled over the sequence as matrix products"}, &lower_rnn},
    {{"LSTM", 14, 22, "forward, reverse, bidirectional; default activations, peepholes, initial states; unrolled over the sequence"}, &lower_lstm},
    {{"GRU", 14, 22, "forward, reverse, bidirectional; default activations, linear_before_reset, initial state; unrolled over the sequence"}, &lower_gru},
    {{"Einsum", 12, 22, "any equation; transposes, diagonals, sums and batched matrix products"}, &lower_einsum},
    {{"GlobalMaxPool", 1, 22, "reduce max over the spatial axes"}, &lower_global_max_pool},
    {{"ReduceSum", 11, 22, "axes as attribute before opset 13, as input from it on; keepdims, noop_with_empty_axes; summed in order from +0"}, &lower_reduce},
    {{"ReduceMean", 11, 22, "axes as attribute before opset 18, as input from it on; keepdims, noop_with_empty_axes; the sum divided by the count"}, &lower_reduce},
    {{"ReduceMax", 11, 22, "axes as attribute before opset 18, as input from it on; keepdims, noop_with_empty_axes; NaN wins"}, &lower_reduce},
    {{"ReduceMin", 11, 22, "axes as attribute before opset 18, as input from it on; keepdims, noop_with_empty_axes; NaN wins"}, &lower_reduce},
    {{"ReduceProd", 11, 22, "axes as attribute before opset 18, as input from it on; keepdims, noop_with_empty_axes"}, &lower_reduce},
    {{"ReduceL1", 11, 22, "axes as attribute before opset 18, as input from it on; keepdims, noop_with_empty_axes"}, &lower_reduce},
    {{"ReduceL2", 11, 22, "axes as attribute before opset 18, as input from it on; keepdims, noop_with_empty_axes"}, &lower_reduce},
    {{"ReduceLogSum", 11, 22, "axes as attribute before opset 18, as input from it on; keepdims, noop_with_empty_axes"}, &lower_reduce},
    {{"ReduceLogSumExp", 11, 22, "axes as attribute before opset 18, as input from it on; keepdims, noop_with_empty_axes; the maximum taken out first"}, &lower_reduce},
    {{"ReduceSumSquare", 11, 22, "axes as attribute before opset 18, as input from it on; keepdims, noop_with_empty_axes"}, &lower_reduce},
}};

LoweringFunction lowering_for(std::string_view op) {
  for (const Lowering& lowering : kLowerings) {
    if (lowering.op.name == op) return lowering.lower;
  }
  for (const SupportedOperator& mapped : map_operators()) {
    if (mapped.name == op) return &lower_map;
  }
  return nullptr;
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
        options_(options),
        external_(store->external),
        owner_(store) {}

  Result<ImportedModel> run() {
    for (const onnx::OperatorSetIdProto& set : model_.opset_import()) {
      if (default_domain_name(set.domain())) opset_ = set.version();
    }
    // The nodes move out of the parsed file into the importer's graph, named uniquely.
    // Initializers stay in the file's message and are decoded when a node first reads
    // them (see `lookup`).
    ir_ = ModelGraph::take(*model_.mutable_graph());
    std::vector<std::string> input_names;
    for (const onnx::ValueInfoProto* input : ir_.inputs()) {
      if (initializers().contains(input->name())) continue;  // an initializer listed as input
      input_names.push_back(input->name());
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
    for (const onnx::ValueInfoProto* input : ir_.inputs()) {
      if (initializers().contains(input->name())) continue;
      if (Result<void> read = add_input(*input); !read) return std::unexpected(read.error());
    }
    if (result_.inputs.empty()) return refuse("model: no inputs");

    // The patterns are matched on the graph as read, then each becomes one fused node.
    index_constant_nodes();
    rewrite_patterns(ir_, [this](const std::string& name) { return scalar(name); });
    index_constant_nodes();
    for (const Node& node : ir_.nodes()) {
      read_values_.insert(node.input().begin(), node.input().end());
      for (const std::string& input : node.input()) ++remaining_reads_[input];
    }
    for (const onnx::ValueInfoProto* output : ir_.outputs()) {
      read_values_.insert(output->name());
      ++remaining_reads_[output->name()];
    }
    // Tied weights are found before any is decoded or moved into the graph.
    for (const Node& node : ir_.nodes()) {
      if (node.op_type() != "MatMul" || node.input_size() != 2 || twins_.contains(node.input(1))) continue;
      if (std::optional<std::string> twin = find_transposed_twin(node.input(1))) {
        // The product reads the twin in place of its own weight: the twin stays.
        ++remaining_reads_[*twin];
        twins_[node.input(1)] = *twin;
      }
    }
    const auto total = static_cast<std::size_t>(ir_.node_size());
    if (options_.progress && total > 0) options_.progress(0, total);
    for (int i = 0; i < ir_.node_size(); ++i) {
      // i nodes are done: reported when that starts another hundredth.
      const auto finished = static_cast<std::size_t>(i);
      if (options_.progress && finished > 0 && finished * 100 / total != (finished - 1) * 100 / total) {
        options_.progress(finished, total);
      }
      const Node& node = ir_.node(i);
      const Result<void> done = node.fused() != nullptr ? lower_fused(node) : map_node(node);
      if (!done) return std::unexpected(done.error());
      // A value no later node or output reads is dropped (its constant's memory freed).
      for (const std::string& input : node.input()) {
        const auto reads = remaining_reads_.find(input);
        if (reads != remaining_reads_.end() && --reads->second == 0) values_.erase(input);
      }
    }
    if (options_.progress && total > 0) options_.progress(total, total);
    for (const onnx::ValueInfoProto* output : ir_.outputs()) {
      Result<TensorId> tensor = tensor_of(output->name(), "output " + output->name());
      if (!tensor) return std::unexpected(tensor.error());
      result_.graph.mark_output(*tensor);
      result_.outputs.push_back(ModelTensor{output->name(), values_.at(output->name()).shape, *tensor});
    }
    if (result_.outputs.empty()) return refuse("model: no outputs");
    release_unread_initializers();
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
          return refuse(what + ": dynamic dimension" + label + " " + how_to_give_shape(input.name(), type.shape().dim_size()));
        } else {
          shape.push_back(0);  // taken from the given shape below
        }
      }
    } else if (given == options_.input_shapes.end()) {
      return refuse(what + ": no shape " + how_to_give_shape(input.name(), std::nullopt));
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
    // A sequence input [B, S, D] (batch first) or [S, B, D] (sequence first) is held as
    // the matrix of its rows, [B x S, D]; an image [N, C, H, W] likewise, and the
    // operations that take images reshape it back.
    const TensorId tensor = result_.graph.input(fresh(input.name()), matrix_shape(shape),
                                                ids ? vok_compiler::DType::I32 : vok_compiler::DType::F32);
    values_[input.name()] = Value{shape, Block{tensor}};
    result_.inputs.push_back(ModelTensor{input.name(), shape, tensor});
    return {};
  }

  // How a caller fixes the shape of the input `name` of `rank` dimensions (unknown:
  // nothing), as the command line and the Python module spell it:
  // "(give the input's shape: --input-shape x=D0,D1 on the command line,
  // input_shapes={"x": (D0, D1)} in Python)".
  static std::string how_to_give_shape(const std::string& name, std::optional<int> rank) {
    std::string dims;
    for (int i = 0; i < rank.value_or(2); ++i) dims += (i == 0 ? "D" : ",D") + std::to_string(i);
    if (!rank) dims += ",...";
    std::string tuple = dims;
    for (std::size_t comma = tuple.find(','); comma != std::string::npos; comma = tuple.find(',', comma + 2)) {
      tuple.insert(comma + 1, " ");
    }
    if (rank == 1) tuple += ",";
    return "(give the input's shape: --input-shape " + name + "=" + dims + " on the command line, input_shapes={\"" +
           name + "\": (" + tuple + ")} in Python)";
  }

  // Every node that reads `name` is a Gather or GatherElements of the default domain
  // taking it as its indices (and some node reads it).
  bool only_gather_indices(const std::string& name) const {
    bool read = false;
    for (const Node& node : ir_.nodes()) {
      for (int i = 0; i < node.input_size(); ++i) {
        if (node.input(i) != name) continue;
        const bool gather = node.op_type() == "Gather" || node.op_type() == "GatherElements";
        if (!gather || !default_domain_name(node.domain()) || i != 1) return false;
        read = true;
      }
    }
    return read;
  }

  // The value of a one-element constant, for the pattern search: a value already known,
  // an initializer, or a Constant node's value (read before the node's turn; the
  // pattern search indexes those nodes once, by output).
  std::optional<float> scalar(const std::string& name) {
    const auto one = [](const Constant& constant) -> std::optional<float> {
      if (constant.size() != 1) return std::nullopt;
      if (constant.lazy) return constant.lazy->decode()[0];
      return constant.visit([](const auto& values) { return static_cast<float>(values[0]); });
    };
    if (const auto found = values_.find(name); found != values_.end()) {
      const Constant* constant = std::get_if<Constant>(&found->second.form);
      return constant != nullptr ? one(*constant) : std::nullopt;
    }
    const onnx::TensorProto* tensor = nullptr;
    if (const auto stored = initializers().find(name); stored != initializers().end()) {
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
    const auto stored = initializers().find(name);
    if (stored == initializers().end()) return refuse(what + "unknown input " + name);
    Result<Constant> constant =
        decode_tensor(*stored->second, what + "initializer " + name, &external_, owner_, stored->second);
    if (!constant) return std::unexpected(constant.error());
    Shape shape = constant->shape;
    // Floats stay where they are until read (see `weights`).
    if (constant->lazy) return &(values_[name] = Value{std::move(shape), std::move(*constant)});
    release_mapped(*stored->second, what);
    // The bytes are decoded: the parsed file need not keep them.
    std::string().swap(*stored->second->mutable_raw_data());
    return &(values_[name] = Value{std::move(shape), std::move(*constant)});
  }

  // Gives back the pages of a tensor's bytes that a side file or the model file holds.
  void release_mapped(const onnx::TensorProto& tensor, const std::string& what) {
    if (tensor.data_location() == onnx::TensorProto::EXTERNAL) {
      if (Result<std::span<const std::uint8_t>> bytes = external_.bytes_of(tensor, what); bytes) {
        ExternalData::release(*bytes);
      }
    } else if (Result<std::optional<std::span<const std::uint8_t>>> in_file = external_.in_model_file(tensor, what);
               in_file && *in_file) {
      ExternalData::release(**in_file);
    }
  }

  // A constant's floats decoded in place (their count was checked when it was read).
  static void decode(Constant& constant) {
    if (!constant.lazy) return;
    constant.elements = constant.lazy->decode();
    constant.lazy.reset();
  }

  // The floats of a constant as a view: the view it holds, or its decoded floats moved
  // out when the current node is the last reader of `name`, copied otherwise.
  WeightView constant_view(const std::string& name) override {
    Constant& constant = std::get<Constant>(values_.at(name).form);
    if (constant.lazy) return *constant.lazy;
    return WeightView::of(take_floats(name));
  }

  using LoweringContext::value;
  Result<const Value*> value(const std::string& name, const Node& node, Floats floats) override {
    Result<Value*> found = lookup(name, where(node));
    if (!found) return std::unexpected(found.error());
    if (auto* constant = std::get_if<Constant>(&(*found)->form); constant != nullptr && floats == Floats::Decoded) {
      decode(*constant);
    }
    return *found;
  }

  Result<void> set_product(const Node& node, TensorId input, WeightView weight_values, std::uint64_t inner,
                           std::uint64_t columns, std::vector<float> bias, const Shape& shape) override {
    const std::uint64_t rows = result_.graph.tensors[input.value].shape[0];
    return set(node, Value{shape, Block{std::make_shared<Linear>(Linear{input, rows, inner, columns, std::move(weight_values),
                                                                        std::move(bias), node.name(), {}})}});
  }

  Result<void> set(const Node& node, Value value) override {
    if (node.output_size() < 1) return refuse(where(node) + "no output");
    return set_output(node, 0, std::move(value));
  }

  Result<void> set_output(const Node& node, int index, Value value) override {
    if (index < 0 || index >= node.output_size()) return refuse(where(node) + "no output " + std::to_string(index));
    const std::optional<std::uint64_t> count = element_count(value.shape);
    if (!count) return refuse(where(node) + "tensor too large");
    // The value's invariant: what holds it (the constant, the graph tensor or the pending
    // product) holds the elements of its model shape, row-major. A lowering that broke it
    // would give a wrong result; it is refused as the importer's own fault instead.
    const std::uint64_t held = held_elements(value.form, result_.graph);
    if (held != *count) {
      return refuse(where(node) + "internal error: the value of model shape " + shape_text(value.shape) + " holds " +
                    std::to_string(held) + " elements");
    }
    if (!node.output(index).empty()) values_[node.output(index)] = std::move(value);
    return {};
  }

  // ---- graph building -------------------------------------------------------------------

  // Whether a weight of `count` elements whose values the importer builds stays within its
  // limits (one weight, and all such weights together); the refusal naming the limit
  // crossed otherwise.
  Result<void> check_built(const std::string& name, std::uint64_t count) const {
    if (count > kMaxElements) {
      return refuse("weight " + name + ": the values the importer builds for it would hold " + std::to_string(count) +
                    " elements, more than the importer's limit of " + std::to_string(kMaxElements));
    }
    if (count > kMaxBuiltTotal - built_) {
      return refuse("weight " + name + ": the weights the importer builds would hold " +
                    std::to_string(built_ + count) + " elements in all, more than the importer's limit of " +
                    std::to_string(kMaxBuiltTotal));
    }
    return {};
  }

  // A weight of `shape` whose values `make` computes, called only once the size is known
  // to be within the limits: nothing of a refused size is ever allocated.
  template <class Make>
    requires std::is_invocable_r_v<std::vector<float>, Make>
  Result<TensorId> weight(const std::string& name, const Shape& shape, Make&& make) {
    const std::optional<std::uint64_t> count = element_count(shape);
    if (!count) return refuse("weight " + name + ": too large");
    if (Result<void> within = check_built(name, *count); !within) return std::unexpected(within.error());
    std::vector<float> values = std::forward<Make>(make)();
    if (values.size() != *count) return refuse("weight " + name + ": values do not match the shape " + shape_text(shape));
    return weight(name, shape, WeightView::of(std::move(values)));
  }
  Result<TensorId> weight(const std::string& name, const Shape& shape, const std::vector<float>& values) {
    return weight(name, shape, [&] { return values; });
  }
  // A weight of `shape` whose values are a view (row-major in `shape`), not decoded here.
  // A view of the model's bytes that reads no more elements than they hold is as large as
  // the file allows; values the importer computed, or a view repeating its source's
  // elements, count against the limits of what it builds. A small weight (at most
  // kSharedElements) with the shape and values of one made before is that weight: the
  // attention scale, a gain of ones or a mask repeated in every layer is one weight
  // however many layers read it. (One in a side file is not compared: its values are read
  // only when asked for.)
  Result<TensorId> weight(const std::string& name, const Shape& shape, WeightView values) {
    const std::optional<std::uint64_t> count = element_count(shape);
    if (!count) return refuse("weight " + name + ": too large");
    if (values.count() != *count) return refuse("weight " + name + ": values do not match the shape " + shape_text(shape));
    const bool built = values.source == nullptr || values.source->built() || *count > values.source->count();
    if (built) {
      if (Result<void> within = check_built(name, *count); !within) return std::unexpected(within.error());
    }
    std::string key;
    if (*count <= kSharedElements && (values.source == nullptr || !values.source->mapped())) {
      const std::vector<float> decoded = values.decode();
      key = shape_text(shape);
      key.append(reinterpret_cast<const char*>(decoded.data()), decoded.size() * sizeof(float));
      if (const auto found = shared_weights_.find(key); found != shared_weights_.end()) return found->second;
      values = WeightView::of(decoded);
    }
    if (built) built_ += *count;
    const TensorId tensor = result_.graph.weight(fresh(name), shape);
    WeightsAccess::add(result_.weights, tensor, std::move(values));
    if (!key.empty()) shared_weights_.emplace(std::move(key), tensor);
    return tensor;
  }

  // The product in the graph, its bias a vector added to every row. Its weight values
  // move into the graph's weights: every other holder of this product sees `made` and
  // never reads them again.
  Result<TensorId> materialize(Linear& linear) {
    Result<TensorId> weight_tensor = weight(linear.name + ".weight", {linear.inner, linear.columns}, linear.weight);
    if (!weight_tensor) return weight_tensor;
    const std::string product_name = linear.bias.empty() ? linear.name : linear.name + ".matmul";
    Result<TensorId> product = result_.graph.matmul(fresh(product_name), linear.input, *weight_tensor);
    if (!product || linear.bias.empty()) return product;
    Result<TensorId> bias_tensor = weight(linear.name + ".bias", {linear.columns}, linear.bias);
    if (!bias_tensor) return bias_tensor;
    return result_.graph.add_broadcast(fresh(linear.name), *product, *bias_tensor);
  }

  Result<TensorId> product_of(Linear& linear) override {
    if (!linear.made) {
      Result<TensorId> tensor = materialize(linear);
      if (!tensor) return tensor;
      linear.made = *tensor;  // made once, however often and by whichever copy it is read
    }
    return *linear.made;
  }

  Result<TensorId> materialize(Block& block) {
    if (auto* tensor = std::get_if<TensorId>(&block)) return *tensor;
    Result<TensorId> made = product_of(*std::get<std::shared_ptr<Linear>>(block));
    if (made) block = *made;
    return made;
  }

  // The graph tensor holding the value named `name`, in any graph shape.
  Result<TensorId> tensor_of(const std::string& name, const std::string& what) override {
    if (!values_.contains(name) && !initializers().contains(name)) return refuse(what + ": unknown value " + name);
    Result<Value*> found = lookup(name, what + ": ");
    if (!found) return std::unexpected(found.error());
    Value& value = **found;
    if (auto* constant = std::get_if<Constant>(&value.form)) {
      if (constant->is_integer()) return refuse(what + ": non-float tensor " + name);
      // The constant becomes the weight: its floats (or the view of them) move there.
      WeightView values = constant->lazy ? *constant->lazy : WeightView::of(std::move(constant->floats()));
      Result<TensorId> tensor = weight(name, matrix_shape(value.shape), std::move(values));
      if (tensor) value.form = Block{*tensor};
      return tensor;
    }
    return materialize(std::get<Block>(value.form));
  }

  // The value as a graph tensor of exactly `shape` (a reshape when its shape differs).
  Result<TensorId> shaped(const std::string& name, const Shape& shape, const Node& node) override {
    Result<TensorId> tensor = tensor_of(name, "node " + node.name());
    if (!tensor || result_.graph.tensors[tensor->value].shape == shape) return tensor;
    return result_.graph.reshape(fresh(result_.graph.tensors[tensor->value].name + ".reshape"), *tensor, shape);
  }

  Result<TensorId> matrix(const std::string& name, const Node& node) {
    return shaped(name, matrix_shape(values_.at(name).shape), node);
  }

  // The value as a graph tensor whose last dimension is the model's last: the tensor as
  // it is held when it has that last dimension (its rows are then the model's rows along
  // the last axis), else its matrix.
  Result<TensorId> rows_of(const std::string& name, const Node& node) override {
    Result<TensorId> tensor = tensor_of(name, "node " + node.name());
    if (!tensor) return tensor;
    const Shape& model = values_.at(name).shape;
    const Shape& held = result_.graph.tensors[tensor->value].shape;
    if (!model.empty() && !held.empty() && held.back() == model.back()) return tensor;
    return matrix(name, node);
  }

  // ---- dispatch -------------------------------------------------------------------------

  // A node of the file by the lowering table. The first node without a lowering refuses
  // the model, naming it with every other such node of the graph.
  Result<void> map_node(const Node& node) {
    const LoweringFunction lowering = default_domain_name(node.domain()) ? lowering_for(node.op_type()) : nullptr;
    if (lowering == nullptr) return refuse_unsupported();
    // A node of constants only is folded into constants here (see folding.cpp).
    if (std::optional<Result<void>> folded = fold_constant_node(*this, node, lowering)) return *folded;
    return lowering(*this, node);
  }

  // "Op", or "domain.Op" for an operator of another domain than the default.
  static std::string operator_name(const Node& node) {
    return default_domain_name(node.domain()) ? node.op_type() : node.domain() + "." + node.op_type();
  }

  // The refusal of a model some of whose nodes (not fused) have no lowering, naming them
  // all: "node /a: unsupported operator Foo" when there is one, else each operator with
  // its node count and first kUnsupportedNames nodes, in the order first met,
  // "unsupported operators: Foo (2 nodes: /a, /b), Bar (1 node: /c)".
  static constexpr std::size_t kUnsupportedNames = 5;
  Result<void> refuse_unsupported() const {
    std::vector<std::pair<std::string, std::vector<const Node*>>> unsupported;
    std::size_t count = 0;
    for (const Node& node : ir_.nodes()) {
      if (node.fused() != nullptr || (default_domain_name(node.domain()) && lowering_for(node.op_type()) != nullptr)) {
        continue;
      }
      const std::string op = operator_name(node);
      auto entry = std::find_if(unsupported.begin(), unsupported.end(), [&](const auto& e) { return e.first == op; });
      if (entry == unsupported.end()) entry = unsupported.insert(unsupported.end(), {op, {}});
      entry->second.push_back(&node);
      ++count;
    }
    if (count == 0) return {};
    if (count == 1) return refuse(where(*unsupported[0].second[0]) + "unsupported operator " + unsupported[0].first);
    std::string message = "unsupported operators: ";
    for (std::size_t i = 0; i < unsupported.size(); ++i) {
      const auto& [op, nodes] = unsupported[i];
      message += (i == 0 ? "" : ", ") + op + " (" + std::to_string(nodes.size()) + (nodes.size() == 1 ? " node: " : " nodes: ");
      for (std::size_t k = 0; k < nodes.size() && k < kUnsupportedNames; ++k) {
        message += (k == 0 ? "" : ", ") + nodes[k]->name();
      }
      message += nodes.size() > kUnsupportedNames ? ", ...)" : ")";
    }
    return refuse(std::move(message));
  }

  // ---- constants and shape chains ---------------------------------------------------------

  // Once the graph is made, the bytes of every initializer that no weight reads (one
  // folded into constants, or the transpose of a tied weight) are given back: the parsed
  // model then holds little more than the weights.
  void release_unread_initializers() {
    values_.clear();
    const std::unordered_set<const onnx::TensorProto*> read = WeightsAccess::tensors_read(result_.weights);
    for (const auto& [name, tensor] : initializers()) {
      if (read.contains(tensor)) continue;
      if (!tensor->raw_data().empty()) std::string().swap(*tensor->mutable_raw_data());
      release_mapped(*tensor, "initializer " + name);
    }
  }

  bool is_read(const std::string& name) const override { return read_values_.contains(name); }

  std::optional<std::string> transposed_twin(const std::string& name) override {
    const auto found = twins_.find(name);
    if (found == twins_.end()) return std::nullopt;
    return found->second;
  }

  // The twin of `name` (see `transposed_twin`), searched among the initializers.
  std::optional<std::string> find_transposed_twin(const std::string& name) {
    // Below this many elements a second copy costs little, and the search is skipped.
    constexpr std::int64_t kTiedFrom = std::int64_t{1} << 16;
    const auto float_matrix = [](const onnx::TensorProto& tensor) {
      return tensor.data_type() == onnx::TensorProto::FLOAT && tensor.dims_size() == 2 && tensor.dims(0) > 0 &&
             tensor.dims(1) > 0;
    };
    const auto stored = initializers().find(name);
    if (stored == initializers().end() || !float_matrix(*stored->second)) return std::nullopt;
    const std::int64_t rows = stored->second->dims(0);
    const std::int64_t columns = stored->second->dims(1);
    if (rows < kTiedFrom / columns) return std::nullopt;
    const auto view_of = [&](const std::string& tensor_name, onnx::TensorProto* tensor) -> std::optional<WeightView> {
      Result<Constant> decoded = decode_tensor(*tensor, "initializer " + tensor_name, &external_, owner_);
      if (!decoded || !decoded->lazy) return std::nullopt;
      return *decoded->lazy;
    };
    std::optional<WeightView> self;
    for (const auto& [other, tensor] : initializers()) {
      if (other == name || !float_matrix(*tensor) || tensor->dims(0) != columns || tensor->dims(1) != rows ||
          !read_values_.contains(other)) {
        continue;
      }
      if (!self) self = view_of(name, stored->second);
      if (!self) return std::nullopt;
      const std::optional<WeightView> candidate = view_of(other, tensor);
      if (candidate && transposed_equal(*candidate, *self, static_cast<std::uint64_t>(columns),
                                        static_cast<std::uint64_t>(rows))) {
        return other;
      }
    }
    return std::nullopt;
  }

  // The floats of the constant `name`: moved out when the current node is its last
  // reader (the value is dropped after the node anyway), copied otherwise.
  std::vector<float> take_floats(const std::string& name) {
    Constant& constant = std::get<Constant>(values_.at(name).form);
    const auto reads = remaining_reads_.find(name);
    if (reads != remaining_reads_.end() && reads->second == 1) return std::move(constant.floats());
    return constant.floats();
  }

  // A fused node (see patterns.cpp) by the kind of its pattern; its first input is the
  // value the pattern starts from.
  Result<void> lower_fused(const Node& node) {
    const Fused& fused = *node.fused();
    if (Result<Value*> input = lookup(fused.input, where(node)); !input) return std::unexpected(input.error());
    Result<void> lowered = lower_fused_kind(node, fused);
    if (!lowered || fused.kind == Fused::Kind::ConvBatchNorm || fused.kind == Fused::Kind::Silu) return lowered;
    // The other inputs of a GELU or a normalisation are its one-element constants, which
    // broadcast: one of higher rank than the input gives the result leading unit
    // dimensions (the same elements in the same order).
    std::size_t rank = 0;
    for (int i = 1; i < node.input_size(); ++i) {
      Result<Value*> constant = lookup(node.input(i), where(node));
      if (!constant) return std::unexpected(constant.error());
      rank = std::max(rank, (*constant)->shape.size());
    }
    const auto result = values_.find(node.output(0));
    if (result == values_.end()) return {};  // an output no name was given to
    Shape& shape = result->second.shape;
    if (rank > shape.size()) shape.insert(shape.begin(), rank - shape.size(), 1);
    return {};
  }

  Result<void> lower_fused_kind(const Node& node, const Fused& fused) {
    switch (fused.kind) {
      case Fused::Kind::ConvBatchNorm:
        return lower_conv_batch_norm(*this, node);
      case Fused::Kind::LayerNorm:
        return lower_layer_norm(*this, node, fused.input, fused.name, fused.axis, fused.epsilon, nullptr, nullptr);
      case Fused::Kind::RmsNorm:
        return lower_rms_norm(*this, node);
      case Fused::Kind::GeluErf:
        return lower_unary(*this, node, &Graph::gelu_erf, fused.name);
      case Fused::Kind::Silu:
        return lower_unary(*this, node, &Graph::silu, fused.name);
      case Fused::Kind::Gelu:
        return lower_unary(*this, node, &Graph::gelu, fused.name);
    }
    return refuse(where(node) + "unsupported fused operation");
  }

  // Constant nodes by output, for `scalar` (pointers into the graph's node list, so made
  // again whenever that list changes).
  void index_constant_nodes() {
    constant_nodes_.clear();
    for (const Node& node : ir_.nodes()) {
      if (node.op_type() == "Constant" && default_domain_name(node.domain()) && node.output_size() == 1) {
        constant_nodes_.emplace(node.output(0), &node);
      }
    }
  }

  const std::map<std::string, onnx::TensorProto*>& initializers() const { return ir_.initializers(); }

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
  ModelGraph ir_;
  const ImportOptions& options_;
  std::int64_t opset_ = 1;
  Graph& graph() override { return result_.graph; }
  std::int64_t opset() const override { return opset_; }
  Result<Constant> decode(const onnx::TensorProto& tensor, const std::string& what) override {
    return decode_tensor(tensor, what, nullptr, owner_);
  }
  Result<TensorId> constant_weight(const std::string& name, const Shape& shape, std::vector<float> values) override {
    return weight(name, shape, [&] { return std::move(values); });
  }
  std::uint64_t built_ = 0;  // elements of the weights made so far whose values the importer built
  std::map<std::string, Value> values_;
  ExternalData& external_;
  std::shared_ptr<const void> owner_;  // the parsed model and mappings the weights read
  std::map<std::string, const Node*> constant_nodes_;  // by output, for `scalar`
  std::unordered_set<std::string> read_values_;  // every value some node or the graph reads
  std::map<std::string, std::string> twins_;     // a MatMul's weight -> the weight it is the transpose of
  std::unordered_map<std::string, std::uint64_t> remaining_reads_;  // reads still to come, by value
  std::unordered_set<std::string> used_names_;
  std::map<std::string, std::uint64_t> next_suffix_;
  std::unordered_map<std::string, TensorId> shared_weights_;  // small weights by shape and values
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

// Parses the model file at `path` into `store` with the raw bytes of its large initializers
// left in the mapped file (see model_file.hpp). False, with `store` untouched, when the file
// has no such bytes or is not made of fields the walk knows: the caller then parses it as
// it is.
bool parse_in_place(ModelStore& store, const std::string& path) {
  // Below this size an initializer's bytes are parsed with the rest of the model.
  constexpr std::uint64_t kInFileFrom = std::uint64_t{1} << 16;
  Result<std::unique_ptr<MappedFile>> file = MappedFile::open(path, "model file " + path);
  if (!file) return false;
  std::optional<SlimModel> slim = slim_model((*file)->bytes(), kInFileFrom);
  if (!slim || slim->moved.empty()) return false;
  onnx::ModelProto& model = store.model;
  if (!model.ParseFromString(slim->message)) {
    model.Clear();
    return false;
  }
  std::string().swap(slim->message);
  const int initializers = model.graph().initializer_size();
  std::unordered_map<const onnx::TensorProto*, std::span<const std::uint8_t>> in_file;
  for (const MovedBytes& moved : slim->moved) {
    // The walk counts initializers as protobuf merges them, so that this cannot fail on a
    // file protobuf parsed; checked all the same.
    if (moved.initializer >= static_cast<std::size_t>(initializers)) {
      model.Clear();
      return false;
    }
    in_file.emplace(&model.graph().initializer(static_cast<int>(moved.initializer)),
                    (*file)->bytes().subspan(moved.offset, moved.size));
  }
  store.external.set_model_file(std::move(*file), std::move(in_file));
  return true;
}

}  // namespace
}  // namespace detail

std::vector<SupportedOperator> supported_operators() {
  std::vector<SupportedOperator> operators;
  for (const detail::Lowering& lowering : detail::kLowerings) operators.push_back(lowering.op);
  for (const SupportedOperator& mapped : detail::map_operators()) operators.push_back(mapped);
  return operators;
}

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
    if (!detail::parse_in_place(*store, path)) {
      const bool parsed = store->model.ParseFromFileDescriptor(descriptor);
      if (!parsed) {
        ::close(descriptor);
        return detail::refuse("model: not an ONNX model file (malformed or truncated)");
      }
    }
    ::close(descriptor);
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
    if (vok_compiler::Result<void> decoded = detail::WeightsAccess::decode_into(std::move(weights), *values); !decoded) {
      return std::unexpected(decoded.error());
    }
  } catch (const std::bad_alloc&) {
    return detail::refuse("model: out of memory");
  }
  return values;
}

}  // namespace vok_onnx
