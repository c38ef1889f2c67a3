// Compiler options and the records of a compiled schedule. Every record has structural
// equality and a debug rendering `Type {field: value, ...}` used in test failures.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "graph.hpp"

namespace vok_compiler {

// Where each tensor's tiles begin. Both keep the tile count, share, sharding and
// alignment of choose_layout; only the tile list differs.
enum class Placement : std::uint8_t {
  // Every tensor on tiles 0, 1, ..., n-1.
  Packed,
  // Every tensor narrower than the tile count on n consecutive tiles modulo the tile
  // count, from a start tile that the tensors before it in graph order decide
  // (choose_layouts); tensors over every tile keep 0, 1, ..., tile_count-1.
  Balanced,
};

// Whether the memory planner gives the pieces exchanges copy blocks of their own.
enum class ReceivedPieces : std::uint8_t {
  ByPlacement,  // planned exactly when placement is Balanced
  Planned,
  Unplanned,
};

// What an exchange phase moves. Positional: output position i receives each input's
// whole tile share from the input's tile i mod its tile count, a memory estimate and not
// a program. Exact: every tile holds a contiguous run of its tensor's elements in
// row-major order (tile i of n: elements [i e, (i + 1) e) clamped to the tensor, e =
// ceil(elements / n)), each kernel command records the elements it computes and the
// elements it reads (partition.hpp), and an exchange brings each tile exactly the
// bytes its command reads and its own share lacks, as byte ranges from the tiles that
// hold them; `simulate` can run such a schedule.
enum class ExchangeRule : std::uint8_t { Positional, Exact };

// What the caller tells the compiler about the target. Valid when tile_count >= 1 and
// data_base < data_limit; compile() refuses anything else.
struct CompilerOptions {
  std::uint16_t tile_count = 64;       // tiles tensors may occupy, numbered from 0
  std::uint32_t data_base = 0x52000;   // first byte address tensor data may occupy
  std::uint32_t data_limit = 0xE0000;  // no block may reach past this address
  Placement placement = Placement::Packed;
  // Whether every piece an exchange copies to a tile gets a block there, live from the
  // exchange phase to the last compute phase on that tile that reads it.
  ReceivedPieces received_pieces = ReceivedPieces::ByPlacement;
  // The type every F32 tensor is stored in (stored_dtype): F16 or BF16 halve the bytes
  // of every share, transfer and block. The graph itself is not changed.
  Precision precision = Precision::F32;
  // Exact schedules always plan every received range a block of its own.
  ExchangeRule exchange = ExchangeRule::Positional;
  // Exact schedules: a product whose command reads more than this many bytes of its
  // operands runs in steps of its inner dimension (product_steps); 0 stands for an
  // eighth of the window, (data_limit - data_base) / 8.
  std::uint32_t step_bytes = 0;

  friend bool operator==(const CompilerOptions&, const CompilerOptions&) = default;
};

// Whether `options` plan the pieces exchanges copy: always under the Exact exchange,
// else as received_pieces says, and for ByPlacement exactly when placement is Balanced.
[[nodiscard]] constexpr bool plans_received_pieces(const CompilerOptions& options) {
  if (options.exchange == ExchangeRule::Exact) return true;
  if (options.received_pieces == ReceivedPieces::ByPlacement) return options.placement == Placement::Balanced;
  return options.received_pieces == ReceivedPieces::Planned;
}

// "planned" or "unplanned" for what plans_received_pieces decides.
[[nodiscard]] std::string_view received_pieces_name(const CompilerOptions& options);

// "positional" or "exact": the exchange rule's name on command lines and in outputs.
[[nodiscard]] std::string_view exchange_name(ExchangeRule rule);

// The rule a name given by exchange_name stands for; nothing for any other text.
[[nodiscard]] std::optional<ExchangeRule> exchange_from_name(std::string_view name);

// "packed" or "balanced": the placement's name on command lines and in outputs.
[[nodiscard]] std::string_view placement_name(Placement placement);

// The placement a name given by placement_name stands for; nothing for any other text.
[[nodiscard]] std::optional<Placement> placement_from_name(std::string_view name);

// Label of a layout; only compared (a differing label calls for an exchange), it places
// nothing. It follows the tensor's rank and kind alone, not its meaning: Heads is the
// label of every tensor of rank 3 or more, attention's [B, heads, S, d] and an image's
// [N, C, H, W] and a convolution weight alike.
enum class Sharding : std::uint8_t { Replicated, Rows, Columns, Heads };

// Placement of one tensor over tiles.
struct Layout {
  TensorId tensor;
  std::vector<std::uint16_t> tiles;  // as chosen by choose_layout: 0, 1, ..., n-1
  Sharding sharding = Sharding::Replicated;
  std::uint32_t alignment = 16;  // byte granule of block sizes and moved addresses

