/*
 * Reads a model's constant weights without copying them until their numbers are needed. A
 * TensorSource holds one block of stored elements (raw bytes, a typed protobuf field or a computed
 * vector); a WeightView reads it through an offset, dims, strides and at most one elementwise map,
 * so reshaping, transposing, broadcasting and slicing mostly rewrite strides. Where strides cannot
 * express the result, the view is decoded into a new computed source. Weights maps tensor ids to
 * shared views, and several views may share one source. The bytes of a source may be released only
 * after its last reader, which is judged by shared_ptr use counts, so an extra handle taken at the
 * wrong moment changes the outcome.
 */
#include "weight_view.hpp"

#include <onnx/onnx_pb.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "external_data.hpp"

namespace vok_onnx::detail {

// Keeps only the start of `bytes`, so they must hold `count` elements of type `element`. `owner`
// is there to keep the memory behind the pointer alive as long as the source.
std::shared_ptr<TensorSource> TensorSource::raw(std::span<const std::uint8_t> bytes, Element element,
                                                std::uint64_t count, std::shared_ptr<const void> owner) {
  std::shared_ptr<TensorSource> source(new TensorSource());
  source->element_ = element;
  source->count_ = count;
  source->bytes_ = bytes.data();
  source->owner_ = std::move(owner);
  return source;
}

std::shared_ptr<TensorSource> TensorSource::field(const onnx::TensorProto& tensor, Element element,
                                                  std::uint64_t count, std::shared_ptr<const void> owner) {
  std::shared_ptr<TensorSource> source(new TensorSource());
  source->element_ = element;
  source->count_ = count;
  // One of the two typed pointers is set and `bytes_` is left alone; `at` and `copy` choose their
  // path by which pointer is not null.
  if (element == Element::Float) source->floats_ = tensor.float_data().data();
  else source->doubles_ = tensor.double_data().data();
  source->owner_ = std::move(owner);
  return source;
}

std::shared_ptr<TensorSource> TensorSource::computed(std::vector<float> values) {
  std::shared_ptr<TensorSource> source(new TensorSource());
  source->count_ = values.size();
  source->computed_ = std::move(values);
  // The pointer is taken after the move, from the source's own vector, since it must refer to the
  // buffer that lives as long as the source.
  source->floats_ = source->computed_.data();
  source->built_ = true;
  return source;
}

// `position` counts elements, not bytes, and is not checked against `count_`. Doubles are narrowed
// to float here, one at a time.
float TensorSource::at(std::uint64_t position) const {
  if (floats_ != nullptr) return floats_[position];
  if (doubles_ != nullptr) return static_cast<float>(doubles_[position]);
  if (element_ == Element::Float) {
    float value = 0;
    // memcpy because the bytes may start at an address that is not aligned for a float.
    std::memcpy(&value, bytes_ + position * sizeof(float), sizeof(float));
    return value;
  }
  double value = 0;
  std::memcpy(&value, bytes_ + position * sizeof(double), sizeof(double));
  return static_cast<float>(value);
}

void TensorSource::copy(std::uint64_t position, std::uint64_t length, float* out) const {
  // With nothing to copy, either pointer may be null, which memcpy does not allow even for a
  // length of zero.
  if (length == 0) return;
  if (floats_ != nullptr) {
    std::memcpy(out, floats_ + position, length * sizeof(float));
  } else if (bytes_ != nullptr && element_ == Element::Float) {
    std::memcpy(out, bytes_ + position * sizeof(float), length * sizeof(float));
  } else {
    // Only doubles, typed or raw, come here: each one has to be narrowed, so no block copy is
    // possible.
    for (std::uint64_t i = 0; i < length; ++i) out[i] = at(position + i);
  }
}

// Returns null when the stored form is not directly usable as floats (doubles, another byte order,
// an unaligned start); the caller then has to decode a copy.
const float* TensorSource::floats_in_place() const {
  if (floats_ != nullptr) return floats_;
  if (bytes_ == nullptr || element_ != Element::Float || std::endian::native != std::endian::little ||
      reinterpret_cast<std::uintptr_t>(bytes_) % alignof(float) != 0) {
    return nullptr;
  }
  // Little-endian float bytes are the floats themselves: the parsed model's buffer or the
  // mapping holds them for as long as the source lives.
  return reinterpret_cast<const float*>(bytes_);
}

vok_compiler::Result<void> TensorSource::check() const {
  // Only a source backed by a file can turn out unreadable; the others already have their elements
  // in memory.
  if (file_ == nullptr) return {};
  const std::uint64_t size = count_ * (element_ == Element::Float ? sizeof(float) : sizeof(double));
  return file_->check({bytes_, size});
}

void TensorSource::release() const {
  if (releasable_ != nullptr) {
    // Swapping with an empty string gives the buffer itself back, while clearing the string could
    // keep its capacity. `bytes_` is not reset, so nothing may read the source through it
    // afterwards.
    std::string().swap(*releasable_->mutable_raw_data());
    return;
  }
  if (!mapped_ || bytes_ == nullptr) return;
  const std::uint64_t size = count_ * (element_ == Element::Float ? sizeof(float) : sizeof(double));
  const long page_size = sysconf(_SC_PAGESIZE);
  if (page_size <= 0) return;
  const auto page = static_cast<std::uintptr_t>(page_size);
  const auto begin = reinterpret_cast<std::uintptr_t>(bytes_);
  // The start is rounded up and the end down. With pages of 4096, a start of 5000 and a size of
  // 10000, the range ends at 15000 and only [8192, 12288) is dropped.
  const std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t last = (begin + size) / page * page;
  // Only the whole pages inside the range: a page shared with a neighbour stays.
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

namespace {

std::uint64_t product(const Shape& dims) {
  // Starting from 1 gives a scalar, whose dims are empty, its single element; a zero dimension
  // makes the whole count 0.
  std::uint64_t count = 1;
  for (const std::uint64_t d : dims) count *= d;
  return count;
}

// Strides that read `dims` in order (row-major), from stride 1.
std::vector<std::int64_t> row_major(const Shape& dims) {
  // For dims {2, 3, 4} the result is {12, 4, 1}: each stride is the next one times the next
  // dimension.
  std::vector<std::int64_t> strides(dims.size(), 1);
  for (std::size_t i = dims.size(); i > 1; --i) strides[i - 2] = strides[i - 1] * static_cast<std::int64_t>(dims[i - 1]);
  return strides;
}

// The strides that read the elements of (dims, strides) in the same order as `shape`,
// when a single index space does (dimensions merged or split only where they are
// contiguous), else nothing.
std::optional<std::vector<std::int64_t>> restrided(const Shape& dims, const std::vector<std::int64_t>& strides,
                                                   const Shape& shape) {
  Shape old_dims;
  std::vector<std::int64_t> old_strides;
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (dims[i] == 1) continue;  // a unit dimension moves no position
    old_dims.push_back(dims[i]);
    old_strides.push_back(strides[i]);
  }
  std::vector<std::int64_t> result(shape.size(), 0);
  std::size_t oi = 0;
  std::size_t ni = 0;
  // Matches the shortest runs of old and new dimensions with equal products. Dims {4, 6} with
  // strides {1, 4} (a transpose) read as {2, 2, 6}: 4 matches 2 x 2 and gives strides 2 and 1,
  // then 6 keeps stride 4. Read as {24}, both old dimensions fall in one run, and the check below
  // fails because 1 is not 6 x 4.
  while (ni < shape.size() && oi < old_dims.size()) {
    std::size_t nj = ni + 1;
    std::size_t oj = oi + 1;
    std::uint64_t np = shape[ni];
    std::uint64_t op = old_dims[oi];
    while (np != op) {
      if (np < op) {
        if (nj == shape.size()) return std::nullopt;
        np *= shape[nj++];
      } else {
        if (oj == old_dims.size()) return std::nullopt;
        op *= old_dims[oj++];
      }
    }
    // The old dimensions oi..oj-1 must be one contiguous run to be cut anew.
    for (std::size_t k = oi; k + 1 < oj; ++k) {
      if (old_strides[k] != static_cast<std::int64_t>(old_dims[k + 1]) * old_strides[k + 1]) return std::nullopt;
    }
    // The innermost new dimension of the run takes the innermost old stride, and the outer ones
    // are multiplied up from it.
    result[nj - 1] = old_strides[oj - 1];
    for (std::size_t k = nj - 1; k > ni; --k) result[k - 1] = result[k] * static_cast<std::int64_t>(shape[k]);
    ni = nj;
    oi = oj;
  }
  // Any dimensions left over are units (the counts agree), read at stride 0.
  return result;
}

}  // namespace

WeightView WeightView::whole(std::shared_ptr<const TensorSource> source) {
  WeightView view;
  // The dims are read before `source` is moved away below; the other order would go through a null
  // pointer.
  view.dims = {source->count()};
  view.strides = {1};
  view.source = std::move(source);
  return view;
}

WeightView WeightView::of(std::vector<float> values) { return whole(TensorSource::computed(std::move(values))); }

// The count of what the view yields, not of what its source stores: a broadcast view yields more
// elements than it has behind it, a slice may yield fewer.
std::uint64_t WeightView::count() const { return product(dims); }

namespace {

// Gathers the elements in the row-major order of the view's dims. The caller must have checked the
// source, as `read` and `decode` do.
std::vector<float> decode_unchecked(const WeightView& view) {
  // The binding names the members of WeightView by position, so adding or reordering a member
  // there has to be followed here.
  const auto& [source, offset, dims, strides, map, factor] = view;
  const std::uint64_t total = view.count();
  std::vector<float> out(total);
  if (total == 0) return out;
  const std::size_t rank = dims.size();
  // The last axis is read as one run when it is contiguous, element by element otherwise.
  const std::uint64_t run = rank == 0 ? 1 : dims[rank - 1];
  // A scalar is read as one run of one element. For dims {2, 3} with strides {1, 2} the step is 2:
  // the first row reads positions 0, 2, 4, then the odometer adds 1 and the second reads 1, 3, 5.
  const std::int64_t step = rank == 0 ? 1 : strides[rank - 1];
  std::vector<std::uint64_t> counter(rank, 0);
  std::int64_t position = offset;
  for (std::uint64_t done = 0; done < total; done += run) {
    float* row = out.data() + done;
    if (step == 1) {
      source->copy(static_cast<std::uint64_t>(position), run, row);
    } else {
      std::int64_t p = position;
      for (std::uint64_t i = 0; i < run; ++i, p += step) row[i] = source->at(static_cast<std::uint64_t>(p));
    }
    // The next row: the axes before the last, as an odometer.
    for (std::size_t i = rank > 0 ? rank - 1 : 0; i > 0; --i) {
      if (++counter[i - 1] < dims[i - 1]) {
        position += strides[i - 1];
        break;
      }
      // A full axis is rewound to its index 0 before the carry goes to the next outer axis.
      position -= static_cast<std::int64_t>(dims[i - 1] - 1) * strides[i - 1];
      counter[i - 1] = 0;
    }
  }
  // The map is applied to the gathered copy, so other views of the same source still see the
  // stored values.
  if (map == WeightView::Map::Scale) {
    for (float& element : out) element = factor * element;
  } else if (map == WeightView::Map::Negate) {
    for (float& element : out) element = -element;
  }
  return out;
}

}  // namespace

vok_compiler::Result<std::vector<float>> WeightView::read() const {
  if (vok_compiler::Result<void> readable = source->check(); !readable) return std::unexpected(readable.error());
  return decode_unchecked(*this);
}

// The same as `read`, but it throws when the source cannot be read: `as`, `scaled` and `negated`
// return a plain view and have no way to hand back an error.
std::vector<float> WeightView::decode() const {
  if (vok_compiler::Result<void> readable = source->check(); !readable) {
    throw std::runtime_error(readable.error().message);
  }
  return decode_unchecked(*this);
}

// The same elements in the same order under another shape, which must have the same count. Offset,
// map and factor carry over when only the strides change.
WeightView WeightView::as(const Shape& shape) const {
  if (dims == shape) return *this;
  // An empty view reads no position, so zero strides fit any shape, and `restrided` has only
  // nonzero dimensions to match.
  if (count() == 0) {
    WeightView empty = *this;
    empty.dims = shape;
    empty.strides.assign(shape.size(), 0);
    return empty;
  }
  if (std::optional<std::vector<std::int64_t>> next = restrided(dims, strides, shape)) {
    WeightView view = *this;
    view.dims = shape;
    view.strides = std::move(*next);
    return view;
  }
  // No strides fit, for instance when a transposed view is flattened. Decoding applies the map
  // already, so the copy starts with none, and its source is a new one that shares nothing with
  // the old.
  WeightView copy = of(decode());
  copy.dims = shape;
  copy.strides = row_major(shape);
  return copy;
}

// Axis i of the result is axis permutation[i] of `from`: dims {2, 3} with strides {3, 1} under {1,
// 0} become {3, 2} with strides {1, 3}. `base` stays apart because `view` is overwritten while its
// old axes are still needed.
WeightView WeightView::permuted(const Shape& from, const Shape& permutation) const {
  const WeightView base = as(from);
  WeightView view = base;
  for (std::size_t i = 0; i < permutation.size(); ++i) {
    view.dims[i] = base.dims[permutation[i]];
    view.strides[i] = base.strides[permutation[i]];
  }
  return view;
}

// Axes are aligned from the right, and stride 0 repeats an element along an axis: {3, 1} broadcast
// to {2, 3, 4} gets strides {0, 1, 0}.
WeightView WeightView::broadcast(const Shape& from, const Shape& to) const {
  const WeightView base = as(from);
  WeightView view = base;
  view.dims = to;
  view.strides.assign(to.size(), 0);
  for (std::size_t i = 0; i < to.size(); ++i) {
    // Compared as a sum, since the subtraction on the next line would wrap around for unsigned
    // sizes.
    if (i + from.size() < to.size()) continue;  // a leading axis the source lacks
    const std::size_t axis = i + from.size() - to.size();
    view.strides[i] = from[axis] == 1 ? 0 : base.strides[axis];
  }
  return view;
}

// Takes `count[i]` indices on axis i, from `start[i]` by `step[i]`. A negative step works: on
// {10}, start 8, step -3 and count 3 read positions 8, 5, 2.
WeightView WeightView::sliced(const Shape& from, std::span<const std::int64_t> start,
                              std::span<const std::int64_t> step, const Shape& count) const {
  WeightView view = as(from);
  // With nothing taken, `start` is not applied, as it need not lie inside `from`.
  if (product(count) == 0) {
    view.dims = count;
    view.strides.assign(count.size(), 0);
    return view;
  }
  // Every index taken lies inside `from`, so no offset or stride below overflows; an axis
  // of one element never moves, whatever its step (which may be near 2^63).
  for (std::size_t i = 0; i < from.size(); ++i) {
    // The offset uses the old stride, so this must come before the stride is multiplied by the
    // step.
    view.offset += start[i] * view.strides[i];
    view.strides[i] = count[i] == 1 ? 0 : view.strides[i] * step[i];
    view.dims[i] = count[i];
  }
  return view;
}

WeightView WeightView::scaled(float by) const {
  // A view carries a single map, so an earlier one is first decoded into a new source: scaling by
  // 2 and then by 3 stores the doubled values and leaves 3 as the factor. `of` returns a flat
  // view, hence the `as(dims)`.
  WeightView view = map == Map::None ? *this : of(decode()).as(dims);
  view.map = Map::Scale;
  view.factor = by;
  return view;
}

WeightView WeightView::negated() const {
  WeightView view = map == Map::None ? *this : of(decode()).as(dims);
  view.map = Map::Negate;
  view.factor = 1.0F;
  return view;
}

namespace {

// A weight that cannot be read, named by its tensor id as "unknown weight {id}" names it.
vok_compiler::CompileError refusal(vok_compiler::TensorId tensor, const vok_compiler::CompileError& error) {
  return vok_compiler::CompileError::graph("weight " + std::to_string(tensor.value) + ": " + error.message);
}

}  // namespace

// Whether the view is one unmapped, ascending run of its source, possibly starting past its first
// element. Strides of unit dimensions are ignored, since they move nothing: dims {2, 1, 3} with
// strides {3, 0, 1} pass.
bool WeightView::contiguous() const {
  if (source == nullptr || map != Map::None || offset < 0 || strides.size() != dims.size()) return false;
  std::int64_t stride = 1;
  for (std::size_t k = dims.size(); k-- > 0;) {
    if (dims[k] != 1 && strides[k] != stride) return false;
    stride *= static_cast<std::int64_t>(dims[k]);
  }
  // The offset is compared first so that the subtraction cannot wrap.
  return static_cast<std::uint64_t>(offset) <= source->count() &&
         count() <= source->count() - static_cast<std::uint64_t>(offset);
}

// The span points into the source's own buffer, so it is valid only while the source lives and is
// not released. It does not check a file behind the source; `view_into` does that beforehand.
std::optional<std::span<const float>> WeightView::in_place() const {
  if (!contiguous()) return std::nullopt;
  const float* floats = source->floats_in_place();
  if (floats == nullptr) return std::nullopt;
  return std::span<const float>(floats + offset, count());
}

std::unordered_set<const onnx::TensorProto*> WeightsAccess::tensors_read(const Weights& weights) {
  std::unordered_set<const onnx::TensorProto*> read;
  for (const auto& [tensor, view] : weights.entries_) {
    if (view->source != nullptr && view->source->tensor() != nullptr) read.insert(view->source->tensor());
  }
  return read;
}

namespace {

using Entries = std::unordered_map<vok_compiler::TensorId, std::shared_ptr<const WeightView>>;

// The weight tensors of each source together, in the order of their first tensor.
std::vector<std::vector<vok_compiler::TensorId>> grouped_by_source(const Entries& entries,
                                                                   const std::vector<vok_compiler::TensorId>& tensors) {
  std::vector<std::vector<vok_compiler::TensorId>> groups;
  std::unordered_map<const TensorSource*, std::size_t> group_of;
  for (const vok_compiler::TensorId tensor : tensors) {
    // The candidate index is the current number of groups; when the source is already known,
    // `emplace` leaves its entry alone and returns the earlier index. Tensors 1, 2, 3 on sources
    // A, B, A give {1, 3} and {2}.
    const auto [found, added] = group_of.emplace(entries.at(tensor)->source.get(), groups.size());
    if (added) groups.emplace_back();
    groups[found->second].push_back(tensor);
  }
  return groups;
}

// Whether the entries of `group` (one source's weights) hold the only views of their
// source and no copy of the weights shares them: then nothing else reads its bytes.
bool sole_readers(const Entries& entries, const std::vector<vok_compiler::TensorId>& group) {
  // Each view object holds one handle on its source, so a higher count means a view elsewhere. A
  // copy of the weights shares the view objects without raising that count, which the second test
  // catches. A local handle on the source would make this fail too.
  if (entries.at(group.front())->source.use_count() != static_cast<long>(group.size())) return false;
  return std::all_of(group.begin(), group.end(),
                     [&](vok_compiler::TensorId tensor) { return entries.at(tensor).use_count() == 1; });
}

}  // namespace

// Fills `views` with a span for each weight, pointing into its source where possible and otherwise
// into `decoded`. The sources and `decoded` must therefore outlive `views`, through which the
// weights are to be read from then on. After an error both maps keep what was added before it.
vok_compiler::Result<void> WeightsAccess::view_into(const Weights& weights, vok_compiler::TensorValues& decoded,
                                                    vok_compiler::TensorViews& views) {
  for (const std::vector<vok_compiler::TensorId>& group : grouped_by_source(weights.entries_, weights.tensors())) {
    bool in_place = false;
    for (const vok_compiler::TensorId tensor : group) {
      const WeightView& view = *weights.entries_.at(tensor);
      if (vok_compiler::Result<void> readable = view.source->check(); !readable) {
        return std::unexpected(refusal(tensor, readable.error()));
      }
      if (const std::optional<std::span<const float>> kept = view.in_place()) {
        views[tensor] = *kept;
        // One weight read in place keeps the whole source, even if the others of the group were
        // decoded.
        in_place = true;
        continue;
      }
      vok_compiler::Result<std::vector<float>> values = view.read();
      if (!values) return std::unexpected(refusal(tensor, values.error()));
      ++*weights.decodes_;
      std::vector<float>& stored = decoded[tensor] = std::move(*values);
      // The span is made from the stored vector, not from `values`, whose contents have been moved
      // out.
      views[tensor] = stored;
    }
    // Every weight of this source has its own copy now: its bytes can go, unless a view
    // outside these entries (a copy of the weights) still reads them.
    if (!in_place && sole_readers(weights.entries_, group)) weights.entries_.at(group.front())->source->release();
  }
  return {};
}

vok_compiler::Result<void> WeightsAccess::decode_into(Weights&& weights, vok_compiler::TensorValues& values) {
  for (const std::vector<vok_compiler::TensorId>& group : grouped_by_source(weights.entries_, weights.tensors())) {
    // Released once decoded, when these entries are its only readers.
    const bool alone = sole_readers(weights.entries_, group);
    // Taken after `sole_readers`, whose count it would raise, and needed because erasing the
    // group's entries below may drop the last other handle.
    const std::shared_ptr<const TensorSource> held = weights.entries_.at(group.front())->source;
    for (const vok_compiler::TensorId tensor : group) {
      const auto entry = weights.entries_.find(tensor);
      vok_compiler::Result<std::vector<float>> decoded = entry->second->read();
      if (!decoded) {
        // The weights are given up on failure as on success; `values` keeps those decoded so far.
        weights.entries_.clear();
        return std::unexpected(refusal(tensor, decoded.error()));
      }
      values[tensor] = std::move(*decoded);
      ++*weights.decodes_;
      // Dropping each view at once lets sources without other readers go group by group, instead
      // of all at the end.
      weights.entries_.erase(entry);
    }
    if (alone) held->release();
  }
  weights.entries_.clear();
  return {};
}

}  // namespace vok_onnx::detail

