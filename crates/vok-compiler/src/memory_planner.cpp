#include "memory_planner.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "layout.hpp"
#include "memory_planner_internal.hpp"

namespace vok_compiler {

namespace internal {

namespace {

CompileError invalid_input() { return CompileError::graph("invalid planner input"); }

}  // namespace

Result<void> check_planner_input(const Graph& graph, std::span<const Layout> layouts,
                                 std::span<const Phase> phases) {
  const std::uint64_t tensor_count = graph.tensors.size();
  if (layouts.size() < tensor_count) return std::unexpected(invalid_input());
  for (std::uint64_t i = 0; i < tensor_count; ++i) {
    if (layouts[i].tiles.empty() || layouts[i].alignment == 0) return std::unexpected(invalid_input());
  }
  const auto known = [tensor_count](TensorId id) { return id.value < tensor_count; };
  for (const Phase& phase : phases) {
    if (const auto* compute = std::get_if<Compute>(&phase)) {
      if (compute->op.value >= graph.ops.size()) return std::unexpected(invalid_input());
      const Op& op = graph.ops[compute->op.value];
      if (!known(op.output) || !std::ranges::all_of(op.inputs, known)) {
        return std::unexpected(invalid_input());
      }
    } else {
      for (const Transfer& transfer : std::get<Exchange>(phase).transfers) {
        if (!known(transfer.tensor)) return std::unexpected(invalid_input());
      }
    }
  }
  if (!std::ranges::all_of(graph.outputs, known)) return std::unexpected(invalid_input());
  return {};
}

std::vector<Lifetime> tensor_lifetimes(const Graph& graph, std::span<const Phase> phases) {
  std::vector<Lifetime> result(graph.tensors.size());
  for (std::uint64_t p = 0; p < phases.size(); ++p) {
    if (const auto* compute = std::get_if<Compute>(&phases[p])) {
      const Op& op = graph.ops[compute->op.value];
      result[op.output.value].from = p;
      for (const TensorId input : op.inputs) {
        result[input.value].until = std::max(result[input.value].until, p);
      }
    } else {
      for (const Transfer& transfer : std::get<Exchange>(phases[p]).transfers) {
        result[transfer.tensor.value].until = std::max(result[transfer.tensor.value].until, p);
      }
    }
  }
  for (const TensorId output : graph.outputs) result[output.value].until = phases.size();
  // A tensor that is written but never read would otherwise end before it begins and
  // could share bytes with blocks live while it is written.
  for (Lifetime& lifetime : result) lifetime.until = std::max(lifetime.until, lifetime.from);
  return result;
}

Result<std::uint32_t> block_size(const Tensor& tensor, const Layout& layout) {
  const std::uint64_t share = local_bytes(tensor, layout);
  // Checking the raw share first keeps the rounding below from wrapping 64 bits.
  const std::uint64_t size = share >= kAddressSpace ? kAddressSpace : align_up(share, layout.alignment);
  if (size >= kAddressSpace) {
    return std::unexpected(CompileError::memory("tile share too large for tensor " + tensor.name));
  }
  return static_cast<std::uint32_t>(size);
}

CompileError address_overflow() { return CompileError::memory("address overflow"); }

CompileError data_limit_exceeded(std::uint16_t tile, std::string_view name) {
  std::string message = "tile " + std::to_string(tile) + " exceeds data limit allocating ";
  message += name;
  return CompileError::memory(std::move(message));
}

}  // namespace internal

namespace {

using internal::align_up;
using internal::kAddressSpace;
using internal::Lifetime;

// The address range of a block live at a history's latest phase, and when it dies.
struct Span {
  std::uint32_t address = 0;
  std::uint32_t end = 0;
  std::uint64_t until = 0;
};

// One placed block as later searches see it.
struct Block {
  Lifetime life;
  std::uint32_t address = 0;
  std::uint32_t end = 0;
};

// The lowest start that is `base`, or a multiple of `alignment` above it, such that
// [start, start + size) meets none of `spans` (ordered by address). One sweep: a span
// that ends at or below the candidate can no longer meet it, one that begins at or
// above its end cannot either and neither can any later span, and one in between moves
// the candidate to the first admissible start past it. The result may pass 32 bits.
template <class AlignUp>
std::uint64_t lowest_fit(std::span<const Span> spans, std::uint32_t base, std::uint32_t size,
                         AlignUp align) {
  std::uint64_t start = base;
  for (const Span& span : spans) {
    if (span.end <= start) continue;
    if (span.address >= start + size) break;
    start = align(span.end);
  }
  return start;
}

// The same, with the rounding done by a mask when the alignment is a power of two,
// as it always is under the layout policy: a division per step would dominate the sweep.
std::uint64_t lowest_fit(std::span<const Span> spans, std::uint32_t base, std::uint32_t size,
                         std::uint32_t alignment) {
  if ((alignment & (alignment - 1)) == 0) {
    const std::uint64_t low_bits = std::uint64_t{alignment} - 1;
    return lowest_fit(spans, base, size,
                      [low_bits](std::uint64_t end) { return (end + low_bits) & ~low_bits; });
  }
  return lowest_fit(spans, base, size,
                    [alignment](std::uint64_t end) { return align_up(end, alignment); });
}

// Everything one tile has been given so far, shared by every tile given the same
// tensors in the same order (their blocks then lie at the same addresses too).
//
// Blocks that begin at the latest start so far are appended to `ascending`, whose
// starts therefore never decrease; the others go to `earlier`. `live` holds, ordered by
// address, the blocks live at phase `latest`. A search for a lifetime that begins at or
// after `latest` only meets blocks live at its start (nothing on the tile begins later),
// so it sweeps `live` once; an earlier lifetime gathers its overlapping blocks from the
// prefix of `ascending` that begins in time, and from `earlier`, and sorts them.
class History {
 public:
  std::uint64_t lowest_start(Lifetime life, std::uint32_t base, std::uint32_t size,
                             std::uint32_t alignment, std::vector<Span>& scratch) {
    if (life.from >= latest_) {
      advance_to(life.from);
      return lowest_fit(live_, base, size, alignment);
    }
    scratch.clear();
    const auto begun = std::ranges::upper_bound(ascending_, life.until, {},
                                                [](const Block& block) { return block.life.from; });
    for (auto block = ascending_.begin(); block != begun; ++block) {
      if (block->life.until >= life.from) scratch.push_back(Span{block->address, block->end, 0});
    }
    for (const Block& block : earlier_) {
      if (block.life.from <= life.until && block.life.until >= life.from) {
        scratch.push_back(Span{block.address, block.end, 0});
      }
    }
    std::ranges::sort(scratch, {}, &Span::address);
    return lowest_fit(scratch, base, size, alignment);
  }

