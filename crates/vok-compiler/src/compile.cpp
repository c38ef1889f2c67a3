#include "vok_compiler/compile.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>

#include "compile_internal.hpp"
#include "exact_exchange.hpp"
#include "memory_planner_internal.hpp"
#include "vok_compiler/layout.hpp"
#include "vok_compiler/memory_planner.hpp"
#include "vok_compiler/partition.hpp"

namespace vok_compiler {

namespace {

struct DestinationKey {
  std::uint16_t tile;
  TensorId tensor;
  std::optional<std::uint64_t> offset;  // exact transfers: distinct ranges are distinct regions
  friend bool operator==(const DestinationKey&, const DestinationKey&) = default;
};

struct DestinationKeyHash {
  std::size_t operator()(const DestinationKey& key) const noexcept {
    return (std::hash<TensorId>{}(key.tensor) * 65599U + key.tile) * 31U + key.offset.value_or(0);
  }
};

bool same_placement(const Layout& a, const Layout& b) {
  return a.tiles == b.tiles && a.sharding == b.sharding;
}

// The transfers that bring every input share onto the output's tiles: output position i
// receives from input tile (i modulo the input's tile count) unless that is the same tile.
// An input listed more than once (x * x, a concat of f with itself) is sent once: the
// tile that needs it twice receives it once and reads it twice.
Result<std::vector<Transfer>> exchange_for(const Graph& graph, const Op& op, std::span<const Layout> layouts) {
  const Layout& output_layout = layouts[op.output.value];
  std::vector<Transfer> transfers;
  for (std::size_t k = 0; k < op.inputs.size(); ++k) {
    const TensorId input = op.inputs[k];
    if (std::find(op.inputs.begin(), op.inputs.begin() + static_cast<std::ptrdiff_t>(k), input) !=
        op.inputs.begin() + static_cast<std::ptrdiff_t>(k)) {
      continue;
    }
    const Layout& input_layout = layouts[input.value];
    if (same_placement(input_layout, output_layout)) continue;
    const std::uint64_t share = local_bytes(graph.tensors[input.value], input_layout);
    for (std::size_t i = 0; i < output_layout.tiles.size(); ++i) {
      const std::uint16_t destination = output_layout.tiles[i];
      const std::uint16_t source = input_layout.tiles[i % input_layout.tiles.size()];
      if (source == destination) continue;
      if (share > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(CompileError::memory("tile share too large for tensor " +
                                                    graph.tensors[input.value].name));
      }
      transfers.push_back(Transfer{source, destination, input, static_cast<std::uint32_t>(share)});
    }
  }
  return transfers;
}

Compute compute_for(const Graph& graph, const Op& op, const Layout& output_layout) {
  const Tensor& output = graph.tensors[op.output.value];
  const std::string_view name = operation_name(op.kind);
  const std::uint8_t workers = worker_count(output);
  Compute compute{op.id, {}};
  compute.commands.reserve(output_layout.tiles.size());
  for (const std::uint16_t tile : output_layout.tiles) {
    const bool tail = tile == output_layout.tiles.back();
    compute.commands.push_back(KernelCommand{
        tile, op.output, op.inputs,
        SpecializationKey{std::string(name), output.shape, workers, tail ? "tail" : "body",
                          output_layout.alignment}});
  }
  return compute;
}

// The highest block end above data_base on every tile that holds a block. Gathered in an
// array by tile and turned into the ordered map once, which is the same map as folding
// every allocation into it in turn.
std::map<std::uint16_t, std::uint32_t> peak_by_tile(std::span<const Allocation> allocations,
                                                    const CompilerOptions& options) {
  std::vector<std::uint32_t> peak;
  std::vector<bool> used;
  for (const Allocation& allocation : allocations) {
    if (allocation.tile >= peak.size()) {
      peak.resize(std::size_t{allocation.tile} + 1, 0);
      used.resize(std::size_t{allocation.tile} + 1, false);
    }
    used[allocation.tile] = true;
    peak[allocation.tile] =
        std::max(peak[allocation.tile], allocation.address + allocation.size - options.data_base);
  }
  std::map<std::uint16_t, std::uint32_t> result;
  for (std::size_t tile = 0; tile < peak.size(); ++tile) {
    if (used[tile]) result.emplace_hint(result.end(), static_cast<std::uint16_t>(tile), peak[tile]);
  }
  return result;
}

// What validation leaves open about producers and order, and the schedule relies on: a
// tensor that names a producer is the output of that operation, and every operation
// reads only tensors that no operation writes or that an earlier operation wrote. The
// phases run in operation order, so a later writer would be read before it runs.
Result<void> check_producers_and_order(const Graph& graph) {
  for (const Tensor& tensor : graph.tensors) {
    if (!tensor.producer) continue;
    const std::uint64_t producer = tensor.producer->value;
    if (producer >= graph.ops.size() || graph.ops[producer].output != tensor.id) {
      return std::unexpected(
          CompileError::graph("tensor " + tensor.name + ": producer names no op that writes it"));
    }
  }
  for (const Op& op : graph.ops) {
    for (const TensorId input : op.inputs) {
      const Tensor& tensor = graph.tensors[input.value];
      if (tensor.producer && tensor.producer->value >= op.id.value) {
        return std::unexpected(CompileError::graph("op " + op.name + ": reads tensor " + tensor.name +
                                                   " before it is written"));
      }
    }
  }
  return {};
}

}  // namespace

Result<void> validate_transfers(std::span<const Transfer> transfers) {
  std::unordered_set<DestinationKey, DestinationKeyHash> seen;
  seen.reserve(transfers.size());
  for (const Transfer& transfer : transfers) {
    if (transfer.source_tile == transfer.destination_tile || transfer.bytes == 0) {
      return std::unexpected(CompileError::graph("invalid exchange transfer"));
    }
    if (!seen.insert(DestinationKey{transfer.destination_tile, transfer.tensor, transfer.offset}).second) {
      return std::unexpected(
          CompileError::graph("multiple sends target one tensor region in an epoch"));
    }
  }
  return {};
}

namespace {

// The compile driver; `planner` has the contract of internal::plan_memory_detailed.
template <class Planner>
std::expected<Schedule, internal::PlanFailure> compile_steps(const Graph& given, const CompilerOptions& options,
                                                             Planner planner) {
  using internal::PlanFailure;
  // Under a 16-bit precision every step sizes the stored bytes: it works on the graph as
  // stored, whose records differ from the caller's in the dtype alone.
  std::optional<Graph> stored;
  if (options.precision != Precision::F32) stored = stored_graph(given, options.precision);
  const Graph& graph = stored ? *stored : given;
  if (auto valid = graph.validate(); !valid) return std::unexpected(PlanFailure{valid.error()});
  if (auto ordered = check_producers_and_order(graph); !ordered) {
    return std::unexpected(PlanFailure{ordered.error()});
  }
  if (options.tile_count == 0 || options.data_base >= options.data_limit) {
    return std::unexpected(PlanFailure{CompileError::graph("invalid compiler options")});
  }

  Schedule schedule;
  schedule.tile_count = options.tile_count;
  schedule.layouts = choose_layouts(graph, options);

  const auto add_phases = [&schedule](Result<std::vector<Transfer>> transfers,
                                      Compute compute) -> std::expected<void, PlanFailure> {
    if (!transfers) return std::unexpected(PlanFailure{transfers.error()});
    if (!transfers->empty()) {
      if (auto valid = validate_transfers(*transfers); !valid) return std::unexpected(PlanFailure{valid.error()});
      schedule.phases.emplace_back(Exchange{std::move(*transfers)});
    }
    schedule.phases.emplace_back(std::move(compute));
    return {};
  };
  for (const Op& op : graph.ops) {
    const std::vector<ElementRange> steps = options.exchange == ExchangeRule::Exact
                                                ? product_steps(graph, op, schedule.layouts, options)
                                                : std::vector<ElementRange>{};
    if (!steps.empty()) {
      // A product too large for its operands to come whole: one exchange and one compute
      // phase per step of its inner dimension, each bringing the step's slices.
      const Layout& layout = schedule.layouts[op.output.value];
      const std::uint64_t elements = graph.tensors[op.output.value].elements();
      std::vector<std::vector<ElementRanges>> reads;
      reads.reserve(layout.tiles.size());
      for (std::size_t position = 0; position < layout.tiles.size(); ++position) {
        reads.push_back(partition_reads(graph, op, share_range(elements, layout.tiles.size(), position)));
      }
      for (const ElementRange& step : steps) {
        Compute compute = compute_for(graph, op, layout);
        compute.inner = step;
        for (std::size_t position = 0; position < compute.commands.size(); ++position) {
          compute.commands[position].computes = share_range(elements, layout.tiles.size(), position);
          compute.commands[position].reads = step_reads(graph, op, reads[position], step);
        }
        Result<std::vector<Transfer>> transfers = internal::exact_transfers(graph, op, schedule.layouts, compute);
        if (auto added = add_phases(std::move(transfers), std::move(compute)); !added) {
          return std::unexpected(std::move(added.error()));
        }
      }
      continue;
    }
    Compute compute = compute_for(graph, op, schedule.layouts[op.output.value]);
    Result<std::vector<Transfer>> transfers = options.exchange == ExchangeRule::Exact
                                                  ? internal::exact_exchange(graph, op, schedule.layouts, compute)
                                                  : exchange_for(graph, op, schedule.layouts);
    if (!transfers) return std::unexpected(PlanFailure{transfers.error()});
    if (!transfers->empty()) {
      if (auto valid = validate_transfers(*transfers); !valid) return std::unexpected(PlanFailure{valid.error()});
      schedule.phases.emplace_back(Exchange{std::move(*transfers)});
    }
    schedule.phases.emplace_back(std::move(compute));
  }

  std::expected<std::vector<Allocation>, PlanFailure> allocations =
      planner(graph, schedule.layouts, schedule.phases, options);
  if (!allocations) return std::unexpected(std::move(allocations.error()));
  schedule.allocations = std::move(*allocations);
  schedule.peak_sram = peak_by_tile(schedule.allocations, options);
  return schedule;
}

Result<Schedule> without_detail(std::expected<Schedule, internal::PlanFailure> schedule) {
  if (!schedule) return std::unexpected(std::move(schedule.error().error));
  return std::move(*schedule);
}

}  // namespace

Result<Schedule> compile(const Graph& graph, const CompilerOptions& options) {
  return without_detail(internal::compile_detailed(graph, options));
}

std::expected<Schedule, internal::PlanFailure> internal::compile_detailed(const Graph& graph,
                                                                         const CompilerOptions& options) {
  return compile_steps(graph, options, plan_memory_detailed);
}

Result<Schedule> internal::compile_with_planner(const Graph& graph, const CompilerOptions& options,
                                                MemoryPlanner planner) {
  return without_detail(compile_steps(
      graph, options,
      [planner](const Graph& g, std::span<const Layout> layouts, std::span<const Phase> phases,
                const CompilerOptions& o) -> std::expected<std::vector<Allocation>, PlanFailure> {
        Result<std::vector<Allocation>> plan = planner(g, layouts, phases, o);
        if (!plan) return std::unexpected(PlanFailure{std::move(plan.error())});
        return std::move(*plan);
      }));
}

}  // namespace vok_compiler
