#include "memory_planner.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>

#include "layout.hpp"

namespace vok_compiler {

namespace {

constexpr std::uint64_t kAddressSpace = std::uint64_t{1} << 32;

struct Lifetime {
  std::uint64_t from = 0;
  std::uint64_t until = 0;
};

CompileError invalid_input() { return CompileError::graph("invalid planner input"); }

// Refuses arguments that would make the planner index outside an array or divide by
// zero; graphs and layouts made by compile() always pass.
Result<void> check_input(const Graph& graph, std::span<const Layout> layouts,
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

// The phase interval each tensor must stay reserved for.
std::vector<Lifetime> lifetimes(const Graph& graph, std::span<const Phase> phases) {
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

// Smallest multiple of `alignment` not below `value`, in 64 bits so that it cannot wrap.
constexpr std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
  return (value / alignment + (value % alignment != 0 ? 1 : 0)) * alignment;
}

}  // namespace

std::uint32_t align_u32(std::uint32_t value, std::uint32_t alignment) {
  if (alignment == 0) return value;
  return static_cast<std::uint32_t>(align_up(value, alignment));
}

Result<std::vector<Allocation>> plan_memory(const Graph& graph, std::span<const Layout> layouts,
                                            std::span<const Phase> phases,
                                            const CompilerOptions& options) {
  if (auto checked = check_input(graph, layouts, phases); !checked) {
    return std::unexpected(checked.error());
  }
  const std::vector<Lifetime> live = lifetimes(graph, phases);

  std::unordered_map<std::uint16_t, std::vector<std::size_t>> by_tile;
  std::vector<Allocation> result;
  for (const Tensor& tensor : graph.tensors) {
    const Layout& layout = layouts[tensor.id.value];
    const std::uint64_t size = align_up(local_bytes(tensor, layout), layout.alignment);
    if (size >= kAddressSpace) {
      return std::unexpected(CompileError::memory("tile share too large for tensor " + tensor.name));
    }
    const Lifetime lifetime = live[tensor.id.value];
    for (const std::uint16_t tile : layout.tiles) {
      std::vector<std::size_t>& existing = by_tile[tile];
      std::uint64_t address = options.data_base;
      for (;;) {
        if (address + size >= kAddressSpace) {
          return std::unexpected(CompileError::memory("address overflow"));
        }
        const auto conflict = std::ranges::find_if(existing, [&](std::size_t index) {
          const Allocation& block = result[index];
          return lifetimes_overlap(lifetime.from, lifetime.until, block.live_from,
                                   block.live_until) &&
                 address < std::uint64_t{block.address} + block.size &&
                 block.address < address + size;
        });
        if (conflict == existing.end()) break;
        const Allocation& block = result[*conflict];
        address = align_up(std::uint64_t{block.address} + block.size, layout.alignment);
      }
      if (address + size > options.data_limit) {
        return std::unexpected(CompileError::memory("tile " + std::to_string(tile) +
                                                    " exceeds data limit allocating " +
                                                    tensor.name));
      }
      existing.push_back(result.size());
      result.push_back(Allocation{tensor.id, tile, static_cast<std::uint32_t>(address),
                                  static_cast<std::uint32_t>(size), lifetime.from,
                                  lifetime.until});
    }
  }
  return result;
}

}  // namespace vok_compiler