  // Records a block found by lowest_start for the same lifetime. No block placed from
  // now on begins before `horizon`, so blocks that end before it can be forgotten.
  void record(Lifetime life, std::uint32_t address, std::uint32_t size, std::uint64_t horizon) {
    const Block block{life, address, address + size};
    if (life.from >= latest_) {
      ascending_.push_back(block);
    } else {
      earlier_.push_back(block);
    }
    if (ascending_.size() + earlier_.size() >= forget_at_) {
      const auto ended = [horizon](const Block& old) { return old.life.until < horizon; };
      std::erase_if(ascending_, ended);
      std::erase_if(earlier_, ended);
      forget_at_ = std::max<std::size_t>(kFirstForget, 2 * (ascending_.size() + earlier_.size()));
    }
    if (life.from <= latest_ && life.until >= latest_) {
      const auto at = std::ranges::upper_bound(live_, address, {}, &Span::address);
      live_.insert(at, Span{address, block.end, life.until});
      live_min_until_ = std::min(live_min_until_, life.until);
    }
  }

 private:
  void advance_to(std::uint64_t phase) {
    if (phase <= latest_) return;
    latest_ = phase;
    if (live_min_until_ >= phase) return;
    // One pass keeps the spans still live, in order, and finds the next to end.
    std::uint64_t next_end = std::numeric_limits<std::uint64_t>::max();
    auto kept = live_.begin();
    for (const Span& span : live_) {
      if (span.until < phase) continue;
      *kept++ = span;
      next_end = std::min(next_end, span.until);
    }
    live_.erase(kept, live_.end());
    live_min_until_ = next_end;
  }