namespace vok_onnx {

std::vector<vok_compiler::TensorId> Weights::tensors() const {
  std::vector<vok_compiler::TensorId> ids;
  ids.reserve(entries_.size());
  for (const auto& [id, view] : entries_) ids.push_back(id);
  // The entries are in hash order; sorting by id makes the order of decoding, and which unreadable
  // weight is reported first, repeatable.
  std::sort(ids.begin(), ids.end(), [](vok_compiler::TensorId a, vok_compiler::TensorId b) { return a.value < b.value; });
  return ids;
}

std::uint64_t Weights::elements(vok_compiler::TensorId tensor) const {
  const auto found = entries_.find(tensor);
  // An unknown tensor gives 0, the same as a weight without elements.
  return found == entries_.end() ? 0 : found->second->count();
}

vok_compiler::Result<std::vector<float>> Weights::values(vok_compiler::TensorId tensor) const {
  const auto found = entries_.find(tensor);
  if (found == entries_.end()) {
    return std::unexpected(vok_compiler::CompileError::graph("unknown weight " + std::to_string(tensor.value)));
  }
  // Each call decodes anew and is counted before the read, so a failed read counts as well.
  ++*decodes_;
  vok_compiler::Result<std::vector<float>> values = found->second->read();
  if (!values) return std::unexpected(detail::refusal(tensor, values.error()));
  return values;
}

vok_compiler::Result<std::vector<float>> Weights::take(vok_compiler::TensorId tensor) {
  const auto found = entries_.find(tensor);
  if (found == entries_.end()) {
    return std::unexpected(vok_compiler::CompileError::graph("unknown weight " + std::to_string(tensor.value)));
  }
  // Moved out and erased before reading, so the entry is gone even if the read fails, and a use
  // count of 1 below means that no copy of the weights shares the view. With two weights on one
  // source, taking the first leaves the bytes and taking the second releases them.
  const std::shared_ptr<const detail::WeightView> view = std::move(found->second);
  entries_.erase(found);
  ++*decodes_;
  vok_compiler::Result<std::vector<float>> values = view->read();
  if (!values) return std::unexpected(detail::refusal(tensor, values.error()));
  // The last view of its source, shared with no copy: nothing reads those bytes again.
  if (view.use_count() == 1 && view->source.use_count() == 1) view->source->release();
  return values;
}

// Leaves the entries and their sources untouched, so the decoded values are held in addition to
// the stored ones.
vok_compiler::Result<vok_compiler::TensorValues> Weights::decode_all() const {
  vok_compiler::TensorValues values;
  for (const auto& [id, view] : entries_) {
    ++*decodes_;
    vok_compiler::Result<std::vector<float>> decoded = view->read();
    if (!decoded) return std::unexpected(detail::refusal(id, decoded.error()));
    values.emplace(id, std::move(*decoded));
  }
  return values;
}

void Weights::emplace(vok_compiler::TensorId tensor, std::vector<float> values) {
  detail::WeightsAccess::add(*this, tensor, detail::WeightView::of(std::move(values)));
}

}  // namespace vok_onnx

