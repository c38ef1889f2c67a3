#include "vok_testing/check_schedule.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <utility>
#include <variant>

#include "vok_compiler/checked_arithmetic.hpp"
#include "vok_compiler/partition.hpp"

namespace vok_testing {

namespace {

using namespace vok_compiler;

constexpr std::size_t kMaxComplaints = 64;

class Complaints {
 public:
  template <class... Parts>
  void add(const Parts&... parts) {
    ++count_;
    if (lines_.size() >= kMaxComplaints) return;
    std::ostringstream line;
    (line << ... << parts);
    lines_.push_back(line.str());
  }

  [[nodiscard]] bool empty() const { return count_ == 0; }

  std::vector<std::string> finish() && {
    if (count_ > lines_.size()) {
      lines_.push_back("... and " + std::to_string(count_ - lines_.size()) + " more");
    }
    return std::move(lines_);
  }

 private:
  std::vector<std::string> lines_;
  std::size_t count_ = 0;
};

// `tensor 3 "y"`: the id and the quoted name, so that odd names stay on one line.
struct Named {
  const Graph& graph;
  std::uint64_t id;
  friend std::ostream& operator<<(std::ostream& out, const Named& named) {
    out << "tensor " << named.id;
    if (named.id < named.graph.tensors.size()) {
      out << ' ';
      write_quoted(out, named.graph.tensors[named.id].name);
    }
    return out;
  }
};

struct OpNamed {
  const Op& op;
  friend std::ostream& operator<<(std::ostream& out, const OpNamed& named) {
    out << "op " << named.op.id.value << ' ';
    write_quoted(out, named.op.name);
    return out;
  }
};

// Each tensor's layout tiles, sorted, so that asking whether a tile holds the tensor
// costs a binary search even for layouts over all 65,535 tiles.
class TileSets {
 public:
  explicit TileSets(const Schedule& schedule) {
    sorted_.reserve(schedule.layouts.size());
    for (const Layout& layout : schedule.layouts) {
      std::vector<std::uint16_t> tiles = layout.tiles;
      std::ranges::sort(tiles);
      sorted_.push_back(std::move(tiles));
    }
  }
  [[nodiscard]] bool holds(std::uint64_t tensor, std::uint16_t tile) const {
    return std::ranges::binary_search(sorted_[tensor], tile);
  }

