// The schedule as JSON, written record by record as it is walked, so that no document
// is ever built in memory: one record per line, fields in a fixed order.
#include <variant>

#include "formats.hpp"

namespace vokc {

namespace {

using vok_compiler::TensorId;

// Puts the separator before each element but the first, since JSON allows no trailing comma: 2 and
// 3 give [2, 3], an empty vector gives []. The callback writes one element and must hold the
// stream itself.
template <class T, class Write>
void write_array(std::ostream& out, const std::vector<T>& values, Write write) {
  out.put('[');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out << ", ";
    write(values[i]);
  }
  out.put(']');
}

void write_numbers(std::ostream& out, const std::vector<std::uint64_t>& values) {
  write_array(out, values, [&out](std::uint64_t value) { write_number(out, value); });
}

// Unwraps each id to its plain number, the same number the tensor records carry as "id", so a
// reader can join the two.
void write_ids(std::ostream& out, const std::vector<TensorId>& ids) {
  write_array(out, ids, [&out](TensorId id) { write_number(out, id.value); });
}

// Starts the i-th record of a list: a line break, and a comma after the one before.
void next_record(std::ostream& out, std::size_t i) { out << (i == 0 ? "\n    " : ",\n    "); }

// Names come from the graph and may hold any text, so they go through write_json_string instead of
// being placed between literal quotes.
void write_tensors(std::ostream& out, const vok_compiler::Graph& graph) {
  out << "  \"tensors\": [";
  for (std::size_t i = 0; i < graph.tensors.size(); ++i) {
    const vok_compiler::Tensor& tensor = graph.tensors[i];
    next_record(out, i);
    out << "{\"id\": ";
    write_number(out, tensor.id.value);
    out << ", \"name\": ";
    write_json_string(out, tensor.name);
    out << ", \"kind\": ";
    write_json_string(out, kind_name(tensor.kind));
    out << ", \"shape\": ";
    write_numbers(out, tensor.shape);
    out << '}';
  }
  // The comma is right only because another section follows. With no tensors the brackets enclose
  // just a line break, which is still valid JSON.
  out << "\n  ],\n";
}

void write_layouts(std::ostream& out, const std::vector<vok_compiler::Layout>& layouts) {
  out << "  \"layouts\": [";
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    const vok_compiler::Layout& layout = layouts[i];
    next_record(out, i);
    out << "{\"tensor\": ";
    write_number(out, layout.tensor.value);
    out << ", \"tiles\": ";
    // Tile numbers are 16-bit, so this vector cannot be passed to write_numbers, which takes
    // 64-bit values; the lambda widens them one by one.
    write_array(out, layout.tiles, [&out](std::uint16_t tile) { write_number(out, tile); });
    out << ", \"sharding\": ";
    write_json_string(out, sharding_name(layout.sharding));
    out << ", \"alignment\": ";
    write_number(out, layout.alignment);
    out << '}';
  }
  out << "\n  ],\n";
}

// Writes the object alone, with no line break or comma around it: write_phases places those. The
// double brace at the end closes the nested specialization first, then the command.
void write_command(std::ostream& out, const vok_compiler::KernelCommand& command) {
  const vok_compiler::SpecializationKey& key = command.specialization;
  out << "{\"tile\": ";
  write_number(out, command.tile);
  out << ", \"output\": ";
  write_number(out, command.output.value);
  out << ", \"inputs\": ";
  write_ids(out, command.inputs);
  out << ", \"specialization\": {\"operation\": ";
  write_json_string(out, key.operation);
  out << ", \"shape\": ";
  write_numbers(out, key.shape);
  out << ", \"worker_count\": ";
  write_number(out, key.worker_count);
  out << ", \"role\": ";
  write_json_string(out, key.role);
  out << ", \"alignment\": ";
  write_number(out, key.alignment);
  out << "}}";
}

// Like write_command, leaves line breaks and commas to write_phases. The tensor is given by id,
// not by name.
void write_transfer(std::ostream& out, const vok_compiler::Transfer& transfer) {
  out << "{\"source_tile\": ";
  write_number(out, transfer.source_tile);
  out << ", \"destination_tile\": ";
  write_number(out, transfer.destination_tile);
  out << ", \"tensor\": ";
  write_number(out, transfer.tensor.value);
  out << ", \"bytes\": ";
  write_number(out, transfer.bytes);
  out << '}';
}

