// Weights as views: every view decodes to the same bits as the copy it stands for, from
// every kind of source; an import (and compiling its graph) decodes no weight; sizes are
// refused before anything of that size exists.
#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <numeric>

#include "fixture_files.hpp"
#include "vok_onnx/importer.hpp"
#include "weight_view.hpp"

#include "test_models.hpp"

namespace vok_onnx::tests {
namespace {

using detail::TensorSource;
using detail::WeightView;
using vok_compiler::CompileError;
using vok_compiler::Result;
using vok_compiler::Shape;

// 24 values with the awkward ones among them: -0, infinities, a NaN with a payload and
// its sign bit set, a subnormal.
std::vector<float> values24() {
  std::vector<float> values(24);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) * 1.25F - 7.0F;
  values[3] = -0.0F;
  values[5] = std::numeric_limits<float>::infinity();
  values[8] = -std::numeric_limits<float>::infinity();
  values[11] = std::bit_cast<float>(0xFFC01234U);  // -NaN with a payload
  values[17] = std::numeric_limits<float>::denorm_min();
  values[20] = 1.0F / 3.0F;
  return values;
}

std::vector<std::uint32_t> bits(const std::vector<float>& values) {
  std::vector<std::uint32_t> out;
  for (const float v : values) out.push_back(std::bit_cast<std::uint32_t>(v));
  return out;
}

std::uint64_t count_of(const Shape& shape) {
  return std::accumulate(shape.begin(), shape.end(), std::uint64_t{1}, std::multiplies<>());
}

// The copies the views stand for, written out plainly over row-major positions.
std::vector<std::uint64_t> index_of(std::uint64_t position, const Shape& shape) {
  std::vector<std::uint64_t> index(shape.size());
  for (std::size_t i = shape.size(); i > 0; --i) {
    index[i - 1] = position % shape[i - 1];
    position /= shape[i - 1];
  }
  return index;
}
std::uint64_t position_of(const std::vector<std::uint64_t>& index, const Shape& shape) {
  std::uint64_t position = 0;
  for (std::size_t i = 0; i < shape.size(); ++i) position = position * shape[i] + index[i];
  return position;
}
std::vector<float> copy_permuted(const std::vector<float>& in, const Shape& from, const Shape& perm) {
  Shape to(perm.size());
  for (std::size_t i = 0; i < perm.size(); ++i) to[i] = from[perm[i]];
  std::vector<float> out(count_of(to));
  for (std::uint64_t p = 0; p < out.size(); ++p) {
    const std::vector<std::uint64_t> index = index_of(p, to);
    std::vector<std::uint64_t> source(from.size());
    for (std::size_t i = 0; i < perm.size(); ++i) source[perm[i]] = index[i];
    out[p] = in[position_of(source, from)];
  }
  return out;
}
std::vector<float> copy_sliced(const std::vector<float>& in, const Shape& from, const std::vector<std::int64_t>& start,
                               const std::vector<std::int64_t>& step, const Shape& count) {
  std::vector<float> out(count_of(count));
  for (std::uint64_t p = 0; p < out.size(); ++p) {
    const std::vector<std::uint64_t> index = index_of(p, count);
    std::vector<std::uint64_t> source(from.size());
    for (std::size_t i = 0; i < from.size(); ++i) {
      source[i] = static_cast<std::uint64_t>(start[i] + static_cast<std::int64_t>(index[i]) * step[i]);
    }
    out[p] = in[position_of(source, from)];
  }
  return out;
}
std::vector<float> copy_broadcast(const std::vector<float>& in, const Shape& from, const Shape& to) {
  std::vector<float> out(count_of(to));
  for (std::uint64_t p = 0; p < out.size(); ++p) {
    const std::vector<std::uint64_t> index = index_of(p, to);
    std::vector<std::uint64_t> source(from.size());
    for (std::size_t i = 0; i < from.size(); ++i) source[i] = from[i] == 1 ? 0 : index[index.size() - from.size() + i];
    out[p] = in[position_of(source, from)];
  }
  return out;
}

// The four kinds of source, each holding `values` (the doubles hold them widened, so that
// rounding back gives the same floats).
struct Sources {
  std::string float_bytes;
  std::string double_bytes;
  onnx::TensorProto float_field;
  onnx::TensorProto double_field;
  explicit Sources(const std::vector<float>& values) {
    float_bytes.assign(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
    std::vector<double> wide(values.begin(), values.end());
    double_bytes.assign(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(double));
    for (const float v : values) float_field.add_float_data(v);
    for (const double v : wide) double_field.add_double_data(v);
  }
  std::vector<std::pair<std::string, WeightView>> views(std::uint64_t count) const {
    const auto bytes = [](const std::string& text) {
      return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };
    return {
        {"float bytes", WeightView::whole(TensorSource::raw(bytes(float_bytes), TensorSource::Element::Float, count, nullptr))},
        {"double bytes",
         WeightView::whole(TensorSource::raw(bytes(double_bytes), TensorSource::Element::Double, count, nullptr))},
        {"float field", WeightView::whole(TensorSource::field(float_field, TensorSource::Element::Float, count, nullptr))},
        {"double field",
         WeightView::whole(TensorSource::field(double_field, TensorSource::Element::Double, count, nullptr))},
    };
  }
};

TEST(WeightViews, DecodeToTheBitsOfTheCopiesTheyStandFor) {
  const std::vector<float> values = values24();
  // The NaN's payload survives the double round trip only where the machine keeps it; the
  // double sources are compared with the floats they round back to.
  std::vector<float> through_double;
  for (const float v : values) through_double.push_back(static_cast<float>(static_cast<double>(v)));
  struct Case {
    const char* label;
    std::function<WeightView(const WeightView&)> view;
    std::function<std::vector<float>(const std::vector<float>&)> copy;
  };
  const std::vector<Case> cases = {
      {"whole", [](const WeightView& v) { return v; }, [](const std::vector<float>& in) { return in; }},
      {"transpose [4, 6]", [](const WeightView& v) { return v.permuted({4, 6}, {1, 0}); },
       [](const std::vector<float>& in) { return copy_permuted(in, {4, 6}, {1, 0}); }},
      {"transpose [2, 3, 4] by 2 0 1", [](const WeightView& v) { return v.permuted({2, 3, 4}, {2, 0, 1}); },
       [](const std::vector<float>& in) { return copy_permuted(in, {2, 3, 4}, {2, 0, 1}); }},
      {"column block 2..5 of [4, 6]",
       [](const WeightView& v) {
         const std::vector<std::int64_t> start{0, 2}, step{1, 1};
         return v.sliced({4, 6}, start, step, {4, 3});
       },
       [](const std::vector<float>& in) { return copy_sliced(in, {4, 6}, {0, 2}, {1, 1}, {4, 3}); }},
      {"band of rows 1..3 of [4, 6]",
       [](const WeightView& v) {
         const std::vector<std::int64_t> start{1, 0}, step{1, 1};
         return v.sliced({4, 6}, start, step, {2, 6});
       },
       [](const std::vector<float>& in) { return copy_sliced(in, {4, 6}, {1, 0}, {1, 1}, {2, 6}); }},
      {"reversed and strided slice",
       [](const WeightView& v) {
         const std::vector<std::int64_t> start{3, 5}, step{-2, -3};
         return v.sliced({4, 6}, start, step, {2, 2});
       },
       [](const std::vector<float>& in) { return copy_sliced(in, {4, 6}, {3, 5}, {-2, -3}, {2, 2}); }},
      {"a step near 2^63 taking one element per axis",
       [](const WeightView& v) {
         const std::vector<std::int64_t> start{2, 5}, step{std::numeric_limits<std::int64_t>::max(),
                                                           std::numeric_limits<std::int64_t>::min() + 1};
         return v.sliced({4, 6}, start, step, {1, 1});
       },
       [](const std::vector<float>& in) { return std::vector<float>{in[2 * 6 + 5]}; }},
      {"empty slice",
       [](const WeightView& v) {
         const std::vector<std::int64_t> start{0, 0}, step{1, 1};
         return v.sliced({4, 6}, start, step, {0, 6});
       },
       [](const std::vector<float>&) { return std::vector<float>{}; }},
      {"row broadcast to [3, 24]", [](const WeightView& v) { return v.broadcast({24}, {3, 24}); },
       [](const std::vector<float>& in) { return copy_broadcast(in, {24}, {3, 24}); }},
      {"column broadcast [4, 1, 6] to [4, 2, 6]", [](const WeightView& v) { return v.broadcast({4, 1, 6}, {4, 2, 6}); },
       [](const std::vector<float>& in) { return copy_broadcast(in, {4, 1, 6}, {4, 2, 6}); }},
      {"scaled by 0.1", [](const WeightView& v) { return v.scaled(0.1F); },
       [](const std::vector<float>& in) {
         std::vector<float> out = in;
         for (float& x : out) x = 0.1F * x;
         return out;
       }},
      {"negated (the NaN's sign flips too)", [](const WeightView& v) { return v.negated(); },
       [](const std::vector<float>& in) {
         std::vector<float> out = in;
         for (float& x : out) x = -x;
         return out;
       }},
      {"transposed, then a column block, then scaled",
       [](const WeightView& v) {
         const std::vector<std::int64_t> start{0, 1}, step{1, 1};
         return v.permuted({4, 6}, {1, 0}).sliced({6, 4}, start, step, {6, 2}).scaled(-3.0F);
       },
       [](const std::vector<float>& in) {
         std::vector<float> out = copy_sliced(copy_permuted(in, {4, 6}, {1, 0}), {6, 4}, {0, 1}, {1, 1}, {6, 2});
         for (float& x : out) x = -3.0F * x;
         return out;
       }},
      {"scaled twice: the second scales the first's rounded values",
       [](const WeightView& v) { return v.scaled(0.3F).scaled(7.0F); },
       [](const std::vector<float>& in) {
         std::vector<float> out = in;
         for (float& x : out) x = 0.3F * x;
         for (float& x : out) x = 7.0F * x;
         return out;
       }},
      // Reading a transposed view in another shape cannot keep one index space: a copy.
      {"transposed, then read flat as [24] and as [2, 12]",
       [](const WeightView& v) { return v.permuted({4, 6}, {1, 0}).as({24}).as({2, 12}); },
       [](const std::vector<float>& in) { return copy_permuted(in, {4, 6}, {1, 0}); }},
      {"a column block read as [4, 1, 3] then transposed",
       [](const WeightView& v) {
         const std::vector<std::int64_t> start{0, 3}, step{1, 1};
         return v.sliced({4, 6}, start, step, {4, 3}).as({4, 1, 3}).permuted({4, 1, 3}, {2, 1, 0});
       },
       [](const std::vector<float>& in) {
         return copy_permuted(copy_sliced(in, {4, 6}, {0, 3}, {1, 1}, {4, 3}), {4, 1, 3}, {2, 1, 0});
       }},
  };
  const Sources sources(values);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const auto& [label, whole] : sources.views(values.size())) {
      SCOPED_TRACE(label);
      const bool wide = label.starts_with("double");
      const WeightView view = c.view(whole);
      const std::vector<float> expected = c.copy(wide ? through_double : values);
      EXPECT_EQ(view.count(), expected.size());
      EXPECT_EQ(bits(view.decode()), bits(expected));
    }
    const WeightView computed = c.view(WeightView::of(values));
    EXPECT_EQ(bits(computed.decode()), bits(c.copy(values)));
  }
}

