// A weight's values as a view of where they are kept, read only when asked for: the
// importer slices, transposes, broadcasts and scales weights by recording how each
// element of the result is found, and nothing is decoded until `decode`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include <vok_compiler/lib.hpp>

#include "vok_onnx/importer.hpp"

namespace onnx {
class TensorProto;
}

namespace vok_onnx::detail {

using vok_compiler::Shape;

class MappedFile;

// Where a tensor's numbers are kept: little-endian bytes (an initializer's raw data in
// the parsed model, or a range of a memory-mapped side file), the typed field of a tensor
// of the model, or floats computed at import. `owner` keeps the parsed model and the
// mappings alive as long as any view reads them.
class TensorSource {
 public:
  enum class Element : std::uint8_t { Float, Double };

  // `count` elements of `element` in `bytes` (whose size the caller has checked).
  static std::shared_ptr<TensorSource> raw(std::span<const std::uint8_t> bytes, Element element, std::uint64_t count,
                                           std::shared_ptr<const void> owner);
  // The float_data or double_data field of `tensor` (its size checked by the caller).
  static std::shared_ptr<TensorSource> field(const onnx::TensorProto& tensor, Element element, std::uint64_t count,
                                             std::shared_ptr<const void> owner);
  static std::shared_ptr<TensorSource> computed(std::vector<float> values);

  // The raw bytes of `tensor` itself (not a side file): `release` may then free them.
  void set_releasable(onnx::TensorProto* tensor) { releasable_ = tensor; }
  // The tensor of the model whose raw bytes these are, when they are one's (see above).
  [[nodiscard]] const onnx::TensorProto* tensor() const { return releasable_; }
  // The bytes lie in `file`, memory-mapped (which `owner` keeps): `check` reads its size
  // before they are read, `release` gives their pages back.
  void set_mapped(const MappedFile* file) {
    mapped_ = true;
    file_ = file;
  }
  [[nodiscard]] bool mapped() const { return mapped_; }
  // Whether the values were computed at import (`computed`) rather than read from the model.
  [[nodiscard]] bool built() const { return built_; }
  // Whether the values can be read: a side file cut short since it was mapped cannot be
  // (its bytes past the end would fault), and gives a message naming it.
  [[nodiscard]] vok_compiler::Result<void> check() const;

  [[nodiscard]] std::uint64_t count() const { return count_; }
  // The values as floats where they are kept, when they can be read so (floats, or float
  // bytes aligned for floats on a little-endian machine), else nullptr.
  [[nodiscard]] const float* floats_in_place() const;
  // The element at `position` as a float (a double rounded to the nearest float).
  [[nodiscard]] float at(std::uint64_t position) const;
  // `length` elements from `position` into `out`, as `at` reads them.
  void copy(std::uint64_t position, std::uint64_t length, float* out) const;
  // Tells the source nothing reads it again: the parsed model's bytes of an initializer
  // are freed, a side file's pages leave memory. Only for a caller that holds every view.
  void release() const;

 private:
  TensorSource() = default;
  Element element_ = Element::Float;
  std::uint64_t count_ = 0;
  const std::uint8_t* bytes_ = nullptr;
  const float* floats_ = nullptr;    // a float field or computed values
  const double* doubles_ = nullptr;  // a double field
  std::vector<float> computed_;
  std::shared_ptr<const void> owner_;
  onnx::TensorProto* releasable_ = nullptr;
  bool mapped_ = false;
  bool built_ = false;
  const MappedFile* file_ = nullptr;
};

// The values of a tensor as elements of a source: element i of the view (row-major over
// `dims`) is the source's element at offset + sum(index[k] * strides[k]), then negated or
// multiplied by `factor` as `map` says. A stride of 0 repeats an element (a broadcast); a
// negative one reads backwards (a reversed slice).
struct WeightView {
  enum class Map : std::uint8_t { None, Scale, Negate };

  std::shared_ptr<const TensorSource> source;
  std::int64_t offset = 0;
  Shape dims;
  std::vector<std::int64_t> strides;
  Map map = Map::None;
  float factor = 1.0F;