 private:
  std::vector<std::vector<std::uint16_t>> sorted_;
};

std::string rendered_range(const ElementRange& range) {
  std::ostringstream text;
  text << range;
  return text.str();
}

// ---- header ---------------------------------------------------------------------------

void check_header(const Graph& graph, const CompilerOptions& options, const Schedule& schedule,
                  Complaints& complaints) {
  if (schedule.tile_count != options.tile_count) {
    complaints.add("tile_count ", schedule.tile_count, " differs from the options' ", options.tile_count);
  }
  if (schedule.layouts.size() != graph.tensors.size()) {
    complaints.add(schedule.layouts.size(), " layouts for ", graph.tensors.size(), " tensors");
    return;
  }
  for (std::uint64_t i = 0; i < schedule.layouts.size(); ++i) {
    const Layout& layout = schedule.layouts[i];
    if (layout.tensor.value != i) {
      complaints.add("layout ", i, " names tensor ", layout.tensor.value);
    }
    if (layout.tiles.empty()) complaints.add("layout of ", Named{graph, i}, " has no tiles");
    std::set<std::uint16_t> seen;
    for (const std::uint16_t tile : layout.tiles) {
      if (tile >= options.tile_count) {
        complaints.add("layout of ", Named{graph, i}, " uses tile ", tile, " beyond tile_count ",
                       options.tile_count);
      }
      if (!seen.insert(tile).second) complaints.add("layout of ", Named{graph, i}, " lists tile ", tile, " twice");
    }
    if (layout.alignment == 0 || (layout.alignment & (layout.alignment - 1)) != 0) {
      complaints.add("layout of ", Named{graph, i}, " has alignment ", layout.alignment,
                     ", not a power of two");
    }
  }
}

// ---- placement -----------------------------------------------------------------------

// One tile per started KiB, clamped to [1, tile_count]; Packed from tile 0, Balanced
// (below every tile) consecutive modulo tile_count from a cursor that starts at 0 and
// moves on by each such tensor's tile count, in graph order.
void check_placement(const Graph& graph, const CompilerOptions& options, const Schedule& schedule,
                     Complaints& complaints) {
  const std::uint64_t tile_count = options.tile_count;
  std::uint64_t cursor = 0;
  for (const Tensor& tensor : graph.tensors) {
    const std::optional<std::uint64_t> bytes = tensor.checked_bytes();
    const std::uint64_t kib = bytes ? *bytes / 1024 + (*bytes % 1024 != 0 ? 1 : 0) : tile_count;
    const std::uint64_t count = std::clamp<std::uint64_t>(kib, 1, tile_count);
    std::vector<std::uint16_t> expected(count);
    for (std::uint64_t i = 0; i < count; ++i) expected[i] = static_cast<std::uint16_t>(i);
    if (options.placement == Placement::Balanced && count < tile_count) {
      // The first input of the writing op, earlier in graph order, over at least as many
      // tiles but not all (a gather's table even over all): its first tiles; otherwise
      // the cursor's.
      const Layout* within = nullptr;
      if (tensor.producer && tensor.producer->value < graph.ops.size()) {
        const Op& op = graph.ops[tensor.producer->value];
        for (std::size_t i = 0; i < op.inputs.size(); ++i) {
          const TensorId input = op.inputs[i];
          if (input.value >= tensor.id.value) continue;
          const std::size_t tiles = schedule.layouts[input.value].tiles.size();
          const bool table = i == 0 && std::holds_alternative<GatherRows>(op.kind);
          if (tiles >= count && (tiles < tile_count || table)) {
            within = &schedule.layouts[input.value];
            break;
          }
        }
      }
      if (within != nullptr) {
        std::copy_n(within->tiles.begin(), count, expected.begin());
      } else {
        for (std::uint64_t i = 0; i < count; ++i) expected[i] = static_cast<std::uint16_t>((cursor + i) % tile_count);
        cursor = (cursor + count) % tile_count;
      }
    }
    const std::vector<std::uint16_t>& tiles = schedule.layouts[tensor.id.value].tiles;
    if (tiles != expected) {
      std::ostringstream want;
      want << "[" << expected.front() << " ... " << expected.back() << "]";
      complaints.add("layout of ", Named{graph, tensor.id.value}, " has ", tiles.size(), " tiles from tile ",
                     tiles.empty() ? 0 : tiles.front(), ", the ", placement_name(options.placement),
                     " placement gives ", count, " tiles ", want.str());
    }
  }
}

// ---- phases ---------------------------------------------------------------------------

// The transfers `op` needs: output position i receives every input whose tile list or
// sharding differs from the output's, from that input's tile i mod its tile count, unless
// that is the destination itself; each carries the input's tile share.
// An input listed more than once is sent once.
// Exact: per output tile in layout order, per distinct input in op order, the elements
// the tile's command reads by the partition rules (every entry naming the input
// together) less its own share of the input, each run cut where the tiles holding it
// change, from the tile holding it, with its byte offset.
// A step of a product split into steps reads the step's slices of that (partition_step_reads).
std::vector<Transfer> exact_transfers(const Graph& graph, const Schedule& schedule, const Op& op,
                                      std::optional<ElementRange> inner) {
  const Layout& output = schedule.layouts[op.output.value];
  std::vector<Transfer> transfers;
  for (std::size_t i = 0; i < output.tiles.size(); ++i) {
    const std::uint16_t tile = output.tiles[i];
    const ElementRange share = share_range(graph.tensors[op.output.value].elements(), output.tiles.size(), i);
    const std::vector<ElementRanges> reads =
        inner ? partition_step_reads(graph, op, share, *inner) : partition_reads(graph, op, share);
    std::set<std::uint64_t> sent;
    for (std::size_t k = 0; k < op.inputs.size(); ++k) {
      const TensorId input = op.inputs[k];
      if (!sent.insert(input.value).second) continue;
      ElementRanges needed;
      for (std::size_t j = 0; j < op.inputs.size(); ++j) {
        if (op.inputs[j] == input) needed.insert(needed.end(), reads[j].begin(), reads[j].end());
      }
      needed = merged(std::move(needed));
      const Tensor& tensor = graph.tensors[input.value];
      const Layout& layout = schedule.layouts[input.value];
      for (std::size_t j = 0; j < layout.tiles.size(); ++j) {
        if (layout.tiles[j] == tile) needed = without(needed, share_range(tensor.elements(), layout.tiles.size(), j));
      }
      for (const ElementRange& range : needed) {
        for (std::size_t j = 0; j < layout.tiles.size(); ++j) {
          const ElementRange share = share_range(tensor.elements(), layout.tiles.size(), j);
          const std::uint64_t begin = std::max(share.begin, range.begin);
          const std::uint64_t end = std::min(share.end, range.end);
          if (begin >= end) continue;
          transfers.push_back(Transfer{layout.tiles[j], tile, input,
                                       static_cast<std::uint32_t>((end - begin) * size(tensor.dtype)),
                                       begin * size(tensor.dtype)});
        }
      }
    }
  }
  return transfers;
}

std::vector<Transfer> needed_transfers(const Graph& graph, const CompilerOptions& options, const Schedule& schedule,
                                       const Op& op, std::optional<ElementRange> inner) {
  if (options.exchange == ExchangeRule::Exact) return exact_transfers(graph, schedule, op, inner);
  const Layout& output = schedule.layouts[op.output.value];
  std::vector<Transfer> transfers;
  std::set<std::uint64_t> sent;
  for (const TensorId input : op.inputs) {
    if (!sent.insert(input.value).second) continue;
    const Layout& layout = schedule.layouts[input.value];
    if (layout.tiles == output.tiles && layout.sharding == output.sharding) continue;
    const std::uint64_t share = local_bytes(graph.tensors[input.value], layout);
    for (std::size_t i = 0; i < output.tiles.size(); ++i) {
      const std::uint16_t source = layout.tiles[i % layout.tiles.size()];
      if (source == output.tiles[i]) continue;
      transfers.push_back(Transfer{source, output.tiles[i], input, static_cast<std::uint32_t>(share)});
    }
  }
  return transfers;
}

void compare_transfers(std::size_t p, const Op& op, const std::vector<Transfer>& actual,
                       const std::vector<Transfer>& needed, Complaints& complaints) {
  if (actual == needed) return;
  bool named = false;
  for (const Transfer& transfer : needed) {
    if (std::ranges::count(actual, transfer) < std::ranges::count(needed, transfer)) {
      complaints.add("phase ", p, ": missing transfer ", transfer, " for ", OpNamed{op});
      named = true;
    }
  }
  for (const Transfer& transfer : actual) {
    if (std::ranges::count(needed, transfer) < std::ranges::count(actual, transfer)) {
      complaints.add("phase ", p, ": unexpected transfer ", transfer, " for ", OpNamed{op});
      named = true;
    }
  }
  if (!named) complaints.add("phase ", p, ": the transfers for ", OpNamed{op}, " are out of order");
}

void check_commands(std::size_t p, const Graph& graph, const CompilerOptions& options, const Schedule& schedule,
                    const Op& op, const Compute& compute, std::optional<ElementRange> inner,
                    Complaints& complaints) {
  if (compute.inner != inner) {
    complaints.add("phase ", p, ": ", OpNamed{op}, " sums inner indices ",
                   compute.inner ? rendered_range(*compute.inner) : "whole", ", expected ",
                   inner ? rendered_range(*inner) : "whole");
  }
  const Layout& layout = schedule.layouts[op.output.value];
  const Tensor& output = graph.tensors[op.output.value];
  if (compute.commands.size() != layout.tiles.size()) {
    complaints.add("phase ", p, ": ", OpNamed{op}, " has ", compute.commands.size(), " commands for ",
                   layout.tiles.size(), " output tiles");
  }
  const std::size_t common = std::min(compute.commands.size(), layout.tiles.size());
  for (std::size_t k = 0; k < common; ++k) {
    const KernelCommand& command = compute.commands[k];
    const std::uint16_t tile = layout.tiles[k];
    if (command.tile != tile) {
      complaints.add("phase ", p, ": command ", k, " of ", OpNamed{op}, " runs on tile ", command.tile,
                     ", output tile ", k, " is ", tile);
    }
    if (command.output != op.output || command.inputs != op.inputs) {
      complaints.add("phase ", p, ": command ", k, " of ", OpNamed{op}, " names other tensors: ", command);
    }
    const SpecializationKey key{std::string(operation_name(op.kind)), output.shape,
                                static_cast<std::uint8_t>(output.elements() >= 96 ? 6 : 1),
                                k + 1 == layout.tiles.size() ? "tail" : "body", layout.alignment};
    if (command.specialization != key) {
      complaints.add("phase ", p, ": command ", k, " of ", OpNamed{op}, " has key ", command.specialization,
                     ", expected ", key);
    }
    // Exact: the tile's share of the output, and what the partition rules read for it;
    // positional: neither recorded.
    const bool exact = options.exchange == ExchangeRule::Exact;
    const ElementRange share = share_range(output.elements(), layout.tiles.size(), k);
    if (exact && command.computes != share) {
      complaints.add("phase ", p, ": command ", k, " of ", OpNamed{op}, " computes ",
                     command.computes ? rendered_range(*command.computes) : "nothing recorded", ", its share is ",
                     rendered_range(share));
    } else if (exact && command.reads != (inner ? partition_step_reads(graph, op, share, *inner)
                                                 : partition_reads(graph, op, share))) {
      complaints.add("phase ", p, ": command ", k, " of ", OpNamed{op},
                     " records other reads than the partition of its share gives");
    } else if (!exact && (command.computes || !command.reads.empty())) {
      complaints.add("phase ", p, ": command ", k, " of ", OpNamed{op}, " records ranges in a positional schedule");
    }
  }
}

// Phases in the order the ops call for: per op an exchange exactly when transfers are
// needed, then its compute phase.
void check_phases(const Graph& graph, const CompilerOptions& options, const Schedule& schedule,
                  Complaints& complaints) {
  const std::vector<Phase>& phases = schedule.phases;
  std::size_t p = 0;
  for (const Op& op : graph.ops) {
    // Exact: one exchange and compute phase per step of a product split into steps.
    std::vector<std::optional<ElementRange>> steps;
    if (options.exchange == ExchangeRule::Exact) {
      for (const ElementRange& step : product_steps(graph, op, schedule.layouts, options)) steps.emplace_back(step);
    }
    if (steps.empty()) steps.emplace_back(std::nullopt);
    for (const std::optional<ElementRange>& inner : steps) {
      const std::vector<Transfer> needed = needed_transfers(graph, options, schedule, op, inner);
      if (p < phases.size() && std::holds_alternative<Exchange>(phases[p])) {
        const std::vector<Transfer>& actual = std::get<Exchange>(phases[p]).transfers;
        if (needed.empty()) {
          complaints.add("phase ", p, ": exchange before ", OpNamed{op}, ", which needs no transfers");
        } else {
          compare_transfers(p, op, actual, needed, complaints);
        }
        ++p;
      } else if (!needed.empty()) {
        complaints.add("no exchange before ", OpNamed{op}, ": missing ", needed.size(), " transfers, the first ",
                       needed.front());
      }
      if (p >= phases.size() || !std::holds_alternative<Compute>(phases[p])) {
        complaints.add("phase ", p, ": expected the compute phase of ", OpNamed{op});
        return;
      }
      const Compute& compute = std::get<Compute>(phases[p]);
      if (compute.op != op.id) {
        complaints.add("phase ", p, ": compute phase of op ", compute.op.value, ", expected ", OpNamed{op});
      }
      check_commands(p, graph, options, schedule, op, compute, inner, complaints);
      ++p;
    }
  }
  if (p < phases.size()) complaints.add(phases.size() - p, " phases after the last op's compute phase");
}

// Every command reads its inputs on its own tile: from the input's block there, or from
// a transfer to that tile in the exchange right before the compute phase.
void check_data_arrives(const Graph& graph, const Schedule& schedule, const TileSets& tiles,
                        Complaints& complaints) {
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    const auto* compute = std::get_if<Compute>(&schedule.phases[p]);
    if (compute == nullptr) continue;
    const Exchange* exchange = p > 0 ? std::get_if<Exchange>(&schedule.phases[p - 1]) : nullptr;
    for (const KernelCommand& command : compute->commands) {
      for (std::size_t k = 0; k < command.inputs.size(); ++k) {
        const TensorId input = command.inputs[k];
        if (input.value >= graph.tensors.size()) {
          complaints.add("phase ", p, ": a command reads tensor ", input.value, ", which does not exist");
          continue;
        }
        // An exact command that reads nothing of an input needs none of it.
        if (command.computes && k < command.reads.size() && command.reads[k].empty()) continue;
        if (tiles.holds(input.value, command.tile)) continue;
        const bool sent = exchange != nullptr && std::ranges::any_of(exchange->transfers, [&](const Transfer& t) {
                            return t.tensor == input && t.destination_tile == command.tile;
                          });
        if (!sent) {
          complaints.add("phase ", p, ": tile ", command.tile, " reads ", Named{graph, input.value},
                         ", which has no block there and no transfer brings it");
        }
      }
    }
  }
}

// ---- lifetimes ------------------------------------------------------------------------

// The phases at which a tensor must be in memory, from what each phase reads and writes.
struct Use {
  std::optional<std::uint64_t> written;  // the first phase that writes it
  std::optional<std::uint64_t> last_read;
  std::uint64_t from = 0;   // first phase it must be live at
  std::uint64_t until = 0;  // last phase it must be live at
  bool output = false;
};

std::vector<Use> uses_of(const Graph& graph, const Schedule& schedule, Complaints& complaints) {
  std::vector<Use> uses(graph.tensors.size());
  std::vector<std::vector<std::uint64_t>> reads(graph.tensors.size());
  const auto read = [&](std::uint64_t tensor, std::uint64_t p) {
    if (tensor < uses.size()) reads[tensor].push_back(p);
  };
  for (std::uint64_t p = 0; p < schedule.phases.size(); ++p) {
    if (const auto* compute = std::get_if<Compute>(&schedule.phases[p])) {
      if (compute->op.value >= graph.ops.size()) {
        complaints.add("phase ", p, ": compute phase of op ", compute->op.value, ", which does not exist");
        continue;
      }
      const Op& op = graph.ops[compute->op.value];
      Use& output = uses[op.output.value];
      if (!output.written) output.written = p;
      for (const TensorId input : op.inputs) read(input.value, p);
    } else {
      for (const Transfer& transfer : std::get<Exchange>(schedule.phases[p]).transfers) {
        read(transfer.tensor.value, p);
      }
    }
  }
  for (const TensorId output : graph.outputs) {
    if (output.value < uses.size()) uses[output.value].output = true;
  }
  for (std::uint64_t i = 0; i < uses.size(); ++i) {
    Use& use = uses[i];
    // Inputs and weights are in memory before the first phase runs.
    use.from = use.written.value_or(0);
    use.until = use.from;
    for (const std::uint64_t p : reads[i]) {
      if (use.written && p < *use.written) {
        complaints.add(Named{graph, i}, " is read at phase ", p, " before phase ", *use.written, " writes it");
      }
      use.until = std::max(use.until, p);
      use.last_read = std::max(use.last_read.value_or(0), p);
    }
    // A graph output stays in memory after the last phase.
    if (use.output) use.until = std::max<std::uint64_t>(use.until, schedule.phases.size());
  }
  return uses;
}

// ---- blocks ---------------------------------------------------------------------------

struct Block {
  const Allocation* allocation;
  std::uint64_t from;  // the block's lifetime widened to the tensor's use
  std::uint64_t until;
};

void check_lifetime(const Graph& graph, const Allocation& block, const Use& use, std::uint64_t phases,
                    Complaints& complaints) {
  const auto where = [&] {
    std::ostringstream text;
    text << "block of " << Named{graph, block.tensor.value} << " on tile " << block.tile << " (live "
         << block.live_from << " to " << block.live_until << ")";
    return text.str();
  };
  if (block.live_from > use.from) {
    const char* why = use.written ? "where it is written" : "and it is held from the start";
    complaints.add(where(), " is not live at phase ", use.from, ", ", why);
  }
  if (block.live_until < use.until) {
    const char* why = use.output && use.until == phases ? "and it is a graph output held to the end"
                      : use.last_read == use.until  ? "where it is read"
                                                    : "where it is written";
    complaints.add(where(), " is not live at phase ", use.until, ", ", why);
  }
}

// The pieces exchanges deliver: (tensor, tile) -> the exchange phases that deliver it
// there, in order.
// there, in order, each with the transfer (its offset and bytes tell an exact range).
using Deliveries =
    std::map<std::pair<std::uint64_t, std::uint16_t>, std::vector<std::pair<std::uint64_t, const Transfer*>>>;

Deliveries deliveries_of(const Schedule& schedule) {
  Deliveries result;
  for (std::uint64_t p = 0; p < schedule.phases.size(); ++p) {
    if (const auto* exchange = std::get_if<Exchange>(&schedule.phases[p])) {
      for (const Transfer& transfer : exchange->transfers) {
        result[{transfer.tensor.value, transfer.destination_tile}].emplace_back(p, &transfer);
      }
    }
  }
  return result;
}

// The tensor bytes a block holds in an exact schedule: its tile's share when it is the
// tile's own block (on a layout tile, at the share's offset), else the range of the
// transfer that delivers it (to its tile, at the phase it becomes live, at its offset).
struct Holding {
  ElementRange bytes;
  bool own = false;
};
std::optional<Holding> exact_holding(const Graph& graph, const Schedule& schedule, const Allocation& block,
                                     const Deliveries& deliveries) {
  if (!block.offset) return std::nullopt;
  const Tensor& tensor = graph.tensors[block.tensor.value];
  const Layout& layout = schedule.layouts[block.tensor.value];
  const std::uint64_t element = size(tensor.dtype);
  for (std::size_t j = 0; j < layout.tiles.size(); ++j) {
    const ElementRange share = share_range(tensor.elements(), layout.tiles.size(), j);
    if (layout.tiles[j] == block.tile && share.begin * element == *block.offset) {
      return Holding{ElementRange{share.begin * element, share.end * element}, true};
    }
  }
  if (const auto found = deliveries.find({block.tensor.value, block.tile}); found != deliveries.end()) {
    for (const auto& [p, transfer] : found->second) {
      if (p == block.live_from && transfer->offset == block.offset) {
        return Holding{ElementRange{*block.offset, *block.offset + transfer->bytes}, false};
      }
    }
  }
  return std::nullopt;
}

void check_blocks(const Graph& graph, const CompilerOptions& options, const Schedule& schedule,
                  const TileSets& tiles, const std::vector<Use>& uses, const Deliveries& deliveries,
                  Complaints& complaints) {
  const bool received = plans_received_pieces(options);
  std::map<std::pair<std::uint64_t, std::uint16_t>, std::vector<const Allocation*>> found;
  std::map<std::uint16_t, std::vector<Block>> by_tile;
  for (const Allocation& block : schedule.allocations) {
    const std::uint64_t id = block.tensor.value;
    if (id >= graph.tensors.size()) {
      complaints.add("a block names tensor ", id, ", which does not exist");
      continue;
    }
    const Layout& layout = schedule.layouts[id];
    found[{id, block.tile}].push_back(&block);
    std::uint64_t share = local_bytes(graph.tensors[id], layout);
    if (options.exchange == ExchangeRule::Exact) {
      // A received range's block is the range raised to the alignment.
      const std::optional<Holding> holds = exact_holding(graph, schedule, block, deliveries);
      if (!holds) {
        complaints.add("block of ", Named{graph, id}, " on tile ", block.tile,
                       " holds neither its tile's share nor a range delivered to it");
        continue;
      }
      if (!holds->own) share = holds->bytes.end - holds->bytes.begin;
    }
    // A zero alignment has its own complaint from the header check.
    const std::optional<std::uint64_t> size =
        layout.alignment == 0 ? std::optional<std::uint64_t>(block.size) : checked_align_up(share, layout.alignment);
    if (!size) {
      complaints.add("block of ", Named{graph, id}, " on tile ", block.tile, " has size ", block.size,
                     ", but a share of ", share, " bytes raised to ", layout.alignment, " needs more than 64 bits");
    } else if (block.size != *size) {
      complaints.add("block of ", Named{graph, id}, " on tile ", block.tile, " has size ", block.size,
                     ", expected ", *size, " (a share of ", share, " bytes raised to ", layout.alignment, ")");
    }
    const std::uint64_t end = std::uint64_t{block.address} + block.size;
    if (block.address < options.data_base || end > options.data_limit) {
      complaints.add("block of ", Named{graph, id}, " on tile ", block.tile, " at [", block.address, ", ", end,
                     ") is outside the window [", options.data_base, ", ", options.data_limit, ")");
    }
    if (block.address != options.data_base && block.address % layout.alignment != 0) {
      complaints.add("block of ", Named{graph, id}, " on tile ", block.tile, " at ", block.address,
                     " is neither at data_base nor aligned to ", layout.alignment);
    }
  }

  // Per (tensor, tile): with received pieces planned, one block per delivery there, live
  // from its exchange phase (of those, the one that ends first); what remains is the
  // tensor's own block, expected exactly on the tiles of its layout.
  for (const auto& [key, blocks] : found) {
    const auto [id, tile] = key;
    std::vector<const Allocation*> own = blocks;
    if (received) {
      if (const auto delivered = deliveries.find(key); delivered != deliveries.end()) {
        for (const auto& [p, transfer] : delivered->second) {
          auto piece = own.end();
          for (auto it = own.begin(); it != own.end(); ++it) {
            if ((*it)->live_from != p || (transfer->offset && (*it)->offset != transfer->offset)) continue;
            if (piece == own.end() || (*it)->live_until < (*piece)->live_until) piece = it;
          }
          if (piece == own.end()) {
            complaints.add("the piece of ", Named{graph, id}, " that phase ", p, " sends to tile ", tile,
                           " has no block there live from that phase");
            continue;
          }
          by_tile[tile].push_back(Block{*piece, (*piece)->live_from, (*piece)->live_until});
          own.erase(piece);
        }
      }
    }
    const bool in_layout = tiles.holds(id, tile);
    if (!in_layout) {
      for (const Allocation* block : own) {
        complaints.add("block of ", Named{graph, id}, " on tile ", block->tile, ", outside its layout");
      }
    } else if (own.size() > 1) {
      complaints.add(Named{graph, id}, " has ", own.size(), " blocks on tile ", tile);
    }
    for (const Allocation* block : own) {
      const Use& use = uses[id];
      if (in_layout) check_lifetime(graph, *block, use, schedule.phases.size(), complaints);
      by_tile[tile].push_back(
          Block{block, std::min(block->live_from, use.from), std::max(block->live_until, use.until)});
    }
  }
  if (received) {
    for (const auto& [key, phases] : deliveries) {
      if (found.contains(key) || key.first >= graph.tensors.size()) continue;
      for (const auto& [p, transfer] : phases) {
        complaints.add("the piece of ", Named{graph, key.first}, " that phase ", p, " sends to tile ", key.second,
                       " has no block there live from that phase");
      }
    }
  }
  for (const Tensor& tensor : graph.tensors) {
    for (const std::uint16_t tile : schedule.layouts[tensor.id.value].tiles) {
      const auto blocks = found.find({tensor.id.value, tile});
      if (blocks == found.end()) complaints.add(Named{graph, tensor.id.value}, " has no block on tile ", tile);
    }
  }

  // Blocks live at a common phase on one tile never share a byte. Sorted by address, a
  // block can only meet the ones after it that start before it ends.
  std::map<std::uint16_t, std::uint64_t> ends;
  for (auto& [tile, blocks] : by_tile) {
    std::ranges::sort(blocks, [](const Block& a, const Block& b) {
      return a.allocation->address < b.allocation->address;
    });
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const Allocation& a = *blocks[i].allocation;
      const std::uint64_t a_end = std::uint64_t{a.address} + a.size;
      std::uint64_t& highest = ends[tile];
      highest = std::max(highest, a_end);
      for (std::size_t j = i + 1; j < blocks.size() && blocks[j].allocation->address < a_end; ++j) {
        const Allocation& b = *blocks[j].allocation;
        if (b.size == 0 || a.size == 0) continue;
        if (blocks[i].from <= blocks[j].until && blocks[j].from <= blocks[i].until) {
          complaints.add("tile ", tile, ": blocks of ", Named{graph, a.tensor.value}, " at [", a.address, ", ",
                         a_end, ") and ", Named{graph, b.tensor.value}, " at [", b.address, ", ",
                         std::uint64_t{b.address} + b.size, ") share bytes while both are live at phase ",
                         std::max(blocks[i].from, blocks[j].from));
        }
      }
    }
  }