// Importing a model makes no weight's values and compiling its graph reads none; they
// are decoded when asked for, one decode per weight, to the same values each time.
TEST(WeightViews, NothingIsDecodedUntilAskedFor) {
  for (const char* fixture : {"encoder_post_4heads_3d.onnx", "mlp_gelu_erf.onnx", "encoder_post_2heads_3d_opset14.onnx"}) {
    SCOPED_TRACE(fixture);
    Result<ImportedModel> model = import_model_file(fixture_path(fixture));
    ASSERT_TRUE(model) << model.error();
    ASSERT_FALSE(model->weights.empty());
    EXPECT_EQ(model->weights.decode_count(), 0U);
    ASSERT_TRUE(vok_compiler::compile(model->graph, {}));
    EXPECT_EQ(model->weights.decode_count(), 0U);
    const std::map<std::string, std::vector<float>> inputs = read_arrays(fixture_path(
        std::string(fixture).substr(0, std::string(fixture).size() - 5) + ".input.json"));
    const Result<vok_compiler::TensorValues> values = model_values(*model, inputs);
    ASSERT_TRUE(values) << values.error();
    EXPECT_EQ(model->weights.decode_count(), model->weights.size());
    // A copy shares the model's bytes: taking the weights out of the original (which may
    // release them) leaves the copy's values intact.
    const ImportedModel copy = *model;
    const Result<vok_compiler::TensorValues> moved = model_values(std::move(*model), inputs);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(*moved, *values);
    const Result<vok_compiler::TensorValues> again = model_values(copy, inputs);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *values);
    EXPECT_EQ(copy.weights.decode_count(), 3 * copy.weights.size());
    for (const vok_compiler::TensorId tensor : copy.weights.tensors()) {
      EXPECT_EQ(copy.weights.values(tensor), values->at(tensor));
    }
    // Taken one by one (each source released after its last weight), from a model that
    // shares nothing and from one whose copy still reads the same bytes.
    for (const bool shared : {false, true}) {
      SCOPED_TRACE(shared ? "shared with a copy" : "alone");
      Result<ImportedModel> fresh = import_model_file(fixture_path(fixture));
      ASSERT_TRUE(fresh) << fresh.error();
      const Weights kept = shared ? fresh->weights : Weights();
      for (const vok_compiler::TensorId tensor : fresh->weights.tensors()) {
        EXPECT_EQ(fresh->weights.take(tensor), values->at(tensor));
      }
      EXPECT_TRUE(fresh->weights.empty());
      EXPECT_EQ(fresh->weights.take(vok_compiler::TensorId{0}).error(), CompileError::graph("unknown weight 0"));
      for (const vok_compiler::TensorId tensor : kept.tensors()) EXPECT_EQ(kept.values(tensor), values->at(tensor));
    }
  }
  const Weights none;
  EXPECT_EQ(none.values(vok_compiler::TensorId{7}).error(), CompileError::graph("unknown weight 7"));
}