  static constexpr std::size_t kFirstForget = 256;

  std::vector<Block> ascending_;
  std::vector<Block> earlier_;
  std::size_t forget_at_ = kFirstForget;  // looks for ended blocks once this many are kept
  std::vector<Span> live_;
  std::uint64_t latest_ = 0;
  std::uint64_t live_min_until_ = std::numeric_limits<std::uint64_t>::max();
};

// Tiles with equal histories form a group and are searched once. While one tensor is
// placed, `hits` counts the group's distinct tiles in the tensor's layout, and `target`
// and `address` remember where the group's tiles go once the first of them is placed.
struct Group {
  History history;
  std::uint32_t members = 0;
  std::uint64_t counted_for = 0;  // tensor stamp that `hits` belongs to
  std::uint32_t hits = 0;
  std::uint64_t placed_for = 0;  // tensor stamp that `target` and `address` belong to
  std::uint32_t target = 0;
  std::uint32_t address = 0;
};

// The working state of one planning call: the groups and which tile is in which.
class TileGroups {
 public:
  explicit TileGroups(std::size_t tile_span) : group_of_(tile_span, 0), mark_(tile_span, 0) {
    groups_.emplace_back();
    groups_.front().members = static_cast<std::uint32_t>(tile_span);
  }

  // Places the `index`-th tensor on every tile of `tiles` in order, appending one
  // allocation per tile to `result`.
  // No tensor placed after this one begins before `horizon`.
  Result<void> place(const Tensor& tensor, std::uint64_t index, std::span<const std::uint16_t> tiles,
                     Lifetime life, std::uint64_t horizon, std::uint32_t size,
                     std::uint32_t alignment, const CompilerOptions& options,
                     std::vector<Allocation>& result) {
    // A tile's mark says how far this tensor has got with it: `counted`, then `placed`.
    const std::uint64_t stamp = index + 1;
    const std::uint64_t counted = 2 * stamp;
    const std::uint64_t placed = counted + 1;
    for (const std::uint16_t tile : tiles) {
      if (mark_[tile] == counted) continue;
      mark_[tile] = counted;
      Group& group = groups_[group_of_[tile]];
      if (group.counted_for != stamp) {
        group.counted_for = stamp;
        group.hits = 0;
      }
      ++group.hits;
    }

    for (const std::uint16_t tile : tiles) {
      std::uint32_t address = 0;
      if (mark_[tile] == placed) {
        // The tile is listed again: its own history now holds this tensor's first block.
        const std::uint32_t alone = detach(tile);
        Result<std::uint32_t> found = search(groups_[alone].history, tensor, tile, life, size,
                                             alignment, options);
        if (!found) return std::unexpected(found.error());
        address = *found;
        groups_[alone].history.record(life, address, size, horizon);
      } else {
        mark_[tile] = placed;
        const std::uint32_t source = group_of_[tile];
        if (groups_[source].placed_for != stamp) {
          Result<std::uint32_t> found = search(groups_[source].history, tensor, tile, life, size,
                                               alignment, options);
          if (!found) return std::unexpected(found.error());
          // A group whose tiles all take this tensor keeps its history and grows it;
          // otherwise the tiles that take it leave with a copy.
          const std::uint32_t target =
              groups_[source].hits == groups_[source].members ? source : copy_of(source);
          groups_[target].history.record(life, *found, size, horizon);
          groups_[source].placed_for = stamp;
          groups_[source].target = target;
          groups_[source].address = *found;
        }
        address = groups_[source].address;
        move(tile, groups_[source].target);
      }
      result.push_back(Allocation{tensor.id, tile, address, size, life.from, life.until});
    }
    release_emptied();
    return {};
  }

 private:
  Result<std::uint32_t> search(History& history, const Tensor& tensor, std::uint16_t tile,
                               Lifetime life, std::uint32_t size, std::uint32_t alignment,
                               const CompilerOptions& options) {
    const std::uint64_t start = history.lowest_start(life, options.data_base, size, alignment, scratch_);
    const std::uint64_t end = start + size;
    if (end >= kAddressSpace) return std::unexpected(internal::address_overflow());
    if (end > options.data_limit) {
      return std::unexpected(internal::data_limit_exceeded(tile, tensor.name));
    }
    return static_cast<std::uint32_t>(start);
  }