  // peak_sram: exactly the tiles with blocks, each with its highest block end above
  // data_base.
  for (const auto& [tile, end] : ends) {
    const std::int64_t peak = static_cast<std::int64_t>(end) - static_cast<std::int64_t>(options.data_base);
    const auto found = schedule.peak_sram.find(tile);
    if (found == schedule.peak_sram.end()) {
      complaints.add("peak_sram lacks tile ", tile, ", whose blocks reach ", peak, " bytes above data_base");
    } else if (static_cast<std::int64_t>(found->second) != peak) {
      complaints.add("peak_sram of tile ", tile, " is ", found->second, ", its blocks reach ", peak,
                     " bytes above data_base");
    }
  }
  for (const auto& [tile, peak] : schedule.peak_sram) {
    if (!ends.contains(tile)) complaints.add("peak_sram has tile ", tile, " (", peak, "), which holds no block");
  }
}

// With received pieces planned: every tensor a command reads or writes has a block on
// the command's tile that is live at the command's phase.
void check_resident(const Graph& graph, const Schedule& schedule, Complaints& complaints) {
  std::map<std::pair<std::uint64_t, std::uint16_t>, std::vector<std::pair<std::uint64_t, std::uint64_t>>> live;
  for (const Allocation& block : schedule.allocations) {
    live[{block.tensor.value, block.tile}].emplace_back(block.live_from, block.live_until);
  }
  for (std::uint64_t p = 0; p < schedule.phases.size(); ++p) {
    const auto* compute = std::get_if<Compute>(&schedule.phases[p]);
    if (compute == nullptr) continue;
    for (const KernelCommand& command : compute->commands) {
      // An exact command uses only the inputs it reads something of.
      std::vector<TensorId> touched;
      for (std::size_t k = 0; k < command.inputs.size(); ++k) {
        if (!command.computes || k >= command.reads.size() || !command.reads[k].empty()) {
          touched.push_back(command.inputs[k]);
        }
      }
      touched.push_back(command.output);
      for (const TensorId tensor : touched) {
        if (tensor.value >= graph.tensors.size()) continue;
        const auto blocks = live.find({tensor.value, command.tile});
        const bool resident = blocks != live.end() && std::ranges::any_of(blocks->second, [p](const auto& life) {
                                return life.first <= p && p <= life.second;
                              });
        if (!resident) {
          complaints.add("phase ", p, ": the command on tile ", command.tile, " uses ", Named{graph, tensor.value},
                         ", which has no block there live at that phase");
        }
      }
    }
  }
}