namespace vok_onnx::detail {

namespace {

// Compares bits, not numbers: 0.0 and -0.0 differ, and a NaN equals a NaN with the same bits.
bool same_bits(float x, float y) { return std::memcmp(&x, &y, sizeof(float)) == 0; }

}  // namespace

// Whether `a`, read as rows x columns, is bit for bit the transpose of `b`, read as columns x
// rows. Only the counts of the views matter, not their dims. Whatever cannot be established,
// including an overflowing or zero count, gives false.
bool transposed_equal(const WeightView& a, const WeightView& b, std::uint64_t rows, std::uint64_t columns) {
  const std::optional<std::uint64_t> count = vok_compiler::checked_mul(rows, columns);
  if (!count || a.count() != *count || b.count() != *count || *count == 0) return false;
  // The comparison below reads the sources directly and would miss an offset, strides or a map, so
  // each view has to be its entire source in order.
  const auto whole = [](const WeightView& view) {
    return view.contiguous() && view.offset == 0 && view.count() == view.source->count();
  };
  if (!whole(a) || !whole(b)) return false;
  // An unreadable source only means "not equal" here; its error is left for whoever decodes the
  // weight.
  if (!a.source->check() || !b.source->check()) return false;
  const TensorSource& left = *a.source;
  const TensorSource& right = *b.source;
  // a[i][j] against b[j][i] at a few spread positions first.
  constexpr std::uint64_t kSamples = 16;
  for (std::uint64_t s = 0; s < kSamples; ++s) {
    const std::uint64_t i = s * (rows - 1) / (kSamples - 1);
    // As 7 is odd, s * 7 % 16 takes each value from 0 to 15 once, which scatters the columns
    // instead of following the diagonal. With 70 rows and 3 columns, s = 15 compares row 69,
    // column 1.
    const std::uint64_t j = (s * 7 % kSamples) * (columns - 1) / (kSamples - 1);
    if (!same_bits(left.at(i * columns + j), right.at(j * rows + i))) return false;
  }
  // Then everything, a block of rows of `a` at a time against the matching columns of
  // `b`, each read in order.
  constexpr std::uint64_t kBlock = 64;
  std::vector<float> block;
  std::vector<float> row;
  for (std::uint64_t first = 0; first < rows; first += kBlock) {
    // The last block may be shorter: 70 rows give heights of 64 and 6.
    const std::uint64_t height = std::min(kBlock, rows - first);
    block.resize(height * columns);
    left.copy(first * columns, height * columns, block.data());
    row.resize(height);
    for (std::uint64_t j = 0; j < columns; ++j) {
      // Column j of the block is one contiguous run in row j of `b`. For 70 rows, the second block
      // and j = 2, it starts at 2 * 70 + 64 = 204.
      right.copy(j * rows + first, height, row.data());
      for (std::uint64_t i = 0; i < height; ++i) {
        if (!same_bits(block[i * columns + j], row[i])) return false;
      }
    }
  }
  return true;
}

}  // namespace vok_onnx::detail