  std::uint32_t new_group() {
    if (!free_.empty()) {
      const std::uint32_t id = free_.back();
      free_.pop_back();
      return id;
    }
    groups_.emplace_back();
    return static_cast<std::uint32_t>(groups_.size() - 1);
  }

  std::uint32_t copy_of(std::uint32_t source) {
    const std::uint32_t id = new_group();
    groups_[id].history = groups_[source].history;
    return id;
  }

  // Gives `tile` a new group of its own with its current history. Always a copy: the
  // current group may still be where later tiles of this tensor are headed.
  std::uint32_t detach(std::uint16_t tile) {
    const std::uint32_t alone = copy_of(group_of_[tile]);
    move(tile, alone);
    return alone;
  }

  void move(std::uint16_t tile, std::uint32_t to) {
    const std::uint32_t from = group_of_[tile];
    if (from == to) return;
    group_of_[tile] = to;
    ++groups_[to].members;
    if (--groups_[from].members == 0) emptied_.push_back(from);
  }

  // Frees the groups left without tiles, once the tensor is placed: until then a group
  // that lost its last tile may still receive the tensor's later tiles, and lose them
  // again, so an id can be listed twice.
  void release_emptied() {
    std::ranges::sort(emptied_);
    const auto repeated = std::ranges::unique(emptied_);
    emptied_.erase(repeated.begin(), repeated.end());
    for (const std::uint32_t id : emptied_) {
      if (groups_[id].members != 0) continue;
      groups_[id] = Group{};
      free_.push_back(id);
    }
    emptied_.clear();
  }

  std::vector<Group> groups_;
  std::vector<std::uint32_t> free_;
  std::vector<std::uint32_t> emptied_;
  std::vector<std::uint32_t> group_of_;
  std::vector<std::uint64_t> mark_;
  std::vector<Span> scratch_;
};

}  // namespace

std::uint32_t align_u32(std::uint32_t value, std::uint32_t alignment) {
  if (alignment == 0) return value;
  return static_cast<std::uint32_t>(align_up(value, alignment));
}

Result<std::vector<Allocation>> plan_memory(const Graph& graph, std::span<const Layout> layouts,
                                            std::span<const Phase> phases,
                                            const CompilerOptions& options) {
  if (auto checked = internal::check_planner_input(graph, layouts, phases); !checked) {
    return std::unexpected(checked.error());
  }
  const std::vector<Lifetime> live = internal::tensor_lifetimes(graph, phases);

  std::size_t tile_span = 0;
  std::size_t total = 0;
  for (const Tensor& tensor : graph.tensors) {
    const std::vector<std::uint16_t>& tiles = layouts[tensor.id.value].tiles;
    tile_span = std::max<std::size_t>(tile_span, std::size_t{*std::ranges::max_element(tiles)} + 1);
    total += tiles.size();
  }

  // Entry i: the earliest start of tensor i and of every tensor placed after it.
  std::vector<std::uint64_t> horizon(graph.tensors.size());
  std::uint64_t earliest = std::numeric_limits<std::uint64_t>::max();
  for (std::size_t i = graph.tensors.size(); i-- > 0;) {
    earliest = std::min(earliest, live[graph.tensors[i].id.value].from);
    horizon[i] = earliest;
  }

  TileGroups groups(tile_span);
  std::vector<Allocation> result;
  result.reserve(total);
  for (std::uint64_t index = 0; index < graph.tensors.size(); ++index) {
    const Tensor& tensor = graph.tensors[index];
    const Layout& layout = layouts[tensor.id.value];
    Result<std::uint32_t> size = internal::block_size(tensor, layout);
    if (!size) return std::unexpected(size.error());
    if (auto placed = groups.place(tensor, index, layout.tiles, live[tensor.id.value],
                                   horizon[index], *size, layout.alignment, options, result);
        !placed) {
      return std::unexpected(placed.error());
    }
  }
  return result;
}

}  // namespace vok_compiler
