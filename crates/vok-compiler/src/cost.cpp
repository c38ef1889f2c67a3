/*
 * Estimates how long a compiled schedule takes without running it. The phases are priced in order:
 * an exchange by the bytes each tile sends plus receives, a compute phase by operation_count over
 * the output elements each command covers. Either way a phase lasts as long as its busiest tile,
 * and the phase times add up to the total, so work spread evenly within a phase costs less than
 * the same work on one tile.
 */
#include "vok_compiler/cost.hpp"

#include <type_traits>
#include <unordered_map>
#include <variant>

#include "vok_compiler/partition.hpp"

namespace vok_compiler {

// Linear in `elements`, so a caller can pass one tile's share and add up the shares. Example:
// batch_matmul of [2, 3, 7] by [2, 7, 5] costs 2 x 7 = 14 per element, so 140 for 10 elements.
std::uint64_t operation_count(const Graph& graph, const Op& op, std::uint64_t elements) {
  const auto shape = [&](std::size_t k) -> const Shape& { return graph.tensors[op.inputs[k].value].shape; };
  const std::uint64_t per_element = std::visit(
      [&](const auto& kind) -> std::uint64_t {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, MatMul> || std::is_same_v<Kind, BatchMatMul>) {
          return 2 * shape(0).back();
        } else if constexpr (std::is_same_v<Kind, Conv2d>) {
          // Dimension 1 of the weight is already channels per group, so `groups` needs no division
          // here: a [2, 2, 3, 2] weight gives 2 x 2 x 3 x 2 = 24.
          return 2 * shape(1)[1] * shape(1)[2] * shape(1)[3];
        } else if constexpr (std::is_same_v<Kind, MaxPool2d>) {
          return kind.kernel[0] * kind.kernel[1];
        } else if constexpr (std::is_same_v<Kind, GlobalAvgPool>) {
          return shape(0)[2] * shape(0)[3] + 1;
        } else if constexpr (std::is_same_v<Kind, LayerNorm>) {
          return 7;
        } else if constexpr (std::is_same_v<Kind, RmsNorm> || std::is_same_v<Kind, Softmax>) {
          return 4;
        } else if constexpr (std::is_same_v<Kind, Reduce>) {
          // Input elements folded into each result: [3, 4, 5] reduced over 0 and 2 gives 60 / 4 =
          // 15. An empty result would divide by zero, hence the check.
          const std::uint64_t result = graph.tensors[op.output.value].elements();
          return result == 0 ? 0 : graph.tensors[op.inputs[0].value].elements() / result;
        } else if constexpr (std::is_same_v<Kind, Reshape> || std::is_same_v<Kind, Transpose> ||
                             std::is_same_v<Kind, Slice> || std::is_same_v<Kind, Concat> ||
                             std::is_same_v<Kind, GatherRows>) {
          return 0;
        } else {
          return 1;
        }
      },
      op.kind);
  return per_element * elements;
}

CostEstimate estimate_cost(const Graph& graph, const Schedule& schedule, const CostRates& rates) {
  CostEstimate estimate;
  estimate.phases.reserve(schedule.phases.size());
  std::unordered_map<std::uint16_t, std::uint64_t> load;
  for (const Phase& phase : schedule.phases) {
    PhaseCost cost;
    load.clear();
    double slowest = 0.0;
    std::uint16_t critical = 0;
    // Ties go to the lowest tile number, because `load` is unordered and its iteration order must
    // not decide the critical tile.
    const auto consider = [&](std::uint16_t tile, double cycles) {
      if (cycles > slowest || (cycles == slowest && tile < critical)) {
        slowest = cycles;
        critical = tile;
      }
    };
    if (const auto* exchange = std::get_if<Exchange>(&phase)) {
      cost.exchange = true;
      for (const Transfer& transfer : exchange->transfers) {
        load[transfer.source_tile] += transfer.bytes;
        load[transfer.destination_tile] += transfer.bytes;
        cost.bytes += transfer.bytes;
      }
      // Starts from a tile that takes part; otherwise, with every load zero, the tie rule would
      // keep tile 0 even if it moved nothing.
      critical = load.empty() ? 0 : load.begin()->first;
      for (const auto& [tile, bytes] : load) consider(tile, static_cast<double>(bytes) / rates.link_bytes_per_cycle);
      cost.cycles = rates.sync_cycles + slowest;
    } else {
      const Compute& compute = std::get<Compute>(phase);
      if (compute.op.value < graph.ops.size()) {
        const Op& op = graph.ops[compute.op.value];
        const std::uint64_t elements = graph.tensors[op.output.value].elements();
        critical = compute.commands.empty() ? 0 : compute.commands.front().tile;
        for (std::size_t i = 0; i < compute.commands.size(); ++i) {
          const KernelCommand& command = compute.commands[i];
          // A command without its own range takes the i-th of the even shares.
          const ElementRange range =
              command.computes ? *command.computes : share_range(elements, compute.commands.size(), i);
          std::uint64_t flops = operation_count(graph, op, range.end - range.begin);
          // A step of a product sums only its inner indices: 2 per index and element.
          if (compute.inner) flops = 2 * (compute.inner->end - compute.inner->begin) * (range.end - range.begin);
          cost.flops += flops;
          consider(command.tile, static_cast<double>(flops) / rates.flops_per_cycle);
        }
      }
      cost.cycles = slowest;
    }
    cost.critical_tile = critical;
    estimate.cycles += cost.cycles;
    if (cost.exchange) estimate.exchange_cycles += cost.cycles;
    estimate.bytes_exchanged += cost.bytes;
    estimate.flops += cost.flops;
    estimate.phases.push_back(cost);
  }
  estimate.seconds = rates.clock_hz > 0 ? estimate.cycles / rates.clock_hz : 0.0;
  estimate.exchange_share = estimate.cycles > 0 ? estimate.exchange_cycles / estimate.cycles : 0.0;
  return estimate;
}

}  // namespace vok_compiler
