// The planner's set of byte ranges on one tile and the search for the lowest start at
// which a block meets none of them. Not part of the public interface; the planner and
// its tests use it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

#include "vok_compiler/checked_arithmetic.hpp"

namespace vok_compiler::internal {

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

}  // namespace vok_compiler::internal
