// The rules every compiled schedule must satisfy, checked from the graph, the options
// and the schedule alone. The checker derives what it needs (which phases read and write
// each tensor, which transfers each operation needs) from the rules themselves and calls
// neither the compiler nor the memory planner.
#pragma once

#include <string>
#include <vector>

#include <vok_compiler/lib.hpp>

namespace vok_testing {

// One line per broken rule, empty when `schedule` is a sound compilation of `graph` for
// `options`. The rules:
//   header     tile_count copied from the options; one layout per tensor, naming it,
//              on distinct tiles below tile_count, with a power-of-two alignment
//   placement  each layout has one tile per started KiB of its tensor, at least 1 and
//              at most tile_count; Packed: tiles 0, 1, ..., n-1; Balanced: the same for
//              a tensor over every tile, otherwise the first n tiles of the first input
//              (earlier in graph order) of the op writing it over n or more tiles but not
//              all, or else n consecutive tiles modulo tile_count from a cursor that
//              starts at 0 and moves on by n after each tensor placed by it
//   phases     per op in graph order: an exchange phase exactly when the layouts call
//              for transfers, holding exactly those transfers (output position i gets
//              each input whose tile list or sharding differs from the output's from
//              that input's tile i mod its tile count, unless that is the same tile;
//              bytes the input's tile share; an input listed twice is sent once),
//              then one compute phase naming the op with
//              one command per output tile in layout order (tile, output, inputs and
//              specialization key: operation, output shape, workers, "tail" on the last
//              tile else "body", alignment); nothing else
//   data       a command reads each input on its tile from a block there or from a
//              transfer to that tile in the exchange right before it (an exact command:
//              each input it records reads of)
//   blocks     exactly one block per (tensor, tile of its layout), and, when the options
//              plan received pieces, one more per piece an exchange delivers, on its
//              destination tile and live from the exchange phase; size the tile share
//              raised to the alignment; inside [data_base, data_limit); at data_base or
//              an aligned address
//   lifetimes  a block is live at every phase that reads or writes its tensor, from
//              phase 0 when no phase writes it (inputs and weights), to phases.size()
//              when it is a graph output; no phase reads a tensor before the phase that
//              writes it
//   overlap    no two blocks on one tile that are live at a common phase share a byte
//   resident   when the options plan received pieces: every tensor a command reads or
//              writes has a block on the command's tile live at the command's phase (an
//              exact command: its output and each input it records reads of)
//   exact      under the Exact exchange rule instead of the positional transfers: each
//              command computes its tile's share of the output and records the reads
//              the partition rules give for it; the exchange holds, per output tile,
//              the ranges those reads need and the tile's own shares lack, from the
//              tiles holding them, with their offsets; every block holds its tile's
//              share or a range delivered to it, sized as that range raised to the
//              alignment; every range a command reads lies in blocks of the tensor on
//              its tile live at its phase that hold those bytes; a product that
//              product_steps splits has one exchange and compute phase per step, each
//              compute phase recording its step as `inner` and its commands the
//              step's reads (partition_step_reads)
//   peaks      peak_sram holds exactly the tiles with blocks, each mapped to its highest
//              block end minus data_base
// Byte counts are those of stored_graph(graph, options.precision).
// After a broken header rule the later rules are not checked (they index the layouts);
// the list stops after 64 complaints with a line saying how many more there were.
[[nodiscard]] std::vector<std::string> check_schedule(const vok_compiler::Graph& graph,
                                                      const vok_compiler::CompilerOptions& options,
                                                      const vok_compiler::Schedule& schedule);

// The complaints joined one per line, for a test failure message.
[[nodiscard]] std::string joined(const std::vector<std::string>& complaints);

}  // namespace vok_testing