// Exact: every range a command reads lies in blocks of the tensor on its tile that are
// live at its phase and hold those bytes (own shares and delivered ranges).
void check_reads_covered(const Graph& graph, const Schedule& schedule, const Deliveries& deliveries,
                         Complaints& complaints) {
  struct Held {
    std::uint64_t from;
    std::uint64_t until;
    ElementRange bytes;
  };
  std::map<std::pair<std::uint64_t, std::uint16_t>, std::vector<Held>> held;
  for (const Allocation& block : schedule.allocations) {
    if (block.tensor.value >= graph.tensors.size()) continue;
    if (const std::optional<Holding> holds = exact_holding(graph, schedule, block, deliveries)) {
      held[{block.tensor.value, block.tile}].push_back(Held{block.live_from, block.live_until, holds->bytes});
    }
  }
  for (std::uint64_t p = 0; p < schedule.phases.size(); ++p) {
    const auto* compute = std::get_if<Compute>(&schedule.phases[p]);
    if (compute == nullptr) continue;
    for (const KernelCommand& command : compute->commands) {
      for (std::size_t k = 0; k < command.reads.size() && k < command.inputs.size(); ++k) {
        const TensorId input = command.inputs[k];
        if (input.value >= graph.tensors.size()) continue;
        const std::uint64_t element = size(graph.tensors[input.value].dtype);
        ElementRanges live;
        if (const auto found = held.find({input.value, command.tile}); found != held.end()) {
          for (const Held& h : found->second) {
            if (h.from <= p && p <= h.until) live.push_back(h.bytes);
          }
        }
        live = merged(std::move(live));
        for (const ElementRange& range : command.reads[k]) {
          const ElementRange bytes{range.begin * element, range.end * element};
          ElementRanges missing{bytes};
          for (const ElementRange& h : live) {
            ElementRanges rest;
            for (const ElementRange& m : missing) {
              const ElementRanges cut = without(ElementRanges{m}, h);
              rest.insert(rest.end(), cut.begin(), cut.end());
            }
            missing = std::move(rest);
          }
          for (const ElementRange& m : missing) {
            complaints.add("phase ", p, ": tile ", command.tile, " reads bytes ", rendered_range(m), " of ",
                           Named{graph, input.value}, ", which no block live there holds");
          }
        }
      }
    }
  }
}

}  // namespace

