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
                               bool received) {
  PlacementOrder order;
  // The received pieces: tensor, tile and lifetime, in exchange and transfer order.
  struct Piece {
    TensorId tensor;
    std::uint16_t tile;
    Lifetime life;
  };
  std::vector<Piece> pieces;
  if (received) {
    // (tensor, tile) -> the piece last delivered there; only looked up.
    std::unordered_map<std::uint64_t, std::size_t> delivered;
    const auto key = [](TensorId tensor, std::uint16_t tile) { return (tensor.value << 16) | tile; };
    for (std::uint64_t p = 0; p < phases.size(); ++p) {
      if (const auto* exchange = std::get_if<Exchange>(&phases[p])) {
        for (const Transfer& transfer : exchange->transfers) {
          delivered[key(transfer.tensor, transfer.destination_tile)] = pieces.size();
          pieces.push_back(Piece{transfer.tensor, transfer.destination_tile, Lifetime{p, p}});
        }
        continue;
      }
      if (delivered.empty()) continue;
      const auto& compute = std::get<Compute>(phases[p]);
      const Op& op = graph.ops[compute.op.value];
      for (const KernelCommand& command : compute.commands) {
        for (const TensorId input : op.inputs) {
          const auto found = delivered.find(key(input, command.tile));
          if (found != delivered.end()) pieces[found->second].life.until = p;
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
    while (j < pieces.size() && pieces[j].tensor == pieces[i].tensor &&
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
          pieces[first].life});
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

using internal::align_up;
using internal::kAddressSpace;
using internal::Lifetime;

// The admissible starts: `base` itself, or a multiple of the alignment above it.
// Rounding is a mask when the alignment is a power of two, as it always is under the
// layout policy: a division per step would dominate a sweep.
class Starts {
 public:
  Starts(std::uint32_t base, std::uint32_t alignment)
      : base_(base), alignment_(alignment), mask_((alignment & (alignment - 1)) == 0 ? alignment - 1 : 0),
        power_of_two_((alignment & (alignment - 1)) == 0) {}

  std::uint32_t base() const { return base_; }

  // The lowest admissible start at or above `address` (which is never below the base).
  // May pass 32 bits.
  std::uint64_t first_from(std::uint64_t address) const {
    if (address == base_) return address;
    return power_of_two_ ? (address + mask_) & ~std::uint64_t{mask_} : align_up(address, alignment_);
  }

 private:
  std::uint32_t base_;
  std::uint32_t alignment_;
  std::uint32_t mask_;
  bool power_of_two_;
};

// The lowest start that `starts` admits such that [start, start + size) meets none of
// `ranges` (ordered by address, each with `address` and `end`). One sweep: a range that
// ends at or below the candidate can no longer meet it, one that begins at or above its
// end cannot either and neither can any later range, and one in between moves the
// candidate to the first admissible start past it. The result may pass 32 bits.
template <class Ranges>
std::uint64_t sweep_lowest_fit(const Ranges& ranges, std::uint32_t size, const Starts& starts) {
  std::uint64_t start = starts.base();
  for (const auto& range : ranges) {
    if (range.end <= start) continue;
    if (range.address >= start + size) break;
    start = starts.first_from(range.end);
  }
  return start;
}

// Byte ranges [address, end) on one tile, none empty and no two sharing a byte, ordered
// by address. A few are kept in a sorted vector and swept; once there are more than
// kMostFlat, in a treap whose nodes live in one array (so that copying the set is still
// copying vectors). Each node also holds, for its subtree, the lowest address, the
// highest end and the widest gap between neighbouring ranges, which lets `lowest_fit`
// skip every subtree too tight for a block and find the lowest admissible start without
// a sweep. The set goes back to the vector when it falls below kFewestInTree.
class RangeSet {
 public:
  // Precondition: [address, end) shares no byte with a range of the set.
  void insert(std::uint32_t address, std::uint32_t end) {
    if (!in_tree_) {
      flat_.insert(std::ranges::upper_bound(flat_, address, {}, &Range::address), Range{address, end});
      if (flat_.size() > kMostFlat) to_tree();
      return;
    }
    root_ = insert_at(root_, make(address, end));
    ++count_;
  }

  // Precondition: a range of the set begins at `address`.
  void erase(std::uint32_t address) {
    if (!in_tree_) {
      flat_.erase(std::ranges::lower_bound(flat_, address, {}, &Range::address));
      return;
    }
    root_ = erase_at(root_, address);
    if (--count_ < kFewestInTree) to_flat();
  }

  // Adds [address, end) as part of the set's union: the ranges that share a byte with
  // it are replaced by one range that covers them all. Ranges that only touch it stay
  // apart, so that every address strictly inside a range is strictly inside one of the
  // ranges that were added.
  void unite(std::uint32_t address, std::uint32_t end) {
    if (!in_tree_) {
      // Ends rise with addresses: the ranges met are those from the first that ends
      // past `address` to the last that begins before `end`.
      const auto first = std::ranges::partition_point(flat_, [address](const Range& r) { return r.end <= address; });
      const auto last = std::ranges::partition_point(first, flat_.end(), [end](const Range& r) { return r.address < end; });
      if (first == last) {
        flat_.insert(first, Range{address, end});
        if (flat_.size() > kMostFlat) to_tree();
        return;
      }
      first->address = std::min(first->address, address);
      first->end = std::max(std::prev(last)->end, end);
      flat_.erase(std::next(first), last);
      return;
    }
    auto [below, rest] = split(root_, address);
    auto [inside, above] = split(rest, end);
    std::uint32_t low = address;
    std::uint32_t high = end;
    if (inside != kNil) {
      high = std::max(high, nodes_[inside].high);
      count_ -= release(inside);
    }
    // Of the ranges below `address`, only the last can reach past it.
    if (below != kNil && nodes_[below].high > address) {
      const std::uint32_t last = last_address(below);
      high = std::max(high, nodes_[below].high);
      low = last;
      auto [kept, at] = split(below, last);
      count_ -= release(at);
      below = kept;
    }
    root_ = join(join(below, make(low, high)), above);
    ++count_;
  }

  void clear() { *this = RangeSet{}; }

  // The lowest start that `starts` admits such that [start, start + size) shares no byte
  // with a range of the set. Every range lies at or above the base. May pass 32 bits.
  std::uint64_t lowest_fit(std::uint32_t size, const Starts& starts) const {
    if (!in_tree_) return sweep_lowest_fit(flat_, size, starts);
    std::uint64_t found = kNone;
    if (search(root_, starts.base(), size, starts, found)) return found;
    return starts.first_from(nodes_[root_].high);
  }

 private:
  static constexpr std::size_t kMostFlat = 256;
  static constexpr std::size_t kFewestInTree = 64;

  struct Range {
    std::uint32_t address;
    std::uint32_t end;
  };

  void to_tree() {
    for (const Range& range : flat_) root_ = insert_at(root_, make(range.address, range.end));
    count_ = flat_.size();
    flat_.clear();
    in_tree_ = true;
  }

  void to_flat() {
    flat_.clear();
    append_in_order(root_);
    nodes_.clear();
    free_.clear();
    root_ = kNil;
    count_ = 0;
    in_tree_ = false;
  }

  void append_in_order(std::uint32_t node) {
    if (node == kNil) return;
    append_in_order(nodes_[node].left);
    flat_.push_back(Range{nodes_[node].address, nodes_[node].end});
    append_in_order(nodes_[node].right);
  }

  static constexpr std::uint32_t kNil = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

  struct Node {
    std::uint32_t address;
    std::uint32_t end;
    std::uint32_t low;   // lowest address in the subtree
    std::uint32_t high;  // highest end in the subtree
    std::uint32_t gap;   // widest gap between neighbouring ranges of the subtree
    std::uint32_t priority;
    std::uint32_t left = kNil;
    std::uint32_t right = kNil;
  };

  // Looks through the gaps of the subtree at `node` in address order, the first of which
  // begins at `before` (the end of the range before the subtree). True with `found` set
  // when one admits the block.
  bool search(std::uint32_t node, std::uint64_t before, std::uint32_t size, const Starts& starts,
              std::uint64_t& found) const {
    if (node == kNil) return false;
    const Node& n = nodes_[node];
    if (std::max<std::uint64_t>(n.low - before, n.gap) < size) return false;
    if (search(n.left, before, size, starts, found)) return true;
    const std::uint64_t start = starts.first_from(n.left == kNil ? before : nodes_[n.left].high);
    if (start + size <= n.address) {
      found = start;
      return true;
    }
    return search(n.right, n.end, size, starts, found);
  }

  std::uint32_t make(std::uint32_t address, std::uint32_t end) {
    // A fixed sequence of priorities (a 32-bit xorshift), so that planning stays
    // deterministic; addresses never depend on the tree's shape anyway.
    seed_ ^= seed_ << 13;
    seed_ ^= seed_ >> 17;
    seed_ ^= seed_ << 5;
    const Node node{address, end, address, end, 0, seed_};
    if (free_.empty()) {
      nodes_.push_back(node);
      return static_cast<std::uint32_t>(nodes_.size() - 1);
    }
    const std::uint32_t id = free_.back();
    free_.pop_back();
    nodes_[id] = node;
    return id;
  }

  // Returns every node of the subtree to the free list; how many there were.
  std::size_t release(std::uint32_t node) {
    if (node == kNil) return 0;
    const std::size_t count = 1 + release(nodes_[node].left) + release(nodes_[node].right);
    free_.push_back(node);
    return count;
  }

  std::uint32_t last_address(std::uint32_t node) const {
    while (nodes_[node].right != kNil) node = nodes_[node].right;
    return nodes_[node].address;
  }

  void update(std::uint32_t node) {
    Node& n = nodes_[node];
    n.low = n.address;
    n.high = n.end;
    n.gap = 0;
    if (n.left != kNil) {
      const Node& left = nodes_[n.left];
      n.low = left.low;
      n.gap = std::max(left.gap, n.address - left.high);
    }
    if (n.right != kNil) {
      const Node& right = nodes_[n.right];
      n.high = right.high;
      n.gap = std::max({n.gap, right.gap, right.low - n.end});
    }
  }

  // The subtree at `node` with the node `fresh` added: it goes down to where its
  // priority ranks, and the ranges below that point are split around it.
  std::uint32_t insert_at(std::uint32_t node, std::uint32_t fresh) {
    if (node == kNil) return fresh;
    const std::uint32_t address = nodes_[fresh].address;
    if (nodes_[fresh].priority > nodes_[node].priority) {
      auto [below, above] = split(node, address);
      nodes_[fresh].left = below;
      nodes_[fresh].right = above;
      update(fresh);
      return fresh;
    }
    if (address < nodes_[node].address) {
      nodes_[node].left = insert_at(nodes_[node].left, fresh);
    } else {
      nodes_[node].right = insert_at(nodes_[node].right, fresh);
    }
    update(node);
    return node;
  }

  // The subtree at `node` without the range that begins at `address`.
  std::uint32_t erase_at(std::uint32_t node, std::uint32_t address) {
    Node& n = nodes_[node];
    if (n.address == address) {
      free_.push_back(node);
      return join(n.left, n.right);
    }
    if (address < n.address) {
      n.left = erase_at(n.left, address);
    } else {
      n.right = erase_at(n.right, address);
    }
    update(node);
    return node;
  }

  // The subtree split into the ranges that begin below `key` and the rest.
  std::pair<std::uint32_t, std::uint32_t> split(std::uint32_t node, std::uint64_t key) {
    if (node == kNil) return {kNil, kNil};
    if (nodes_[node].address < key) {
      auto [below, above] = split(nodes_[node].right, key);
      nodes_[node].right = below;
      update(node);
      return {node, above};
    }
    auto [below, above] = split(nodes_[node].left, key);
    nodes_[node].left = above;
    update(node);
    return {below, node};
  }

  // Two subtrees, every range of `below` before every range of `above`, as one.
  std::uint32_t join(std::uint32_t below, std::uint32_t above) {
    if (below == kNil) return above;
    if (above == kNil) return below;
    if (nodes_[below].priority > nodes_[above].priority) {
      nodes_[below].right = join(nodes_[below].right, above);
      update(below);
      return below;
    }
    nodes_[above].left = join(below, nodes_[above].left);
    update(above);
    return above;
  }

  std::vector<Range> flat_;  // the ranges by address, while not in the tree
  bool in_tree_ = false;
  std::size_t count_ = 0;    // ranges in the tree
  std::vector<Node> nodes_;
  std::vector<std::uint32_t> free_;
  std::uint32_t root_ = kNil;
  std::uint32_t seed_ = 2463534242U;
};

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

 private:
  Result<std::uint32_t> search(History& history, const Tensor& tensor, std::uint16_t tile,
                               Lifetime life, std::uint32_t size, std::uint32_t alignment,
                               const CompilerOptions& options) {
    const std::uint64_t start =
        history.lowest_start(life, size, Starts(options.data_base, alignment), scratch_);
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
  std::vector<Block> scratch_;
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
  const internal::PlacementOrder order =
      internal::placement_order(graph, layouts, phases, live, plans_received_pieces(options));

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
    Result<std::uint32_t> size = internal::block_size(tensor, layout);
    if (!size) return std::unexpected(size.error());
    if (auto placed = groups.place(tensor, index, item.tiles, item.life, horizon[index], *size,
                                   layout.alignment, options, result);
        !placed) {
      return std::unexpected(placed.error());
    }
  }
  return result;
}

}  // namespace vok_compiler