// A model whose weights all sit in a side file imports and compiles without reading the
// file: changing its bytes after the import changes the values read later.
TEST(WeightViews, ASideFileIsReadOnlyWhenValuesAreAskedFor) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("vok_onnx_lazy_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  onnx::ModelProto model = model_with_input({2, 4});
  onnx::TensorProto& weight = add_floats(model, "w", {6, 4}, {});
  weight.set_data_location(onnx::TensorProto::EXTERNAL);
  onnx::StringStringEntryProto* entry = weight.add_external_data();
  entry->set_key("location");
  entry->set_value("w.bin");
  // y = x * transpose(w) * 0.5 (Gemm with transB and alpha): a view, scaled, of the file.
  onnx::NodeProto& node = add_node(model, "Gemm", {"x", "w"}, "y");
  set_int(node, "transB", 1);
  set_float(node, "alpha", 0.5F);
  std::ofstream(root / "model.onnx", std::ios::binary) << model.SerializeAsString();
  const auto write_weight = [&](float first) {
    std::vector<float> w(24);
    std::iota(w.begin(), w.end(), first);
    std::fstream file(root / "w.bin", std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(w.data()), static_cast<std::streamsize>(w.size() * sizeof(float)));
    return w;
  };
  write_weight(0.0F);
  const Result<ImportedModel> imported = import_model_file((root / "model.onnx").string());
  ASSERT_TRUE(imported) << imported.error();
  ASSERT_TRUE(vok_compiler::compile(imported->graph, {}));
  // The same size, other bytes, written in place: the mapping sees them.
  const std::vector<float> now = write_weight(100.0F);
  ASSERT_EQ(imported->weights.size(), 1U);
  const Result<std::vector<float>> values = imported->weights.values(imported->weights.tensors()[0]);
  ASSERT_TRUE(values) << values.error();
  std::vector<float> expected = copy_permuted(now, {6, 4}, {1, 0});
  for (float& x : expected) x = 0.5F * x;
  EXPECT_EQ(*values, expected);
  fs::remove_all(root);
}