std::vector<std::string> check_schedule(const Graph& given, const CompilerOptions& options,
                                        const Schedule& schedule) {
  // Shares and blocks are those of the bytes stored under the options' precision.
  const Graph graph = stored_graph(given, options.precision);
  Complaints complaints;
  if (const Result<void> valid = graph.validate(); !valid) {
    complaints.add("the graph does not validate: ", valid.error());
    return std::move(complaints).finish();
  }
  check_header(graph, options, schedule, complaints);
  if (!complaints.empty()) return std::move(complaints).finish();
  check_placement(graph, options, schedule, complaints);
  check_phases(graph, options, schedule, complaints);
  const TileSets tiles(schedule);
  check_data_arrives(graph, schedule, tiles, complaints);
  const std::vector<Use> uses = uses_of(graph, schedule, complaints);
  const Deliveries deliveries = deliveries_of(schedule);
  check_blocks(graph, options, schedule, tiles, uses, deliveries, complaints);
  if (plans_received_pieces(options)) check_resident(graph, schedule, complaints);
  if (options.exchange == ExchangeRule::Exact) check_reads_covered(graph, schedule, deliveries, complaints);
  return std::move(complaints).finish();
}

std::string joined(const std::vector<std::string>& complaints) {
  std::string text;
  for (const std::string& line : complaints) {
    text += line;
    text += '\n';
  }
  return text;
}

}  // namespace vok_testing
