// A weight stored a second time as the transpose of another (a language model's head tied
// to its embedding table) is held once, and the numbers do not change.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "test_models.hpp"
#include "vok_compiler/evaluate.hpp"
#include "weight_view.hpp"

namespace vok_onnx::tests {
namespace {

constexpr std::int64_t kVocabulary = 300;
constexpr std::int64_t kWidth = 256;  // 300 x 256 = 76,800 elements: large enough to be tied
constexpr std::int64_t kSequence = 5;

float table_value(std::int64_t row, std::int64_t column) {
  return static_cast<float>((row * 37 + column * 11) % 101) / 64.0F - 0.75F;
}

// ids [kSequence] -> Gather(table) -> x [kSequence, kWidth] -> MatMul(x, head) -> y
// [kSequence, kVocabulary], the head [kWidth, kVocabulary] holding the table's transpose,
// with its element (0, `changed_row`) moved one ulp when `changed_row` >= 0 (a row the ids
// never pick), so that it is no longer the transpose.
onnx::ModelProto embedding_and_head(std::int64_t changed_row) {
  onnx::ModelProto model;
  model.set_ir_version(8);
  model.add_opset_import()->set_version(17);
  onnx::ValueInfoProto* input = model.mutable_graph()->add_input();
  input->set_name("ids");
  input->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::INT64);
  input->mutable_type()->mutable_tensor_type()->mutable_shape()->add_dim()->set_dim_value(kSequence);
  model.mutable_graph()->add_output()->set_name("y");
  std::vector<float> table;
  std::vector<float> head(static_cast<std::size_t>(kWidth * kVocabulary));
  for (std::int64_t v = 0; v < kVocabulary; ++v) {
    for (std::int64_t c = 0; c < kWidth; ++c) {
      table.push_back(table_value(v, c));
      head[static_cast<std::size_t>(c * kVocabulary + v)] = table_value(v, c);
    }
  }
  if (changed_row >= 0) {
    float& element = table[static_cast<std::size_t>(changed_row * kWidth)];
    element = std::bit_cast<float>(std::bit_cast<std::uint32_t>(element) + 1);
  }
  add_floats(model, "table", {kVocabulary, kWidth}, table);
  add_floats(model, "head", {kWidth, kVocabulary}, head);
  add_node(model, "Gather", {"table", "ids"}, "x");
  add_node(model, "MatMul", {"x", "head"}, "y");
  return model;
}

std::vector<std::uint64_t> weight_elements(const ImportedModel& model) {
  std::vector<std::uint64_t> counts;
  for (const vok_compiler::Tensor& tensor : model.graph.tensors) {
    if (tensor.kind == vok_compiler::TensorKind::Weight) counts.push_back(tensor.elements());
  }
  return counts;
}

std::vector<std::uint32_t> run(const ImportedModel& model) {
  const std::vector<float> ids = {3, 299, 0, 41, 3};
  const vok_compiler::Result<vok_compiler::TensorValues> values = model_values(model, {{"ids", ids}});
  EXPECT_TRUE(values) << values.error();
  if (!values) return {};
  const vok_compiler::Result<std::vector<std::vector<float>>> outputs = vok_compiler::evaluate(model.graph, *values);
  EXPECT_TRUE(outputs) << outputs.error();
  std::vector<std::uint32_t> bits;
  if (outputs) {
    for (const float value : outputs->front()) bits.push_back(std::bit_cast<std::uint32_t>(value));
  }
  return bits;
}

TEST(TiedWeights, TheTransposedCopyIsNotHeldAndTheNumbersStay) {
  const vok_compiler::Result<ImportedModel> tied = import_proto(embedding_and_head(-1));
  // Row 100 is never gathered: the model computes the same numbers without being tied.
  const vok_compiler::Result<ImportedModel> apart = import_proto(embedding_and_head(100));
  ASSERT_TRUE(tied) << tied.error();
  ASSERT_TRUE(apart) << apart.error();
  const auto elements = static_cast<std::uint64_t>(kVocabulary * kWidth);
  EXPECT_EQ(weight_elements(*tied), std::vector<std::uint64_t>{elements});
  EXPECT_EQ(weight_elements(*apart), (std::vector<std::uint64_t>{elements, elements}));
  ASSERT_EQ(tied->outputs.size(), 1U);
  EXPECT_EQ(tied->outputs[0].shape, (vok_compiler::Shape{kSequence, kVocabulary}));
  const std::vector<std::uint32_t> bits = run(*tied);
  EXPECT_EQ(bits.size(), static_cast<std::size_t>(kSequence * kVocabulary));
  EXPECT_EQ(bits, run(*apart));
}

TEST(TiedWeights, TransposedEqualComparesEveryElement) {
  const std::uint64_t rows = 70;  // more than one block of 64 rows
  const std::uint64_t columns = 3;
  std::vector<float> a(rows * columns);
  std::vector<float> b(rows * columns);
  for (std::uint64_t i = 0; i < rows; ++i) {
    for (std::uint64_t j = 0; j < columns; ++j) {
      a[i * columns + j] = static_cast<float>(i * 10 + j);
      b[j * rows + i] = a[i * columns + j];
    }
  }
  using detail::WeightView;
  EXPECT_TRUE(detail::transposed_equal(WeightView::of(a), WeightView::of(b), rows, columns));
  EXPECT_FALSE(detail::transposed_equal(WeightView::of(a), WeightView::of(a), rows, columns));
  EXPECT_FALSE(detail::transposed_equal(WeightView::of(a), WeightView::of(b), columns, rows));
  struct Change {
    const char* label;
    std::uint64_t position;  // in b
    float value;
  };
  const std::vector<Change> changes = {
      {"last element", rows * columns - 1, 0.5F},
      {"an element of the second block", 2 * rows + 65, -1.0F},
      {"negative zero for zero", 0, -0.0F},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.label);
    std::vector<float> changed = b;
    changed[change.position] = change.value;
    EXPECT_FALSE(detail::transposed_equal(WeightView::of(a), WeightView::of(changed), rows, columns));
  }
  // A view that is not its source in order is never taken for the transpose.
  EXPECT_FALSE(detail::transposed_equal(WeightView::of(a), WeightView::of(b).negated().negated(), rows, columns));
}

}  // namespace
}  // namespace vok_onnx::tests
