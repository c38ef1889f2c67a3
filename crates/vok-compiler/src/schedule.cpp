/*
 * Turns a compiled schedule and its parts into one-line text, and maps the placement and exchange
 * enums to and from lower-case names. Printing a Schedule works downwards: its operator hands
 * layouts, phases and allocations to write_list, which calls each element's own operator, and
 * those do the same for their nested lists. The enums have two spellings, lower case from the name
 * functions and capitalised from the stream operators. Nothing is kept between calls; everything
 * goes straight to the caller's stream.
 */
#include "vok_compiler/schedule.hpp"

#include <cstddef>

namespace vok_compiler {

namespace {

// Writes the elements of a sequence in brackets, each with `write_one`.
template <class Sequence, class Write>
void write_list(std::ostream& out, const Sequence& items, Write write_one) {
  out << '[';
  // The separator goes before every item but the first, so an empty sequence gives "[]" and three
  // items give "[a, b, c]".
  bool first = true;
  for (const auto& item : items) {
    if (!first) out << ", ";
    first = false;
    write_one(item);
  }
  out << ']';
}

template <class Sequence>
void write_list(std::ostream& out, const Sequence& items) {
  write_list(out, items, [&out](const auto& item) {
    // Widen so that 8- and 16-bit numbers print as numbers, never as characters.
    if constexpr (std::is_integral_v<std::decay_t<decltype(item)>>) {
      // Without the cast a std::uint8_t of 65 would print as "A". The target is unsigned, so
      // elements are expected to be non-negative.
      out << static_cast<std::uint64_t>(item);
    } else {
      out << item;
    }
  });
}

}  // namespace

std::string_view placement_name(Placement placement) {
  return placement == Placement::Balanced ? "balanced" : "packed";
}

// The match is exact and case-sensitive: "packed" is accepted, while "Packed", as the stream
// operator spells it, gives nullopt.
std::optional<Placement> placement_from_name(std::string_view name) {
  if (name == "packed") return Placement::Packed;
  if (name == "balanced") return Placement::Balanced;
  return std::nullopt;
}

std::string_view exchange_name(ExchangeRule rule) {
  return rule == ExchangeRule::Exact ? "exact" : "positional";
}

std::optional<ExchangeRule> exchange_from_name(std::string_view name) {
  if (name == "positional") return ExchangeRule::Positional;
  if (name == "exact") return ExchangeRule::Exact;
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, ExchangeRule rule) {
  return out << (rule == ExchangeRule::Exact ? "Exact" : "Positional");
}

std::ostream& operator<<(std::ostream& out, const ElementRange& range) {
  // The end is exclusive, hence the mismatched brackets: begin 0 and end 4 print as "[0, 4)".
  return out << '[' << range.begin << ", " << range.end << ')';
}

std::ostream& operator<<(std::ostream& out, Placement placement) {
  return out << (placement == Placement::Balanced ? "Balanced" : "Packed");
}

std::ostream& operator<<(std::ostream& out, ReceivedPieces received) {
  switch (received) {
    case ReceivedPieces::Planned: return out << "Planned";
    case ReceivedPieces::Unplanned: return out << "Unplanned";
    // Leaves the switch to share the final return, which also catches a value outside the
    // enumerators.
    case ReceivedPieces::ByPlacement: break;
  }
  return out << "ByPlacement";
}

std::string_view received_pieces_name(const CompilerOptions& options) {
  // Reports the resolved decision rather than the stored option, so the answer is one of two words
  // even when the option is ByPlacement.
  return plans_received_pieces(options) ? "planned" : "unplanned";
}

std::ostream& operator<<(std::ostream& out, const CompilerOptions& options) {
  out << "CompilerOptions {tile_count: " << options.tile_count << ", data_base: " << options.data_base
      << ", data_limit: " << options.data_limit;
  // From here on a field is printed only when it differs from the value it is compared with, so
  // the text stays short and an absent field stands for that value.
  if (options.placement != Placement::Packed) out << ", placement: " << options.placement;
  if (options.received_pieces != ReceivedPieces::ByPlacement) {
    out << ", received_pieces: " << options.received_pieces;
  }
  if (options.precision != Precision::F32) out << ", precision: " << precision_name(options.precision);
  if (options.exchange != ExchangeRule::Positional) out << ", exchange: " << options.exchange;
  if (options.step_bytes != 0) out << ", step_bytes: " << options.step_bytes;
  return out << '}';
}

std::ostream& operator<<(std::ostream& out, Sharding sharding) {
  switch (sharding) {
    case Sharding::Replicated: return out << "Replicated";
    case Sharding::Rows: return out << "Rows";
    case Sharding::Columns: return out << "Columns";
    case Sharding::Heads: return out << "Heads";
  }
  // Reached only by a value that matches no case; it prints the raw number, as in "Sharding(9)".
  return out << "Sharding(" << static_cast<int>(sharding) << ')';
}

std::ostream& operator<<(std::ostream& out, const Layout& layout) {
  out << "Layout {tensor: " << layout.tensor << ", tiles: ";
  write_list(out, layout.tiles);
  return out << ", sharding: " << layout.sharding << ", alignment: " << layout.alignment << '}';
}

std::ostream& operator<<(std::ostream& out, const SpecializationKey& key) {
  out << "SpecializationKey {operation: ";
  write_quoted(out, key.operation);
  out << ", shape: ";
  write_list(out, key.shape);
  out << ", worker_count: " << static_cast<unsigned>(key.worker_count) << ", role: ";
  write_quoted(out, key.role);
  return out << ", alignment: " << key.alignment << '}';
}

std::ostream& operator<<(std::ostream& out, const KernelCommand& command) {
  out << "KernelCommand {tile: " << command.tile << ", output: " << command.output
      << ", inputs: ";
  write_list(out, command.inputs);
  out << ", specialization: " << command.specialization;
  // The reads are printed only along with computes; without it they are left out, even if the list
  // has entries.
  if (command.computes) {
    out << ", computes: " << *command.computes << ", reads: ";
    // Each entry of reads is itself a list of ranges, so the output nests: an entry with 0 to 4
    // and 8 to 12, then an empty one, gives "[[[0, 4), [8, 12)], []]".
    write_list(out, command.reads, [&out](const std::vector<ElementRange>& ranges) { write_list(out, ranges); });
  }
  return out << '}';
}

std::ostream& operator<<(std::ostream& out, const Transfer& transfer) {
  out << "Transfer {source_tile: " << transfer.source_tile
             << ", destination_tile: " << transfer.destination_tile
             << ", tensor: " << transfer.tensor << ", bytes: " << transfer.bytes;
  // Tests presence, not value, so an offset of 0 is still printed.
  if (transfer.offset) out << ", offset: " << *transfer.offset;
  return out << '}';
}

std::ostream& operator<<(std::ostream& out, const Exchange& exchange) {
  out << "Exchange {transfers: ";
  write_list(out, exchange.transfers);
  return out << '}';
}

std::ostream& operator<<(std::ostream& out, const Compute& compute) {
  out << "Compute {op: " << compute.op << ", commands: ";
  write_list(out, compute.commands);
  if (compute.inner) out << ", inner: " << *compute.inner;
  return out << '}';
}

std::ostream& operator<<(std::ostream& out, const Phase& phase) {
  // Prints the held alternative under its own name, with no Phase wrapper. Every alternative needs
  // a stream operator, or this fails to compile.
  std::visit([&out](const auto& alternative) { out << alternative; }, phase);
  return out;
}

std::ostream& operator<<(std::ostream& out, const Allocation& allocation) {
  out << "Allocation {tensor: " << allocation.tensor << ", tile: " << allocation.tile
             << ", address: " << allocation.address << ", size: " << allocation.size
             << ", live_from: " << allocation.live_from
             << ", live_until: " << allocation.live_until;
  if (allocation.offset) out << ", offset: " << *allocation.offset;
  return out << '}';
}

std::ostream& operator<<(std::ostream& out, const Schedule& schedule) {
  out << "Schedule {layouts: ";
  write_list(out, schedule.layouts);
  out << ", phases: ";
  write_list(out, schedule.phases);
  out << ", allocations: ";
  write_list(out, schedule.allocations);
  out << ", tile_count: " << schedule.tile_count << ", peak_sram: {";
  bool first = true;
  // Entries come out as "tile: bytes" pairs in the container's own iteration order.
  for (const auto& [tile, bytes] : schedule.peak_sram) {
    if (!first) out << ", ";
    first = false;
    out << tile << ": " << bytes;
  }
  // The first brace closes peak_sram, the second the Schedule.
  return out << "}}";
}

}  // namespace vok_compiler