  WeightView() = default;
  // Floats computed at import, in order (as `of`): code that makes a weight or a pending
  // product from a vector of values keeps doing so.
  WeightView(std::vector<float> values) : WeightView(of(std::move(values))) {}  // NOLINT(google-explicit-constructor)

  // The whole source, in order.
  static WeightView whole(std::shared_ptr<const TensorSource> source);
  // Floats computed at import, in order, read as `dims`.
  static WeightView of(std::vector<float> values);

  [[nodiscard]] std::uint64_t count() const;
  // The values, in order, or the refusal of `TensorSource::check`. Allocates count()
  // floats: the caller has checked that size.
  [[nodiscard]] vok_compiler::Result<std::vector<float>> read() const;
  // The same for the importer, which decodes a few weights while it imports: a refusal
  // is thrown as std::runtime_error, which the import turns into its "model: " error.
  [[nodiscard]] std::vector<float> decode() const;

  // The same elements read as `shape` (same count): a new index space over the same
  // source when the strides allow it, else a decoded copy.
  [[nodiscard]] WeightView as(const Shape& shape) const;
  // Read as `from` (the count of this view), transposed: dimension i of the result is
  // dimension permutation[i] of `from`.
  [[nodiscard]] WeightView permuted(const Shape& from, const Shape& permutation) const;
  // Read as `from`, broadcast to `to` as element-wise operations broadcast (aligned on
  // the last axis; a dimension of 1 repeated).
  [[nodiscard]] WeightView broadcast(const Shape& from, const Shape& to) const;
  // Read as `from`, one range per axis: `count[k]` elements from `start[k]` by `step[k]`.
  [[nodiscard]] WeightView sliced(const Shape& from, std::span<const std::int64_t> start,
                                  std::span<const std::int64_t> step, const Shape& count) const;
  // Every element multiplied by `factor`, or negated: as the multiplication or the
  // negation of the decoded values would give them.
  [[nodiscard]] WeightView scaled(float by) const;
  [[nodiscard]] WeightView negated() const;

  // Whether the view reads count() consecutive elements of its source from `offset`, in
  // order and unchanged.
  [[nodiscard]] bool contiguous() const;
  // The values where they are kept, without a copy, when the view is contiguous and its
  // source holds floats that can be read in place; nothing otherwise. The caller checks
  // the source first (`TensorSource::check`).
  [[nodiscard]] std::optional<std::span<const float>> in_place() const;
};

// Whether `b`, read as [columns, rows], holds exactly the transpose of `a`, read as [rows,
// columns], bit for bit: a model that ties two weights (a language model's head and its
// embedding table) may store the second as the first's transpose. Only whole views of
// their sources, in order, are compared (anything else is "no"); a few sampled elements
// are compared first, so that two unrelated weights are told apart at once. A source that
// cannot be read gives "no".
[[nodiscard]] bool transposed_equal(const WeightView& a, const WeightView& b, std::uint64_t rows,
                                    std::uint64_t columns);

// What the importer and `model_values` do to a `Weights` beyond its public members.
struct WeightsAccess {
  static void add(Weights& weights, vok_compiler::TensorId tensor, WeightView view) {
    weights.entries_[tensor] = std::make_shared<const WeightView>(std::move(view));
  }
  // Decodes every weight into `values`, one source after another, releasing each source
  // once its last weight is decoded when nothing outside `weights` reads it; `weights`
  // is left empty, whatever the result.
  static vok_compiler::Result<void> decode_into(Weights&& weights, vok_compiler::TensorValues& values);
  // Every weight as a view in `views`: where it is kept when it can be read in place
  // (`WeightView::in_place`), else decoded into `decoded`. A source none of whose weights
  // is read in place is released once they are decoded, when nothing outside `weights`
  // reads it. `weights` must outlive the views.
  // The model's tensors whose raw bytes some weight reads.
  static std::unordered_set<const onnx::TensorProto*> tensors_read(const Weights& weights);
  static vok_compiler::Result<void> view_into(const Weights& weights, vok_compiler::TensorValues& decoded,
                                              vok_compiler::TensorViews& views);
};

}  // namespace vok_onnx::detail
