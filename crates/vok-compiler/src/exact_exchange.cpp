/*
 * Works out which bytes must move between tiles before an op's commands can run. The first
 * function assigns each command its share of the output and derives its reads from that share. The
 * second turns those reads into transfers by subtracting what the tile already holds and cutting
 * the remainder where the holding tile changes. It relies on computes and reads being filled in,
 * and only the first function modifies the commands.
 */
#include "exact_exchange.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "vok_compiler/partition.hpp"

namespace vok_compiler::internal {

Result<std::vector<Transfer>> exact_exchange(const Graph& graph, const Op& op, std::span<const Layout> layouts,
                                             Compute& compute) {
  const Tensor& output = graph.tensors[op.output.value];
  const Layout& output_layout = layouts[op.output.value];
  for (std::size_t position = 0; position < compute.commands.size(); ++position) {
    KernelCommand& command = compute.commands[position];
    // The command's index picks its share; its tile is not checked against the layout, so the
    // order of commands matters.
    command.computes = share_range(output.elements(), output_layout.tiles.size(), position);
    command.reads = partition_reads(graph, op, *command.computes);
  }
  return exact_transfers(graph, op, layouts, compute);
}

Result<std::vector<Transfer>> exact_transfers(const Graph& graph, const Op& op, std::span<const Layout> layouts,
                                              const Compute& compute) {
  std::vector<Transfer> transfers;
  for (const KernelCommand& command : compute.commands) {
    for (std::size_t k = 0; k < op.inputs.size(); ++k) {
      const TensorId input = op.inputs[k];
      // For inputs a, b, a, the entry at k = 2 finds index 0 and is skipped, its reads having been
      // gathered at k = 0.
      const auto first = std::find(op.inputs.begin(), op.inputs.end(), input);
      if (first != op.inputs.begin() + static_cast<std::ptrdiff_t>(k)) continue;
      // Every entry naming this input reads from one received copy.
      ElementRanges needed;
      for (std::size_t j = k; j < op.inputs.size(); ++j) {
        if (op.inputs[j] == input) needed.insert(needed.end(), command.reads[j].begin(), command.reads[j].end());
      }
      needed = merged(std::move(needed));
      const Tensor& tensor = graph.tensors[input.value];
      const Layout& layout = layouts[input.value];
      const std::uint64_t elements = tensor.elements();
      const auto own = std::find(layout.tiles.begin(), layout.tiles.end(), command.tile);
      // A tile that holds no share of this input receives everything it reads.
      if (own != layout.tiles.end()) {
        needed = without(needed, share_range(elements, layout.tiles.size(),
                                             static_cast<std::size_t>(own - layout.tiles.begin())));
      }
      // The first share's length serves as the divisor for finding a holder, which requires shares
      // of equal length up to the tail.
      const std::uint64_t each = share_range(elements, layout.tiles.size(), 0).end;
      const std::uint64_t element_bytes = size(tensor.dtype);
      for (const ElementRange& range : needed) {
        for (std::uint64_t begin = range.begin; begin < range.end;) {
          const std::uint64_t holder = begin / each;
          // With each = 3, a missing range [2, 7) becomes [2, 3) from holder 0, [3, 6) from holder
          // 1 and [6, 7) from holder 2.
          const std::uint64_t end = std::min(range.end, (holder + 1) * each);
          const std::uint64_t bytes = (end - begin) * element_bytes;
          // Checked per piece, before the narrowing cast below could drop high bits.
          if (bytes > std::numeric_limits<std::uint32_t>::max()) {
            return std::unexpected(CompileError::memory("tile share too large for tensor " + tensor.name));
          }
          // The offset counts from the start of the whole tensor, not of the holder's share.
          transfers.push_back(Transfer{layout.tiles[holder], command.tile, input, static_cast<std::uint32_t>(bytes),
                                       begin * element_bytes});
          begin = end;
        }
      }
    }
  }
  return transfers;
}

}  // namespace vok_compiler::internal
