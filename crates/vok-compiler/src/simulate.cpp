/*
 * Executes an exact schedule on byte memories that stand for the tiles, and returns the graph's
 * outputs as those memories hold them at the end. simulate_views checks the graph, the schedule
 * and the values; Simulator then loads the inputs and weights, takes the phases in order and reads
 * the outputs back. Tile bytes are reached through Tiles, which allows an access only where a
 * block of the tensor is live at that phase. Compute phases gather operands into arrays filled
 * with poison, run the operation there and write each command's range back. The first error ends
 * the run.
 */
#include "vok_compiler/simulate.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>

#include "fast_kernels.hpp"
#include "vok_compiler/partition.hpp"

namespace vok_compiler {

namespace {

// Commands and layouts count in elements while blocks and transfers count in bytes, so element
// ranges are multiplied by this on their way to Tiles: elements [4, 8) are bytes [16, 32).
// simulate_views refuses tensors whose elements have another size, which keeps the one factor
// right for ids too.
constexpr std::uint64_t kElementBytes = sizeof(float);
// What tile memory holds before anything is written there: all ones, a NaN in every
// float, so that reading stale bytes shows in the results.
constexpr std::uint8_t kUnwritten = 0xFF;

std::string range_text(std::uint64_t begin, std::uint64_t end) {
  return "[" + std::to_string(begin) + ", " + std::to_string(end) + ")";
}

// What no command read: a quiet NaN with a payload of its own for floats, 0 for ids (a
// row every table has, so that a gather still runs).
float poison(DType dtype) {
  if (dtype != DType::F32) return 0.0F;
  const std::uint32_t bits = 0x7FC0A5A5U;
  float value = 0.0F;
  // The bit pattern is copied; an assignment would convert the integer to a large ordinary number
  // instead of a NaN.
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The byte memories of the tiles and the blocks in them.
class Tiles {
 public:
  // One pass over the allocations finds the lowest address of all tiles and the highest block end
  // of each, so that a tile's memory covers just the addresses in use. Blocks are known by their
  // index in schedule.allocations from here on, both in blocks_ and in written_.
  Tiles(const Graph& graph, const Schedule& schedule) : graph_(graph), schedule_(schedule) {
    std::uint64_t tiles = schedule.tile_count;
    base_ = std::numeric_limits<std::uint64_t>::max();
    std::vector<std::uint64_t> top(tiles, 0);
    for (std::size_t i = 0; i < schedule.allocations.size(); ++i) {
      const Allocation& block = schedule.allocations[i];
      // A block may name a tile past tile_count; the list of tiles grows to hold it rather than
      // being indexed out of range.
      if (block.tile >= top.size()) top.resize(std::size_t{block.tile} + 1, 0);
      base_ = std::min<std::uint64_t>(base_, block.address);
      top[block.tile] = std::max<std::uint64_t>(top[block.tile], std::uint64_t{block.address} + block.size);
      blocks_[key(block.tensor, block.tile)].push_back(i);
    }
    written_.resize(schedule.allocations.size());
    memory_.resize(top.size());
    for (std::size_t tile = 0; tile < top.size(); ++tile) {
      // With base_ 335872 and a last block of 64 bytes at 336000, the tile gets 192 bytes. A tile
      // without blocks has top 0 and gets none.
      if (top[tile] > base_) memory_[tile].assign(top[tile] - base_, kUnwritten);
    }
  }

  // Copies the tensor's bytes [begin, end) from blocks live at `phase` on `tile`, each
  // byte from a block that has been written there.
  Result<void> read(std::uint16_t tile, TensorId tensor, std::uint64_t phase, std::uint64_t begin,
                    std::uint64_t end, std::uint8_t* into) const {
    // The reference points into the live_ cache. It stays good for this whole call because the
    // later call to live asks for the same tensor, tile and phase, which changes nothing.
    const std::vector<std::size_t>& blocks = live(tile, tensor, phase);
    // Each turn copies the longest stretch one written range can give. Reading [0, 100) from
    // written blocks holding [0, 64) and [64, 128) takes [0, 64) from the first, then [64, 100)
    // from the second. An empty range copies nothing and succeeds.
    for (std::uint64_t at = begin; at < end;) {
      const Allocation* best = nullptr;
      std::uint64_t until = at;
      bool covered = false;
      // Blocks by offset: the nearest ones starting at or before `at` first.
      for (auto it = first_after(blocks, at); it != blocks.begin() && best == nullptr;) {
        const std::size_t i = *--it;
        const Allocation& block = schedule_.allocations[i];
        // first_after already ensures that the block starts at or before this byte, so only its
        // end is left to check.
        if (at >= *block.offset + block.size) continue;
        // Some live block holds the byte, even if nobody wrote it there. The error below uses this
        // to tell unwritten bytes from bytes without a block.
        covered = true;
        for (const ElementRange& range : written_[i]) {
          if (range.begin <= at && at < range.end && range.end > until) {
            best = &block;
            until = std::min(end, range.end);
          }
        }
      }
      if (best == nullptr) {
        // The gap runs to the next byte that a live block holds (or, when blocks hold it,
        // that one of them was written).
        std::uint64_t gap = end;
        for (const std::size_t i : live(tile, tensor, phase)) {
          const Allocation& block = schedule_.allocations[i];
          // If [0, 96) is asked for and the only live block holds [64, 128), the message names [0,
          // 64) and not the whole request.
          if (!covered && *block.offset > at) gap = std::min(gap, *block.offset);
          for (const ElementRange& range : written_[i]) {
            if (covered && range.begin > at) gap = std::min(gap, range.begin);
          }
        }
        return std::unexpected(CompileError::graph(
            "tile " + std::to_string(tile) + " phase " + std::to_string(phase) + ": " +
            (covered ? "tensor " + graph_.tensors[tensor.value].name + " bytes " + range_text(at, gap) +
                           " were never written to the blocks that hold them"
                     : "no live block of tensor " + graph_.tensors[tensor.value].name + " holds bytes " +
                           range_text(at, gap))));
      }
      // Both sides count from their own start. For a read that begins at 72, byte 80 of the tensor
      // comes from byte 16 of a block with offset 64 and goes to byte 8 of the result.
      std::memcpy(into + (at - begin), bytes(*best) + (at - *best->offset), until - at);
      at = until;
    }
    return {};
  }

  // Writes the tensor's bytes [begin, end) into the one block live at `phase` on `tile`
  // that takes them whole, the latest to become live when several do.
  Result<void> write(std::uint16_t tile, TensorId tensor, std::uint64_t phase, std::uint64_t begin,
                     std::uint64_t end, const std::uint8_t* from) {
    const Allocation* best = nullptr;
    std::size_t index = 0;
    const std::vector<std::size_t>& blocks = live(tile, tensor, phase);
    // Blocks starting after the first byte cannot take the range whole, so the walk begins at the
    // last one that starts at or before it and goes back.
    for (auto it = first_after(blocks, begin); it != blocks.begin();) {
      const std::size_t i = *--it;
      const Allocation& block = schedule_.allocations[i];
      // With one fitting block live from phase 0 and another from phase 3, a write at phase 3 goes
      // to the second and leaves the older copy as it was. On equal live_from the block visited
      // first stays, which is the one starting nearest to the range.
      if (end <= *block.offset + block.size && (best == nullptr || block.live_from > best->live_from)) {
        best = &block;
        index = i;
        if (block.live_from == phase) break;  // none becomes live later
      }
    }
    if (best == nullptr) {
      return std::unexpected(CompileError::graph("tile " + std::to_string(tile) + " phase " + std::to_string(phase) +
                                                 ": tensor " + graph_.tensors[tensor.value].name + " bytes " +
                                                 range_text(begin, end) + " lie outside every live block there"));
    }
    std::memcpy(bytes(*best) + (begin - *best->offset), from, end - begin);
    ElementRanges& written = written_[index];
    // Writes that arrive in ascending order just lengthen the last range: [0, 16) and then [16,
    // 32) leave the single range [0, 32). Other writes are appended and merged, which keeps the
    // list that read scans short.
    if (!written.empty() && written.back().end == begin) {
      written.back().end = std::max(written.back().end, end);
    } else {
      written.push_back(ElementRange{begin, end});
      if (written.size() > 1) written = merged(std::move(written));
    }
    return {};
  }

 private:
  // The tile fills the low 16 bits and the tensor sits above them, so different pairs do not
  // collide while the tensor number stays below 2^48. Tensor 3 on tile 2 gives 196610.
  static std::uint64_t key(TensorId tensor, std::uint16_t tile) { return (tensor.value << 16) | tile; }

  // The indices of the blocks of `tensor` on `tile` live at `phase`, by offset. Kept per
  // (tensor, tile) for the latest phase asked, since a phase asks about the same blocks
  // once per range it moves.
  const std::vector<std::size_t>& live(std::uint16_t tile, TensorId tensor, std::uint64_t phase) const {
    LiveBlocks& cached = live_[key(tensor, tile)];
    // A fresh entry has phase 0 too, so without the valid flag the first question about phase 0
    // would be answered with an empty list.
    if (cached.phase == phase && cached.valid) return cached.blocks;
    cached.phase = phase;
    cached.valid = true;
    cached.blocks.clear();
    const auto found = blocks_.find(key(tensor, tile));
    if (found == blocks_.end()) return cached.blocks;
    for (const std::size_t i : found->second) {
      const Allocation& block = schedule_.allocations[i];
      // Both ends of the live range count: a block with live_from 1 and live_until 2 serves phases
      // 1 and 2. Blocks without an offset are left out, which is why the other methods may
      // dereference it unchecked.
      if (block.offset && block.live_from <= phase && phase <= block.live_until) cached.blocks.push_back(i);
    }
    // first_after does a binary search and needs this order by offset. The index breaks ties, so
    // blocks with equal offsets are visited in the same order every time.
    std::ranges::sort(cached.blocks, {}, [this](std::size_t i) { return std::pair(*schedule_.allocations[i].offset, i); });
    return cached.blocks;
  }

  // The first of `blocks` (by offset) that starts after byte `at`.
  std::vector<std::size_t>::const_iterator first_after(const std::vector<std::size_t>& blocks,
                                                       std::uint64_t at) const {
    // For offsets 0, 64 and 128 and byte 64 this gives the block at 128; callers step back from it
    // to visit 64 and then 0.
    return std::ranges::upper_bound(blocks, at, {}, [this](std::size_t i) { return *schedule_.allocations[i].offset; });
  }

  // base_ is the lowest address of any block, so the subtraction cannot go below zero.
  std::uint8_t* bytes(const Allocation& block) { return memory_[block.tile].data() + (block.address - base_); }
  const std::uint8_t* bytes(const Allocation& block) const {
    return memory_[block.tile].data() + (block.address - base_);
  }

  const Graph& graph_;
  const Schedule& schedule_;
  std::uint64_t base_ = 0;
  std::vector<std::vector<std::uint8_t>> memory_;
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> blocks_;
  // Per block, the tensor bytes written to it so far (merged ranges).
  std::vector<ElementRanges> written_;
  struct LiveBlocks {
    bool valid = false;
    std::uint64_t phase = 0;
    std::vector<std::size_t> blocks;
  };
  // Mutable because read is const and still refreshes the cache.
  mutable std::unordered_map<std::uint64_t, LiveBlocks> live_;
};

// The graph of `op` alone: its distinct operands as inputs (named as in `graph`), then
// its result as the one output. `slots` gets, per entry of op.inputs, its operand's
// position among the inputs.
Graph single_op(const Graph& graph, const Op& op, std::vector<std::size_t>& slots, std::vector<TensorId>& distinct) {
  Graph alone;
  slots.clear();
  distinct.clear();
  std::vector<TensorId> inputs;
  // Inputs 5, 7, 5 give distinct [5, 7] and slots [0, 1, 0], so an operand used twice has one
  // array and is gathered into the same place both times.
  for (const TensorId input : op.inputs) {
    const auto found = std::find(distinct.begin(), distinct.end(), input);
    slots.push_back(static_cast<std::size_t>(found - distinct.begin()));
    if (found != distinct.end()) continue;
    distinct.push_back(input);
    const Tensor& tensor = graph.tensors[input.value];
    // The new ids count up from 0 in the order of distinct. run_op depends on this when it passes
    // operand array d as the value of tensor d.
    alone.tensors.push_back(Tensor{TensorId{alone.tensors.size()}, tensor.name, tensor.dtype, tensor.shape,
                                   TensorKind::Input, std::nullopt});
  }
  for (const std::size_t slot : slots) inputs.push_back(TensorId{slot});
  const Tensor& output = graph.tensors[op.output.value];
  const TensorId result{alone.tensors.size()};
  alone.tensors.push_back(Tensor{result, output.name, output.dtype, output.shape, TensorKind::Output, OpId{0}});
  alone.ops.push_back(Op{OpId{0}, op.name, op.kind, std::move(inputs), result});
  alone.outputs.push_back(result);
  return alone;
}

// Runs one schedule over one set of tile memories. It holds references to the graph and the
// schedule, which must outlive it. The operand arrays and scratch buffers are members so that
// phases can reuse their storage, and run is meant to follow the checks in simulate_views, since
// the methods index layouts and dereference optional fields on the strength of them.
class Simulator {
 public:
  Simulator(const Graph& graph, const Schedule& schedule, const SimulateOptions& options)
      : graph_(graph), schedule_(schedule), options_(options), tiles_(graph, schedule) {}

  Result<std::vector<std::vector<float>>> run(const TensorViews& values) {
    if (auto loaded = load(values); !loaded) return std::unexpected(loaded.error());
    // Exchange and compute phases share one numbering, and p is the time that the live ranges of
    // the blocks are compared with.
    for (std::uint64_t p = 0; p < schedule_.phases.size(); ++p) {
      const Phase& phase = schedule_.phases[p];
      Result<void> done = std::holds_alternative<Exchange>(phase) ? exchange(std::get<Exchange>(phase), p)
                                                                  : compute(std::get<Compute>(phase), p);
      if (!done) return std::unexpected(done.error());
    }
    std::vector<std::vector<float>> outputs;
    // The results follow the order of graph_.outputs, not the order in which they were computed.
    for (const TensorId output : graph_.outputs) {
      Result<std::vector<float>> value = read_back(output);
      if (!value) return std::unexpected(value.error());
      outputs.push_back(std::move(*value));
    }
    return outputs;
  }

 private:
  // Each input's and weight's elements into the blocks of its own layout tiles.
  Result<void> load(const TensorViews& values) {
    for (const Tensor& tensor : graph_.tensors) {
      if (tensor.producer) continue;
      const auto found = values.find(tensor.id);
      if (found == values.end()) {
        return std::unexpected(CompileError::graph("missing value for tensor " + tensor.name));
      }
      const std::span<const float> value = found->second;
      const Layout& layout = schedule_.layouts[tensor.id.value];
      for (std::size_t position = 0; position < layout.tiles.size(); ++position) {
        const ElementRange share = share_range(value.size(), layout.tiles.size(), position);
        // With more tiles than elements some shares are empty. They are skipped because a tile
        // without a share need not have a block, and write would refuse even an empty range there.
        if (share.begin == share.end) continue;
        // Loading counts as phase 0, so the blocks of inputs and weights must be live from phase 0
        // on.
        if (auto written = tiles_.write(layout.tiles[position], tensor.id, 0, share.begin * kElementBytes,
                                        share.end * kElementBytes,
                                        reinterpret_cast<const std::uint8_t*>(value.data() + share.begin));
            !written) {
          return written;
        }
      }
    }
    return {};
  }

  // Transfers run one after the other in list order, so a later one can read what an earlier one
  // has just delivered. The source and the destination block must both be live at this phase.
  Result<void> exchange(const Exchange& exchange, std::uint64_t p) {
    for (const Transfer& transfer : exchange.transfers) {
      // An offset of 64 with 128 bytes moves the tensor's bytes [64, 192). The range is the same
      // on both tiles, since it counts within the tensor and not within a block.
      const std::uint64_t begin = transfer.offset.value_or(0);
      const std::uint64_t end = begin + transfer.bytes;
      buffer_.resize(transfer.bytes);
      if (auto read = tiles_.read(transfer.source_tile, transfer.tensor, p, begin, end, buffer_.data()); !read) {
        return read;
      }
      if (auto written = tiles_.write(transfer.destination_tile, transfer.tensor, p, begin, end, buffer_.data());
          !written) {
        return written;
      }
    }
    return {};
  }

  // Normally all commands gather into one set of operand arrays, the operation runs once on them,
  // and each command writes its own part of the result. With each_command_alone the operation runs
  // once per command on that command's reads only, so an element it needs but does not list is
  // poison even if another tile has read it.
  Result<void> compute(const Compute& compute, std::uint64_t p) {
    if (compute.inner) return compute_step(compute, p);
    const Op& op = graph_.ops[compute.op.value];
    std::vector<std::size_t> slots;
    std::vector<TensorId> distinct;
    const Graph alone = single_op(graph_, op, slots, distinct);
    std::vector<std::vector<float>>& operands = operands_;
    std::vector<std::vector<std::int32_t>>& holder = holder_;
    prepare(distinct);
    for (std::size_t c = 0; c < compute.commands.size(); ++c) {
      // Clearing the holders as well means that copies read by different commands are not compared
      // in this mode.
      if (options_.each_command_alone && c != 0) clean(distinct.size());
      if (auto gathered = gather(compute.commands[c], op, slots, operands, holder, p); !gathered) return gathered;
      if (!options_.each_command_alone) continue;
      if (auto ran = run_op(alone, distinct, operands, std::span<const KernelCommand>(&compute.commands[c], 1), p); !ran) return ran;
    }
    if (!options_.each_command_alone) {
      // The writes come after every command has gathered, so no command of the phase sees
      // another's result.
      if (auto ran = run_op(alone, distinct, operands, compute.commands, p); !ran) return ran;
    }
    clean(distinct.size());
    return {};
  }

  // The operand arrays are reused from phase to phase and hold poison (and no holder)
  // everywhere between phases: sized for the phase's operands here, whole only when the
  // size or the poison changes, and only the ranges gathered restored by clean().
  void prepare(const std::vector<TensorId>& distinct) {
    if (operands_.size() < distinct.size()) {
      operands_.resize(distinct.size());
      holder_.resize(distinct.size());
      touched_.resize(distinct.size());
      poison_.resize(distinct.size(), 0.0F);
    }
    for (std::size_t d = 0; d < distinct.size(); ++d) {
      const Tensor& tensor = graph_.tensors[distinct[d].value];
      const float fill = poison(tensor.dtype);
      // The poison for floats is a NaN, which compares unequal to itself, so the fill is compared
      // by its bytes. With == the float arrays would be filled afresh in every phase.
      if (operands_[d].size() == tensor.elements() && std::memcmp(&poison_[d], &fill, sizeof fill) == 0) continue;
      operands_[d].assign(tensor.elements(), fill);
      holder_[d].assign(tensor.elements(), 0);
      touched_[d].clear();
      poison_[d] = fill;
    }
  }

  // Puts poison back (and clears the holders) where gather wrote in the first `count`
  // operand arrays.
  void clean(std::size_t count) {
    // The cost follows what was gathered and not the size of the tensors. It relies on gather
    // recording each range that it fills in touched_.
    for (std::size_t d = 0; d < count; ++d) {
      for (const ElementRange& range : touched_[d]) {
        std::fill(operands_[d].begin() + static_cast<std::ptrdiff_t>(range.begin),
                  operands_[d].begin() + static_cast<std::ptrdiff_t>(range.end), poison_[d]);
        std::fill(holder_[d].begin() + static_cast<std::ptrdiff_t>(range.begin),
                  holder_[d].begin() + static_cast<std::ptrdiff_t>(range.end), 0);
      }
      touched_[d].clear();
    }
  }

  // A step of a product split into steps: every command gathers its step's slices of
  // the operands, starts from 0 on the first step and from its output block's values on
  // the others, and adds the products of the step's inner indices in ascending order,
  // each add rounded: the reference's sum, continued.
  Result<void> compute_step(const Compute& compute, std::uint64_t p) {
    const Op& op = graph_.ops[compute.op.value];
    const ElementRange inner = *compute.inner;
    const Shape& left_shape = graph_.tensors[op.inputs[0].value].shape;
    const Shape& right_shape = graph_.tensors[op.inputs[1].value].shape;
    // The indexing below assumes a row-major m by k matrix times a k by n one, with a non-empty
    // step inside [0, k). Other operations, other ranks and ranges past k are refused here.
    if (!std::holds_alternative<MatMul>(op.kind) || left_shape.size() != 2 || right_shape.size() != 2 ||
        inner.begin >= inner.end || inner.end > left_shape[1]) {
      return std::unexpected(CompileError::graph("phase " + std::to_string(p) + ": op " + op.name +
                                                 " cannot run in steps of its inner indices " +
                                                 range_text(inner.begin, inner.end)));
    }
    const std::uint64_t k = left_shape[1];
    const std::uint64_t n = right_shape[1];
    // Only the operand numbering is wanted from single_op, so the graph it builds is dropped. A
    // matrix multiplied by itself gives slots [0, 0], and both sides then use one array.
    std::vector<std::size_t> slots;
    std::vector<TensorId> distinct;
    (void)single_op(graph_, op, slots, distinct);
    prepare(distinct);
    const std::uint64_t m = left_shape[0];
    // Checked before a range is used as a position in the m by n running sums, since the read into
    // them would otherwise run past their end.
    const auto outside = [&](const KernelCommand& command, ElementRange range) -> Result<void> {
      if (range.end <= m * n) return {};
      return std::unexpected(CompileError::graph(
          "tile " + std::to_string(command.tile) + " phase " + std::to_string(p) + ": tensor " +
          graph_.tensors[command.output.value].name + " bytes " +
          range_text(range.begin * kElementBytes, range.end * kElementBytes) + " lie outside every live block there"));
    };
    if (!options_.each_command_alone) {
      // Every command's slices gathered, the running sums of every computed element
      // read from the tiles (none on the first step), the step's product added on with
      // evaluate's product kernel, and each command's range written back.
      sums_.assign(m * n, 0.0F);
      for (const KernelCommand& command : compute.commands) {
        if (auto gathered = gather(command, op, slots, operands_, holder_, p); !gathered) return gathered;
        const ElementRange range = command.computes.value_or(ElementRange{});
        if (range.begin >= range.end) continue;
        if (auto fits = outside(command, range); !fits) return fits;
        // On the first step the sums stay at the zeros just assigned. The output block may hold
        // nothing yet, and reading it would fail as never written.
        if (inner.begin == 0) continue;
        if (auto read = tiles_.read(command.tile, command.output, p, range.begin * kElementBytes,
                                    range.end * kElementBytes, reinterpret_cast<std::uint8_t*>(sums_.data() + range.begin));
            !read) {
          return read;
        }
      }
      const std::uint64_t depth = inner.end - inner.begin;
      // The left matrix needs a packed copy because the step's columns are not contiguous in it.
      // With k 4 and a step [2, 4), depth is 2 and row 1 is copied from element 6 to element 2 of
      // the slice. The right matrix needs none: the step picks whole rows, which lie together from
      // inner.begin * n.
      slice_.resize(m * depth);
      const std::vector<float>& left = operands_[slots[0]];
      for (std::uint64_t row = 0; row < m; ++row) {
        std::memcpy(slice_.data() + row * depth, left.data() + row * k + inner.begin, depth * sizeof(float));
      }
      fast::matmul_continued(slice_, std::span<const float>(operands_[slots[1]]).subspan(inner.begin * n, depth * n), m,
                             depth, n, vector_set_, sums_, fast::Threads{});
      // Elements that no command computes may also have changed in sums_, but only the computed
      // ranges go back to the tiles.
      for (const KernelCommand& command : compute.commands) {
        const ElementRange range = command.computes.value_or(ElementRange{});
        if (range.begin >= range.end) continue;
        if (auto written = tiles_.write(command.tile, command.output, p, range.begin * kElementBytes,
                                        range.end * kElementBytes,
                                        reinterpret_cast<const std::uint8_t*>(sums_.data() + range.begin));
            !written) {
          return written;
        }
      }
      clean(distinct.size());
      return {};
    }
    for (const KernelCommand& command : compute.commands) {
      // Each command must find poison wherever it did not read itself, so what the previous one
      // gathered is removed first. This also covers commands that left the loop body early.
      clean(distinct.size());
      if (auto gathered = gather(command, op, slots, operands_, holder_, p); !gathered) return gathered;
      const float* left = operands_[slots[0]].data();
      const float* right = operands_[slots[1]].data();
      const ElementRange range = command.computes.value_or(ElementRange{});
      if (range.begin >= range.end) continue;
      if (auto fits = outside(command, range); !fits) return fits;
      const std::uint64_t count = range.end - range.begin;
      sums_.resize(count);
      float* sum = sums_.data();  // this command's running sums alone
      if (inner.begin == 0) {
        std::fill(sum, sum + count, 0.0F);
      } else if (auto read = tiles_.read(command.tile, command.output, p, range.begin * kElementBytes,
                                         range.end * kElementBytes, reinterpret_cast<std::uint8_t*>(sum));
                 !read) {
        return read;
      }
      // Row by row: for each inner index the row's products across its columns, so that
      // every element still sums in ascending inner order.
      for (std::uint64_t at = range.begin; at < range.end;) {
        const std::uint64_t row = at / n;
        const std::uint64_t until = std::min(range.end, (row + 1) * n);
        const std::uint64_t column = at % n;
        float* out = sum + (at - range.begin);
        const std::uint64_t width = until - at;
        // The inner index is the outer of the two loops, so one row of the right matrix is walked
        // in memory order while each sum still receives its products one inner index at a time.
        for (std::uint64_t i = inner.begin; i < inner.end; ++i) {
          const float a = left[row * k + i];
          const float* b = right + i * n + column;
          for (std::uint64_t j = 0; j < width; ++j) {
            const float product = a * b[j];
            out[j] = out[j] + product;
          }
        }
        at = until;
      }
      if (auto written = tiles_.write(command.tile, command.output, p, range.begin * kElementBytes,
                                      range.end * kElementBytes, reinterpret_cast<const std::uint8_t*>(sum));
          !written) {
        return written;
      }
    }
    clean(distinct.size());
    return {};
  }

  // Copies the ranges a command lists for each operand from its tile into the shared operand
  // arrays. Where an earlier read has already filled an element, the two copies must agree bit for
  // bit, so a tile holding a differing copy is reported even if the result would not show it.
  Result<void> gather(const KernelCommand& command, const Op& op, const std::vector<std::size_t>& slots,
                      std::vector<std::vector<float>>& operands, std::vector<std::vector<std::int32_t>>& holder,
                      std::uint64_t p) {
    for (std::size_t k = 0; k < op.inputs.size() && k < command.reads.size(); ++k) {
      const std::size_t slot = slots[k];
      const TensorId tensor = op.inputs[k];
      for (const ElementRange& range : command.reads[k]) {
        const std::uint64_t count = range.end - range.begin;
        // This comes before the copy because the range indexes the operand array directly, and an
        // end past the tensor would write outside it.
        if (range.end > operands[slot].size()) {
          return std::unexpected(CompileError::graph("tile " + std::to_string(command.tile) + " phase " +
                                                     std::to_string(p) + ": no live block of tensor " +
                                                     graph_.tensors[tensor.value].name + " holds bytes " +
                                                     range_text(range.begin * kElementBytes,
                                                                range.end * kElementBytes)));
        }
        staging_.resize(count);
        if (auto read = tiles_.read(command.tile, tensor, p, range.begin * kElementBytes, range.end * kElementBytes,
                                    reinterpret_cast<std::uint8_t*>(staging_.data()));
            !read) {
          return read;
        }
        float* into = operands[slot].data() + range.begin;
        std::int32_t* held = holder[slot].data() + range.begin;
        for (std::uint64_t e = 0; e < count; ++e) {
          // Bytes are compared rather than floats, so two NaNs with the same bits agree, while 0.0
          // and -0.0 count as different.
          if (held[e] != 0 && std::memcmp(&into[e], &staging_[e], sizeof(float)) != 0) {
            return std::unexpected(CompileError::graph(
                "tile " + std::to_string(command.tile) + " phase " + std::to_string(p) + ": tensor " +
                graph_.tensors[tensor.value].name + " element " + std::to_string(range.begin + e) +
                " differs from tile " + std::to_string(held[e] - 1) + "'s copy"));
          }
          // The tile is stored plus one so that 0 can mean unfilled. The holder is 32 bits wide,
          // so even tile 65535 fits.
          held[e] = std::int32_t{command.tile} + 1;
        }
        std::memcpy(into, staging_.data(), count * sizeof(float));
        // clean restores only what is listed here; a range left out would leave old values and
        // holders for the next phase.
        touched_[slot].push_back(range);
      }
    }
    return {};
  }

  // Runs the operation on the gathered operands and writes each command's computed range
  // to its tile.
  Result<void> run_op(const Graph& alone, const std::vector<TensorId>& distinct,
                      const std::vector<std::vector<float>>& operands, std::span<const KernelCommand> commands,
                      std::uint64_t p) {
    TensorViews views;
    // The views only point at the operand arrays, which must stay unchanged until the evaluation
    // is done.
    for (std::size_t d = 0; d < distinct.size(); ++d) views.emplace(TensorId{d}, std::span<const float>(operands[d]));
    Result<std::vector<std::vector<float>>> result = evaluate_views(alone, views);
    if (!result) return std::unexpected(result.error());
    // The graph made by single_op has one output, so the first result is the operation's whole
    // value, of which each command stores its part.
    const std::vector<float>& value = result->front();
    for (const KernelCommand& command : commands) {
      const ElementRange range = *command.computes;
      if (range.begin >= range.end) continue;
      // The range is used to index the result, so it has to be checked before write gets a pointer
      // into it.
      if (range.end > value.size()) {
        return std::unexpected(CompileError::graph(
            "tile " + std::to_string(command.tile) + " phase " + std::to_string(p) + ": tensor " +
            graph_.tensors[command.output.value].name + " bytes " +
            range_text(range.begin * kElementBytes, range.end * kElementBytes) + " lie outside every live block there"));
      }
      if (auto written = tiles_.write(command.tile, command.output, p, range.begin * kElementBytes,
                                      range.end * kElementBytes,
                                      reinterpret_cast<const std::uint8_t*>(value.data() + range.begin));
          !written) {
        return written;
      }
    }
    return {};
  }

  // Rebuilds an output from the shares on its layout tiles, the reverse of load. Each share must
  // be found on its own tile; a copy elsewhere does not help.
  Result<std::vector<float>> read_back(TensorId output) {
    const Tensor& tensor = graph_.tensors[output.value];
    const Layout& layout = schedule_.layouts[output.value];
    std::vector<float> value(tensor.elements());
    for (std::size_t position = 0; position < layout.tiles.size(); ++position) {
      const ElementRange share = share_range(value.size(), layout.tiles.size(), position);
      if (share.begin == share.end) continue;
      // The time is one past the last phase: after phases 0 and 1 the outputs are read at phase 2,
      // so their blocks must have a live_until of at least 2.
      if (auto read = tiles_.read(layout.tiles[position], output, schedule_.phases.size(), share.begin * kElementBytes,
                                  share.end * kElementBytes, reinterpret_cast<std::uint8_t*>(value.data() + share.begin));
          !read) {
        return std::unexpected(read.error());
      }
    }
    return value;
  }

  const Graph& graph_;
  const Schedule& schedule_;
  SimulateOptions options_;
  Tiles tiles_;
  std::vector<std::uint8_t> buffer_;
  std::vector<float> staging_;
  std::vector<float> sums_;
  std::vector<float> slice_;
  fast::VectorSet vector_set_ = fast::best_vector_set();
  std::vector<std::vector<float>> operands_;
  std::vector<std::vector<std::int32_t>> holder_;  // tile + 1 that filled each element, 0 none
  std::vector<ElementRanges> touched_;              // per operand array, the ranges gathered
  std::vector<float> poison_;                       // per operand array, what it holds elsewhere
};

// Whether every command records what it computes and reads, as exact schedules do.
bool exact(const Graph& graph, const Schedule& schedule) {
  // Simulator relies on this result: run_op dereferences computes without a check, and compute
  // indexes graph.ops with the phase's op.
  for (const Phase& phase : schedule.phases) {
    const auto* compute = std::get_if<Compute>(&phase);
    if (compute == nullptr) {
      for (const Transfer& transfer : std::get<Exchange>(phase).transfers) {
        // Without an offset a transfer tells how many bytes move but not which ones.
        if (!transfer.offset) return false;
      }
      continue;
    }
    if (compute->op.value >= graph.ops.size()) return false;
    for (const KernelCommand& command : compute->commands) {
      // There must be one list of reads per operand, because gather pairs them by position. A list
      // may be empty when the command needs nothing from that operand.
      if (!command.computes || command.reads.size() != graph.ops[compute->op.value].inputs.size()) return false;
    }
  }
  return true;
}

}  // namespace

Result<std::vector<std::vector<float>>> simulate(const Graph& graph, const Schedule& schedule,
                                                 const TensorValues& values, const SimulateOptions& options) {
  TensorViews views;
  // Only views are passed on, so the elements are not copied; the caller's values outlive the
  // call.
  for (const auto& [id, value] : values) views.emplace(id, std::span<const float>(value));
  return simulate_views(graph, schedule, views, options);
}

Result<std::vector<std::vector<float>>> simulate_views(const Graph& graph, const Schedule& schedule,
                                                       const TensorViews& values, const SimulateOptions& options) {
  // Validation goes first because the later checks and the simulator follow ids in the graph
  // straight into its vectors.
  if (auto valid = graph.validate(); !valid) return std::unexpected(valid.error());
  // Layouts are looked up by tensor number, so there must be at least one per tensor of the graph.
  if (!exact(graph, schedule) || schedule.layouts.size() < graph.tensors.size()) {
    return std::unexpected(CompileError::graph(
        "simulate needs an exact schedule: a positional schedule estimates memory and is not a program"));
  }
  for (const Tensor& tensor : graph.tensors) {
    if (size(tensor.dtype) != kElementBytes) {
      return std::unexpected(CompileError::graph("simulate needs 4-byte elements: tensor " + tensor.name));
    }
  }
  // evaluate's checks of the values, with its messages, before anything runs.
  for (const auto& [id, value] : values) {
    // The id is checked before it is used as an index just below.
    if (id.value >= graph.tensors.size()) {
      return std::unexpected(CompileError::graph("unknown tensor " + std::to_string(id.value)));
    }
    const Tensor& tensor = graph.tensors[id.value];
    if (tensor.producer) {
      return std::unexpected(CompileError::graph("tensor " + tensor.name + " is computed by op " +
                                                 graph.ops[tensor.producer->value].name + " and takes no value"));
    }
    // The length must match before load divides it into shares, because the shares are computed
    // from the value's length and not from the tensor's shape. A tensor that has no value at all
    // is reported later, by load.
    if (value.size() != tensor.elements()) {
      return std::unexpected(CompileError::graph("tensor " + tensor.name + " has " + std::to_string(value.size()) +
                                                 " values, expected " + std::to_string(tensor.elements())));
    }
  }
  Simulator simulator(graph, schedule, options);
  return simulator.run(values);
}

}  // namespace vok_compiler