// Weights read from a side file are as large as the file: one weight above 2^26 elements,
// and weights above 2^28 elements in all, import as views of the file (a sparse one here,
// no byte of it on disk), none of them read.
TEST(WeightViews, FileWeightsHaveNoElementCeiling) {
  namespace fs = std::filesystem;
  struct Case {
    const char* label;
    std::int64_t rows;                  // x is [1, rows]
    std::vector<std::int64_t> columns;  // weight i is [rows, columns[i]]
  };
  const std::vector<Case> cases = {
      {"one weight of 2^26 + 8192 elements", 8192, {8193}},
      {"five weights of 2^26 elements, 5 x 2^26 in all", 4096, {16384, 16384, 16384, 16384, 16384}},
  };
  const fs::path root = fs::temp_directory_path() / ("vok_onnx_huge_" + std::to_string(::getpid()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(root);
    fs::create_directories(root);
    onnx::ModelProto model = model_with_input({1, c.rows});
    model.mutable_graph()->clear_output();
    std::uint64_t offset = 0;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < c.columns.size(); ++i) {
      const std::string name = "w" + std::to_string(i);
      onnx::TensorProto& weight = add_floats(model, name, {c.rows, c.columns[i]}, {});
      weight.set_data_location(onnx::TensorProto::EXTERNAL);
      const std::uint64_t count = static_cast<std::uint64_t>(c.rows) * static_cast<std::uint64_t>(c.columns[i]);
      for (const auto& [key, value] : {std::pair<std::string, std::string>{"location", "w.bin"},
                                       {"offset", std::to_string(offset)},
                                       {"length", std::to_string(count * sizeof(float))}}) {
        onnx::StringStringEntryProto* entry = weight.add_external_data();
        entry->set_key(key);
        entry->set_value(value);
      }
      offset += count * sizeof(float);
      total += count;
      add_node(model, "MatMul", {"x", name}, "y" + std::to_string(i));
      model.mutable_graph()->add_output()->set_name("y" + std::to_string(i));
    }
    // A file of that size with no data written: its pages read as zeros, none on disk.
    std::ofstream(root / "w.bin", std::ios::binary).close();
    fs::resize_file(root / "w.bin", offset);
    std::ofstream(root / "model.onnx", std::ios::binary) << model.SerializeAsString();
    const Result<ImportedModel> imported = import_model_file((root / "model.onnx").string());
    ASSERT_TRUE(imported) << imported.error();
    ASSERT_EQ(imported->weights.size(), c.columns.size());
    std::uint64_t held = 0;
    for (std::size_t i = 0; i < c.columns.size(); ++i) {
      const vok_compiler::TensorId tensor = imported->weights.tensors()[i];
      EXPECT_EQ(imported->graph.tensors[tensor.value].shape,
                (Shape{static_cast<std::uint64_t>(c.rows), static_cast<std::uint64_t>(c.columns[i])}));
      held += imported->weights.elements(tensor);
    }
    EXPECT_EQ(held, total);
    EXPECT_GT(held, std::uint64_t{1} << 26);
    EXPECT_EQ(imported->weights.decode_count(), 0U);
  }
  fs::remove_all(root);
}