// One phase per record; its commands or transfers one per line below it.
void write_phases(std::ostream& out, const std::vector<vok_compiler::Phase>& phases) {
  out << "  \"phases\": [";
  for (std::size_t i = 0; i < phases.size(); ++i) {
    next_record(out, i);
    out << "{\"index\": ";
    // The index is the phase's position in the schedule's list, counted from 0 across compute and
    // exchange phases alike.
    write_number(out, i);
    // get_if yields null when the phase holds another type, which selects the exchange branch.
    if (const auto* compute = std::get_if<vok_compiler::Compute>(&phases[i])) {
      out << ", \"type\": \"compute\", \"op\": ";
      write_number(out, compute->op.value);
      out << ", \"commands\": [";
      for (std::size_t c = 0; c < compute->commands.size(); ++c) {
        // Same comma rule as next_record, but indented two spaces deeper because these records sit
        // inside a phase.
        out << (c == 0 ? "\n      " : ",\n      ");
        write_command(out, compute->commands[c]);
      }
    } else {
      // Anything that is not a Compute must be an Exchange: were Phase to gain a third type, this
      // would still compile but throw std::bad_variant_access on meeting one.
      const auto& exchange = std::get<vok_compiler::Exchange>(phases[i]);
      out << ", \"type\": \"exchange\", \"transfers\": [";
      for (std::size_t t = 0; t < exchange.transfers.size(); ++t) {
        out << (t == 0 ? "\n      " : ",\n      ");
        write_transfer(out, exchange.transfers[t]);
      }
    }
    // Shared by both branches: closes the commands or transfers array, then the phase object. Each
    // branch must therefore leave exactly one array open.
    out << "\n    ]}";
  }
  out << "\n  ],\n";
}

// A tensor spread over several tiles has a record for each of its blocks, so tensor ids can repeat
// here.
void write_allocations(std::ostream& out, const std::vector<vok_compiler::Allocation>& blocks) {
  out << "  \"allocations\": [";
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const vok_compiler::Allocation& block = blocks[i];
    next_record(out, i);
    out << "{\"tensor\": ";
    write_number(out, block.tensor.value);
    out << ", \"tile\": ";
    write_number(out, block.tile);
    out << ", \"address\": ";
    write_number(out, block.address);
    out << ", \"size\": ";
    write_number(out, block.size);
    out << ", \"live_from\": ";
    write_number(out, block.live_from);
    out << ", \"live_until\": ";
    write_number(out, block.live_until);
    out << '}';
  }
  out << "\n  ],\n";
}

}  // namespace

// The order of the calls is the order of the fields. Each section helper ends with a comma, so
// something must always follow it; peak_sram, written in place without one, has to stay last.
void write_json(std::ostream& out, const Compiled& compiled) {
  const vok_compiler::Schedule& schedule = compiled.schedule;
  out << "{\n  \"format\": \"vokc-schedule\",\n  \"version\": 1,\n";
  out << "  \"options\": {\"tile_count\": ";
  write_number(out, compiled.options.tile_count);
  out << ", \"data_base\": ";
  write_number(out, compiled.options.data_base);
  out << ", \"data_limit\": ";
  write_number(out, compiled.options.data_limit);
  out << "},\n  \"tile_count\": ";
  // The schedule's own count, written beside the one in the options rather than copied from it.
  write_number(out, schedule.tile_count);
  out << ",\n";
  write_tensors(out, compiled.graph);
  write_layouts(out, schedule.layouts);
  write_phases(out, schedule.phases);
  write_allocations(out, schedule.allocations);
  out << "  \"peak_sram\": [";
  // The peaks are walked as key and value pairs with no position, so a counter tells next_record
  // which one is first. The post-increment passes 0 for that one, which gets no comma.
  std::size_t i = 0;
  for (const auto& [tile, bytes] : schedule.peak_sram) {
    next_record(out, i++);
    out << "{\"tile\": ";
    write_number(out, tile);
    out << ", \"bytes\": ";
    write_number(out, bytes);
    out << '}';
  }
  out << "\n  ]\n}\n";
}

}  // namespace vokc
