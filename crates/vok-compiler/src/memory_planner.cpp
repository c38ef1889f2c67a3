#include "vok_compiler/memory_planner.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vok_compiler/layout.hpp"
#include "vok_compiler/partition.hpp"
#include "memory_planner_internal.hpp"
#include "range_set.hpp"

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
    // Layouts and lifetimes are looked up by id: an id must be the tensor's position.
    if (graph.tensors[i].id.value != i) return std::unexpected(invalid_input());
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
  // Each lifetime first spans the phases that touch the tensor, earliest to latest, so
  // that a read placed before the write (or a second write) still finds its bytes.
  constexpr std::uint64_t kUntouched = std::numeric_limits<std::uint64_t>::max();
  std::vector<Lifetime> result(graph.tensors.size(), Lifetime{kUntouched, 0});
  std::vector<bool> written(graph.tensors.size(), false);
  const auto touch = [&result](TensorId id, std::uint64_t phase) {
    Lifetime& lifetime = result[id.value];
    lifetime.from = std::min(lifetime.from, phase);
    lifetime.until = std::max(lifetime.until, phase);
  };
  for (std::uint64_t p = 0; p < phases.size(); ++p) {
    if (const auto* compute = std::get_if<Compute>(&phases[p])) {
      const Op& op = graph.ops[compute->op.value];
      touch(op.output, p);
      written[op.output.value] = true;
      for (const TensorId input : op.inputs) touch(input, p);
    } else {
      for (const Transfer& transfer : std::get<Exchange>(phases[p]).transfers) touch(transfer.tensor, p);
    }
  }
  // What no phase writes (inputs, weights) holds its data from the start of the program.
  for (std::size_t i = 0; i < result.size(); ++i) {
    if (!written[i]) result[i].from = 0;
  }
  for (const TensorId output : graph.outputs) result[output.value].until = phases.size();
  return result;
}