// What the importer builds itself (a constant made from a shape, a constant expanded, an
// index repeated) has a limit, which the refusal names with the count that crossed it.
TEST(WeightViews, WhatTheImporterBuildsHasALimit) {
  const auto integers = [](onnx::ModelProto& model, const std::string& name, const std::vector<std::int64_t>& values) {
    onnx::TensorProto* tensor = model.mutable_graph()->add_initializer();
    tensor->set_name(name);
    tensor->set_data_type(onnx::TensorProto::INT64);
    tensor->add_dims(static_cast<std::int64_t>(values.size()));
    for (const std::int64_t value : values) tensor->add_int64_data(value);
  };
  struct Case {
    const char* label;
    std::vector<std::int64_t> shape;
    std::string op;
    std::string message;  // empty: imports
  };
  const std::string over = "the constant it builds would hold 67117056 elements, more than the importer's limit of 67108864";
  const std::vector<Case> cases = {
      {"ConstantOfShape over the limit", {8192, 8193}, "ConstantOfShape", "node /c: " + over},
      {"Expand over the limit", {8192, 8193}, "Expand", "node /c: " + over},
      {"ConstantOfShape at the limit", {8192, 8192}, "ConstantOfShape", ""},
      {"a count past 64 bits", {std::int64_t{1} << 40, std::int64_t{1} << 40}, "ConstantOfShape",
       "node /c: tensor too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    onnx::ModelProto model = model_with_input({2});
    integers(model, "shape", c.shape);
    add_floats(model, "one", {1}, {1.0F});
    if (c.op == "Expand") add_node(model, "Expand", {"one", "shape"}, "c");
    else add_node(model, "ConstantOfShape", {"shape"}, "c");
    // Only the constant's shape is read on: nothing of its size becomes a weight.
    add_node(model, "Shape", {"c"}, "s");
    set_int(add_node(model, "Cast", {"s"}, "f"), "to", onnx::TensorProto::FLOAT);
    add_node(model, "Add", {"x", "f"}, "y");
    const Result<ImportedModel> imported = import_proto(model);
    if (c.message.empty()) {
      EXPECT_TRUE(imported) << imported.error();
    } else {
      ASSERT_FALSE(imported);
      EXPECT_EQ(imported.error(), CompileError::graph(c.message));
    }
  }
}

// A tensor's size is checked against its declared shape before anything of that size is
// made: a huge shape over a few bytes is refused whether inline, in a side file or in a
// typed field, and never decoded.
TEST(WeightViews, SizesAreRefusedBeforeAnythingIsMade) {
  struct Case {
    const char* label;
    std::vector<std::int64_t> dims;
    std::function<void(onnx::TensorProto&)> fill;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a shape of 2^40 elements over 16 bytes", {std::int64_t{1} << 20, std::int64_t{1} << 20},
       [](onnx::TensorProto& t) { t.set_raw_data(std::string(16, '\0')); },
       "data does not match the shape [1048576, 1048576]"},
      {"a shape of 2^62 elements whose byte count wraps to 0 over no bytes", {std::int64_t{1} << 31, std::int64_t{1} << 31},
       [](onnx::TensorProto& t) { t.set_raw_data(std::string()); },
       "data does not match the shape [2147483648, 2147483648]"},
      {"a shape past 64 bits", {std::int64_t{1} << 40, std::int64_t{1} << 40},
       [](onnx::TensorProto& t) { t.set_raw_data(std::string(16, '\0')); }, "tensor too large"},
      {"raw bytes one float short", {4, 4},
       [](onnx::TensorProto& t) { t.set_raw_data(std::string(60, '\0')); }, "data does not match the shape [4, 4]"},
      {"a float field one value long", {4, 4},
       [](onnx::TensorProto& t) {
         for (int i = 0; i < 17; ++i) t.add_float_data(1.0F);
       },
       "data does not match the shape [4, 4]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    onnx::ModelProto model = model_with_input({2, 4});
    onnx::TensorProto& weight = add_floats(model, "w", c.dims, {});
    c.fill(weight);
    add_node(model, "MatMul", {"x", "w"}, "y");
    const Result<ImportedModel> imported = import_proto(model);
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error(), CompileError::graph("node /y: initializer w: " + c.message));
  }
}

}  // namespace
}  // namespace vok_onnx::tests