  friend bool operator==(const Layout&, const Layout&) = default;
};

// The kernel variant a compute command needs.
struct SpecializationKey {
  std::string operation;              // operation_name of the op, e.g. "matmul"
  std::vector<std::uint64_t> shape;   // full shape of the output tensor
  std::uint8_t worker_count = 1;      // 6 or 1
  std::string role;                   // "tail" on the output layout's last tile, else "body"
  std::uint32_t alignment = 16;       // alignment of the output layout

  friend bool operator==(const SpecializationKey&, const SpecializationKey&) = default;
};

// Elements [begin, end) of a tensor, flat in row-major order.
struct ElementRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  friend bool operator==(const ElementRange&, const ElementRange&) = default;
};

// One kernel invocation on one tile of a compute phase.
struct KernelCommand {
  std::uint16_t tile = 0;
  TensorId output;
  std::vector<TensorId> inputs;
  SpecializationKey specialization;
  // Exact schedules only: the output elements this command computes (empty when the
  // tile's share of the output holds none), and per entry of `inputs` the sorted,
  // disjoint, non-adjacent element ranges its kernel reads.
  std::optional<ElementRange> computes = std::nullopt;
  std::vector<std::vector<ElementRange>> reads = {};

  friend bool operator==(const KernelCommand&, const KernelCommand&) = default;
};

// One copy of a tensor's tile share from one tile to another.
struct Transfer {
  std::uint16_t source_tile = 0;
  std::uint16_t destination_tile = 0;
  TensorId tensor;
  std::uint32_t bytes = 0;  // the tensor's share under its own layout; exact: the range's length
  // Exact schedules only: the first byte of the tensor (flat, row-major) copied; the
  // transfer moves bytes [offset, offset + bytes) of the tensor.
  std::optional<std::uint64_t> offset = std::nullopt;

  friend bool operator==(const Transfer&, const Transfer&) = default;
};

struct Exchange {
  std::vector<Transfer> transfers;
  friend bool operator==(const Exchange&, const Exchange&) = default;
};

struct Compute {
  OpId op;
  std::vector<KernelCommand> commands;  // one per output tile, in layout order
  // Exact schedules only, a product split into steps (product_steps): the inner indices
  // [begin, end) this phase sums. Each command adds, in ascending inner index, the
  // products of those indices to its output elements: to 0 when begin is 0, else to the
  // values its output block holds from the step before.
  std::optional<ElementRange> inner = std::nullopt;
  friend bool operator==(const Compute&, const Compute&) = default;
};

using Phase = std::variant<Exchange, Compute>;

// One tensor share placed in one tile's memory: bytes [address, address + size), live
// over the closed phase interval [live_from, live_until].
struct Allocation {
  TensorId tensor;
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::uint64_t live_from = 0;
  std::uint64_t live_until = 0;
  // Exact schedules only: the byte of the tensor (flat, row-major) at `address`. The
  // block holds the tensor's bytes from there on: its tile's share of the tensor, or the
  // range an exchange delivers to it (the size may round either up).
  std::optional<std::uint64_t> offset = std::nullopt;

  friend bool operator==(const Allocation&, const Allocation&) = default;
};

// The result of compile(). Owns all its arrays; refers to the graph only by ids.
struct Schedule {
  std::vector<Layout> layouts;          // entry i is the layout of TensorId(i)
  std::vector<Phase> phases;            // the tile program in execution order
  std::vector<Allocation> allocations;  // by tensor in graph order, then by layout tile
  std::uint16_t tile_count = 0;         // copy of the options' tile_count
  std::map<std::uint16_t, std::uint32_t> peak_sram;  // tile -> highest block end - data_base

  friend bool operator==(const Schedule&, const Schedule&) = default;
};

// The placement, received_pieces and exchange fields are written only when they are
// not the defaults, so default options render as they always have; so are the fields
// only exact schedules fill (computes, reads, offset).
std::ostream& operator<<(std::ostream& out, const CompilerOptions& options);
std::ostream& operator<<(std::ostream& out, Placement placement);
std::ostream& operator<<(std::ostream& out, ReceivedPieces received);
std::ostream& operator<<(std::ostream& out, ExchangeRule rule);
std::ostream& operator<<(std::ostream& out, const ElementRange& range);
std::ostream& operator<<(std::ostream& out, Sharding sharding);
std::ostream& operator<<(std::ostream& out, const Layout& layout);
std::ostream& operator<<(std::ostream& out, const SpecializationKey& key);
std::ostream& operator<<(std::ostream& out, const KernelCommand& command);
std::ostream& operator<<(std::ostream& out, const Transfer& transfer);
std::ostream& operator<<(std::ostream& out, const Exchange& exchange);
std::ostream& operator<<(std::ostream& out, const Compute& compute);
std::ostream& operator<<(std::ostream& out, const Phase& phase);
std::ostream& operator<<(std::ostream& out, const Allocation& allocation);
std::ostream& operator<<(std::ostream& out, const Schedule& schedule);

}  // namespace vok_compiler
