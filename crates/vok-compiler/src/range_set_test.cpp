// The planner's range set against a brute-force model: random sequences of insert,
// erase and unite, with lowest_fit asked after every step, through the sorted vector,
// the switch to the treap and back.
#include "range_set.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <random>
#include <string>

namespace vok_compiler::internal::tests {
namespace {

// The ranges as a map from address to end, and lowest_fit by trying every admissible
// start in rising order until one meets no range.
class Model {
 public:
  // The ranges never share a byte, so only the last one that begins before `end` can
  // reach past `address`.
  [[nodiscard]] bool meets_any(std::uint64_t address, std::uint64_t end) const {
    auto it = end > UINT32_MAX ? ranges_.end() : ranges_.lower_bound(static_cast<std::uint32_t>(end));
    if (it == ranges_.begin()) return false;
    return std::prev(it)->second > address;
  }

  void insert(std::uint32_t address, std::uint32_t end) { ranges_[address] = end; }
  void erase(std::uint32_t address) { ranges_.erase(address); }

  void unite(std::uint32_t address, std::uint32_t end) {
    std::uint32_t low = address;
    std::uint32_t high = end;
    for (auto it = ranges_.begin(); it != ranges_.end();) {
      if (it->first < end && address < it->second) {
        low = std::min(low, it->first);
        high = std::max(high, it->second);
        it = ranges_.erase(it);
      } else {
        ++it;
      }
    }
    ranges_[low] = high;
  }

  [[nodiscard]] std::uint64_t lowest_fit(std::uint32_t size, std::uint32_t base, std::uint32_t alignment) const {
    if (!meets_any(base, std::uint64_t{base} + size)) return base;
    for (std::uint64_t start = (std::uint64_t{base} / alignment + 1) * alignment;; start += alignment) {
      if (!meets_any(start, start + size)) return start;
    }
  }

  [[nodiscard]] const std::map<std::uint32_t, std::uint32_t>& ranges() const { return ranges_; }

 private:
  std::map<std::uint32_t, std::uint32_t> ranges_;
};

struct Setting {
  const char* name;
  std::uint32_t base;
  std::uint32_t alignment;
  std::uint32_t span;      // addresses are drawn from [base, base + span)
  std::uint32_t longest;   // the longest range drawn
  unsigned grow_percent;   // the share of steps that add a range while growing
};

TEST(RangeSet, MatchesBruteForceModel) {
  // Long enough to pass 256 ranges (into the tree) and to fall below 64 (back to the
  // vector) more than once; bases on and off the alignment; a non-power-of-two alignment
  // (the division path of Starts).
  const Setting settings[] = {
      {"aligned base, alignment 16", 0x52000, 16, 49152, 48, 70},
      {"odd base, alignment 16", 0x52003, 16, 49152, 48, 70},
      {"alignment 24", 1000, 24, 73728, 80, 70},
      {"alignment 1", 7, 1, 8192, 12, 70},
  };
  for (const Setting& setting : settings) {
    SCOPED_TRACE(setting.name);
    std::mt19937 random(12345);
    const auto draw = [&random](std::uint32_t low, std::uint32_t high) {
      return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
    };
    RangeSet set;
    Model model;
    const Starts starts(setting.base, setting.alignment);
    bool growing = true;
    for (int step = 0; step < 3000; ++step) {
      // Grow past the tree threshold, then shrink below the vector threshold, and again.
      if (model.ranges().size() > 320) growing = false;
      if (model.ranges().size() < 40) growing = true;
      const unsigned grow = growing ? setting.grow_percent : 100 - setting.grow_percent;
      const std::uint32_t address = setting.base + draw(0, setting.span - 1);
      const std::uint32_t end = address + draw(1, setting.longest);
      const unsigned roll = draw(0, 99);
      std::string what;
      if (roll < grow) {
        if (model.meets_any(address, end) || roll % 4 == 0) {
          what = "unite";
          set.unite(address, end);
          model.unite(address, end);
        } else {
          what = "insert";
          set.insert(address, end);
          model.insert(address, end);
        }
      } else if (!model.ranges().empty()) {
        what = "erase";
        auto it = model.ranges().begin();
        std::advance(it, draw(0, static_cast<std::uint32_t>(model.ranges().size() - 1)));
        const std::uint32_t victim = it->first;
        set.erase(victim);
        model.erase(victim);
      }
      // Sizes that fill a gap of the set exactly, and one byte more, find the edges.
      std::uint32_t exact = 1;
      if (model.ranges().size() >= 2) {
        auto it = model.ranges().begin();
        std::advance(it, draw(0, static_cast<std::uint32_t>(model.ranges().size() - 2)));
        const std::uint64_t start = starts.first_from(it->second);
        const std::uint32_t next = std::next(it)->first;
        if (start < next) exact = static_cast<std::uint32_t>(next - start);
      }
      for (const std::uint32_t size : {1U, draw(1, 64), draw(1, 4 * setting.longest), exact, exact + 1}) {
        const std::uint64_t expected = model.lowest_fit(size, setting.base, setting.alignment);
        ASSERT_EQ(set.lowest_fit(size, starts), expected)
            << "step " << step << " after " << what << " [" << address << ", " << end << "), size " << size
            << ", " << model.ranges().size() << " ranges";
      }
    }
  }
}

TEST(RangeSet, ClearEmptiesTheSetFromTheTree) {
  RangeSet set;
  const Starts starts(0, 16);
  for (std::uint32_t i = 0; i < 300; ++i) set.insert(i * 32, i * 32 + 16);
  EXPECT_EQ(set.lowest_fit(17, starts), 300U * 32 - 16);  // past every range
  EXPECT_EQ(set.lowest_fit(16, starts), 16U);             // the first gap
  set.clear();
  EXPECT_EQ(set.lowest_fit(1000, starts), 0U);
}

TEST(RangeSet, LowestFitMayEndPastThirtyTwoBits) {
  for (const bool tree : {false, true}) {
    SCOPED_TRACE(tree ? "tree" : "vector");
    RangeSet set;
    const Starts starts(0, 16);
    if (tree) {
      for (std::uint32_t i = 0; i < 300; ++i) set.insert(i * 32, i * 32 + 16);
    }
    set.insert(0x8000, 0x8010);
    set.insert(0x10000, 0xfffffff1U);
    // No gap holds 64 KiB: the next start past the last range, although the block then
    // ends past 2^32.
    EXPECT_EQ(set.lowest_fit(0x10000, starts), 0x100000000ULL);
    EXPECT_EQ(set.lowest_fit(16, starts), tree ? 16U : 0U);
  }
}

}  // namespace
}  // namespace vok_compiler::internal::tests
