// A cost model of a schedule: per phase the slowest tile's time from documented per-tile
// rates, and the total.
#pragma once

#include <cstdint>
#include <vector>

#include "graph.hpp"
#include "schedule.hpp"

namespace vok_compiler {

// The target's rates, all per tile. The defaults are round figures for a many-tile
// processor, to be replaced by a target's own.
struct CostRates {
  double flops_per_cycle = 32.0;       // floating-point operations one tile completes per cycle
  double link_bytes_per_cycle = 8.0;   // bytes a tile's link carries per cycle, in and out together
  double sync_cycles = 100.0;          // cycles every exchange phase spends synchronising the tiles
  double clock_hz = 1.5e9;             // cycles per second

  friend bool operator==(const CostRates&, const CostRates&) = default;
};

// One phase's estimate: its time is its slowest (critical) tile's.
struct PhaseCost {
  bool exchange = false;
  double cycles = 0.0;
  std::uint16_t critical_tile = 0;
  std::uint64_t bytes = 0;  // exchanges: bytes moved over all tiles
  std::uint64_t flops = 0;  // compute: operations over all tiles
};

struct CostEstimate {
  std::vector<PhaseCost> phases;  // entry i for phase i
  double cycles = 0.0;            // the sum over phases
  double exchange_cycles = 0.0;   // the part spent in exchange phases
  std::uint64_t bytes_exchanged = 0;
  std::uint64_t flops = 0;
  double seconds = 0.0;          // cycles / clock_hz
  double exchange_share = 0.0;   // exchange_cycles / cycles, 0 for no cycles
};

// Floating-point operations a kernel performs to compute `elements` output elements of
// `op` (exact counts of the reference arithmetic per output element):
//   matmul, batch_matmul  2k (k the inner size): a [m, k] x [k, n] block costs 2mkn
//   conv2d                2 (C / groups) kh kw
//   max_pool2d            kh kw comparisons;  global_avg_pool  H W + 1
//   layer_norm            7 (mean, centring, variance, scaling per element of a row)
//   rms_norm              4;  softmax  4 (max, exponent of the difference, sum, division)
//   reduce                the elements folded into each result element
//   element-wise, broadcasting, map, binary, where  1
//   reshape, transpose, slice, concat, gather_rows  0 (copies)
//   any other kind        1
[[nodiscard]] std::uint64_t operation_count(const Graph& graph, const Op& op, std::uint64_t elements);

// The estimate of `schedule` (compiled from `graph`) at `rates`:
//   compute phase   per command, operation_count of the elements it computes (its
//                   tile's share of the output under either exchange rule) / flops_per_cycle;
//                   a step of a product split into steps 2 per inner index of the step
//                   and element
//   exchange phase  sync_cycles + per tile (bytes it sends + bytes it receives) /
//                   link_bytes_per_cycle
// each phase taking its slowest tile's time (the lowest such tile is its critical tile).
[[nodiscard]] CostEstimate estimate_cost(const Graph& graph, const Schedule& schedule, const CostRates& rates = {});

}  // namespace vok_compiler