PlacementOrder placement_order(const Graph& graph, std::span<const Layout> layouts,
                               std::span<const Phase> phases, std::span<const Lifetime> live,
                               bool received, bool exact) {
  PlacementOrder order;
  // The received pieces: tensor, tile and lifetime, in exchange and transfer order.
  struct Piece {
    TensorId tensor;
    std::uint16_t tile;
    Lifetime life;
    std::optional<std::uint32_t> bytes;
    std::optional<std::uint64_t> offset;
  };
  std::vector<Piece> pieces;
  if (received) {
    // (tensor, tile) -> the pieces the latest exchange to deliver it there delivered
    // (one unless exact ranges); only looked up.
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> delivered;
    const auto key = [](TensorId tensor, std::uint16_t tile) { return (tensor.value << 16) | tile; };
    for (std::uint64_t p = 0; p < phases.size(); ++p) {
      if (const auto* exchange = std::get_if<Exchange>(&phases[p])) {
        for (const Transfer& transfer : exchange->transfers) {
          std::vector<std::size_t>& latest = delivered[key(transfer.tensor, transfer.destination_tile)];
          if (!latest.empty() && pieces[latest.front()].life.from != p) latest.clear();
          latest.push_back(pieces.size());
          pieces.push_back(Piece{transfer.tensor, transfer.destination_tile, Lifetime{p, p},
                                 exact ? std::optional(transfer.bytes) : std::nullopt,
                                 exact ? transfer.offset : std::nullopt});
        }
        continue;
      }
      if (delivered.empty()) continue;
      const auto& compute = std::get<Compute>(phases[p]);
      const Op& op = graph.ops[compute.op.value];
      for (const KernelCommand& command : compute.commands) {
        for (const TensorId input : op.inputs) {
          const auto found = delivered.find(key(input, command.tile));
          if (found == delivered.end()) continue;
          for (const std::size_t piece : found->second) pieces[piece].life.until = p;
        }
      }
    }
  }
  order.received_tiles.reserve(pieces.size());
  for (const Piece& piece : pieces) order.received_tiles.push_back(piece.tile);

  // Runs of pieces with one tensor and one lifetime: [first, last) into `pieces`.
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  for (std::size_t i = 0; i < pieces.size();) {
    std::size_t j = i + 1;
    while (j < pieces.size() && !exact && pieces[j].tensor == pieces[i].tensor &&
           pieces[j].life.from == pieces[i].life.from && pieces[j].life.until == pieces[i].life.until) {
      ++j;
    }
    runs.emplace_back(i, j);
    i = j;
  }

  order.items.reserve(graph.tensors.size() + runs.size());
  std::size_t next_run = 0;
  const auto add_runs_before = [&](std::uint64_t from) {
    for (; next_run < runs.size() && pieces[runs[next_run].first].life.from < from; ++next_run) {
      const auto [first, last] = runs[next_run];
      order.items.push_back(PlacementItem{
          pieces[first].tensor, std::span<const std::uint16_t>(order.received_tiles).subspan(first, last - first),
          pieces[first].life, pieces[first].bytes, pieces[first].offset});
    }
  };
  for (const Tensor& tensor : graph.tensors) {
    const Lifetime life = live[tensor.id.value];
    add_runs_before(life.from);
    order.items.push_back(PlacementItem{tensor.id, layouts[tensor.id.value].tiles, life});
  }
  add_runs_before(std::numeric_limits<std::uint64_t>::max());
  return order;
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

using internal::kAddressSpace;
using internal::Lifetime;
using internal::RangeSet;
using internal::Starts;
using internal::sweep_lowest_fit;

// One placed block as later searches see it.
struct Block {
  Lifetime life;
  std::uint32_t address = 0;
  std::uint32_t end = 0;
};

// When a block live at the history's latest start stops being live, by its address.
struct Expiry {
  std::uint64_t until = 0;
  std::uint32_t address = 0;
  // Orders a heap so that its front is the block that ends first.
  friend bool operator<(const Expiry& a, const Expiry& b) { return a.until > b.until; }
};

// Everything one tile has been given so far, shared by every tile given the same
// tensors in the same order (their blocks then lie at the same addresses too).
//
// No block recorded so far begins after `latest`, the latest start searched for. A
// search for a lifetime [from, until] therefore meets:
// - when from >= latest: the blocks live at `from`. `live` holds the blocks live at
//   `latest` by address, and `expiry` says when each leaves it, so moving `latest` up
//   to `from` drops just the blocks that end before it;
// - when from < latest <= until and every block still kept lives at `from` or later (a
//   weight declared between operations, live from phase 0): every block kept. `all` holds
//   their union by address, built on first need and then grown block by block;
// - otherwise (a lifetime that ends before the latest start, such as a weight nothing
//   reads, or one that begins after a kept block ended, which only hand-made phase lists
//   give): the kept blocks that meet it, gathered and sorted.
// Each of the first two is a short sweep or one descent of a balanced tree (RangeSet).
class History {
 public:
  std::uint64_t lowest_start(Lifetime life, std::uint32_t size, const Starts& starts,
                             std::vector<Block>& scratch) {
    if (life.from >= latest_) {
      advance_to(life.from);
      return live_.lowest_fit(size, starts);
    }
    if (life.until >= latest_ && life.from <= kept_min_until_) {
      if (!all_built_) build_all();
      return all_.lowest_fit(size, starts);
    }
    scratch.clear();
    for (const Block& block : kept_) {
      if (lifetimes_overlap(life.from, life.until, block.life.from, block.life.until)) {
        scratch.push_back(block);
      }
    }
    std::ranges::sort(scratch, {}, &Block::address);
    return sweep_lowest_fit(scratch, size, starts);
  }

  // Records a block found by lowest_start for the same lifetime. No block placed from
  // now on begins before `horizon`, so blocks that end before it can be forgotten.
  void record(Lifetime life, std::uint32_t address, std::uint32_t size, std::uint64_t horizon) {
    // An empty block lies at the base (nothing can start below it) and so can never
    // share a byte with a block placed later; only lifetimes need to know it.
    if (size == 0) return;
    const Block block{life, address, address + size};
    kept_.push_back(block);
    kept_min_until_ = std::min(kept_min_until_, life.until);
    if (all_built_) all_.unite(block.address, block.end);
    if (life.until >= latest_) {
      live_.insert(block.address, block.end);
      expiry_.push_back(Expiry{life.until, block.address});
      std::push_heap(expiry_.begin(), expiry_.end());
    }
    if (kept_.size() >= forget_at_) forget(horizon);
  }

 private:
  void advance_to(std::uint64_t phase) {
    if (phase <= latest_) return;
    latest_ = phase;
    while (!expiry_.empty() && expiry_.front().until < phase) {
      live_.erase(expiry_.front().address);
      std::pop_heap(expiry_.begin(), expiry_.end());
      expiry_.pop_back();
    }
  }

  void build_all() {
    all_.clear();
    for (const Block& block : kept_) all_.unite(block.address, block.end);
    all_built_ = true;
  }

  // Drops the kept blocks that end before `horizon`; the union of the rest is built
  // again when next needed.
  void forget(std::uint64_t horizon) {
    const auto ended = [horizon](const Block& block) { return block.life.until < horizon; };
    if (std::erase_if(kept_, ended) != 0) {
      all_built_ = false;
      all_.clear();
      kept_min_until_ = std::numeric_limits<std::uint64_t>::max();
      for (const Block& block : kept_) kept_min_until_ = std::min(kept_min_until_, block.life.until);
    }
    forget_at_ = std::max<std::size_t>(kFirstForget, 2 * kept_.size());
  }

  static constexpr std::size_t kFirstForget = 256;

  RangeSet live_;
  std::vector<Expiry> expiry_;  // a heap, front the first to end
  std::uint64_t latest_ = 0;
  std::vector<Block> kept_;     // in placement order
  std::uint64_t kept_min_until_ = std::numeric_limits<std::uint64_t>::max();
  std::size_t forget_at_ = kFirstForget;  // looks for ended blocks once this many are kept
  RangeSet all_;
  bool all_built_ = false;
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

  // The tile of the block that last failed by ending past data_limit, if any did.
  [[nodiscard]] std::optional<std::uint16_t> window_tile() const { return window_tile_; }

 private:
  Result<std::uint32_t> search(History& history, const Tensor& tensor, std::uint16_t tile,
                               Lifetime life, std::uint32_t size, std::uint32_t alignment,
                               const CompilerOptions& options) {
    const std::uint64_t start =
        history.lowest_start(life, size, Starts(options.data_base, alignment), scratch_);
    const std::uint64_t end = start + size;
    if (end >= kAddressSpace) return std::unexpected(internal::address_overflow());
    if (end > options.data_limit) {
      window_tile_ = tile;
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
  std::vector<Block> scratch_;
  std::optional<std::uint16_t> window_tile_;
};

}  // namespace

std::uint32_t align_u32(std::uint32_t value, std::uint32_t alignment) {
  if (alignment == 0) return value;
  return static_cast<std::uint32_t>(align_up(value, alignment));
}

std::expected<std::vector<Allocation>, internal::PlanFailure> internal::plan_memory_detailed(
    const Graph& graph, std::span<const Layout> layouts, std::span<const Phase> phases,
    const CompilerOptions& options) {
  if (auto checked = internal::check_planner_input(graph, layouts, phases); !checked) {
    return std::unexpected(PlanFailure{checked.error()});
  }
  const std::vector<Lifetime> live = internal::tensor_lifetimes(graph, phases);
  const internal::PlacementOrder order =
      internal::placement_order(graph, layouts, phases, live, plans_received_pieces(options),
                                options.exchange == ExchangeRule::Exact);

  std::size_t tile_span = 0;
  std::size_t total = 0;
  for (const internal::PlacementItem& item : order.items) {
    tile_span = std::max<std::size_t>(tile_span, std::size_t{*std::ranges::max_element(item.tiles)} + 1);
    total += item.tiles.size();
  }

  // Entry i: the earliest start of item i and of every item placed after it.
  std::vector<std::uint64_t> horizon(order.items.size());
  std::uint64_t earliest = std::numeric_limits<std::uint64_t>::max();
  for (std::size_t i = order.items.size(); i-- > 0;) {
    earliest = std::min(earliest, order.items[i].life.from);
    horizon[i] = earliest;
  }

  TileGroups groups(tile_span);
  std::vector<Allocation> result;
  result.reserve(total);
  for (std::uint64_t index = 0; index < order.items.size(); ++index) {
    const internal::PlacementItem& item = order.items[index];
    const Tensor& tensor = graph.tensors[item.tensor.value];
    const Layout& layout = layouts[item.tensor.value];
    Result<std::uint32_t> size = item.bytes ? Result<std::uint32_t>(align_u32(*item.bytes, layout.alignment))
                                            : internal::block_size(tensor, layout);
    if (!size) return std::unexpected(PlanFailure{size.error()});
    if (item.bytes && *size < *item.bytes) {
      return std::unexpected(PlanFailure{CompileError::memory("tile share too large for tensor " + tensor.name)});
    }
    const std::size_t first = result.size();
    if (auto placed = groups.place(tensor, index, item.tiles, item.life, horizon[index], *size,
                                   layout.alignment, options, result);
        !placed) {
      return std::unexpected(PlanFailure{placed.error(), groups.window_tile()});
    }
    if (options.exchange == ExchangeRule::Exact) {
      // Which bytes of the tensor each block holds: a received range its own, a share
      // the elements of its tile position.
      for (std::size_t j = 0; j < item.tiles.size(); ++j) {
        result[first + j].offset = item.offset ? *item.offset
                                               : share_range(tensor.elements(), item.tiles.size(), j).begin *
                                                     vok_compiler::size(tensor.dtype);
      }
    }
  }
  return result;
}

Result<std::vector<Allocation>> plan_memory(const Graph& graph, std::span<const Layout> layouts,
                                            std::span<const Phase> phases,
                                            const CompilerOptions& options) {
  std::expected<std::vector<Allocation>, internal::PlanFailure> plan =
      internal::plan_memory_detailed(graph, layouts, phases, options);
  if (!plan) return std::unexpected(std::move(plan.error().error));
  return std::move(*plan);
}

}  // namespace vok_compiler
