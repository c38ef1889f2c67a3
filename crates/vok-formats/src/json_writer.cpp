// The schedule as JSON, written record by record as it is walked, so that no document
// is ever built in memory: one record per line, fields in a fixed order.
#include <variant>

#include "vok_formats/formats.hpp"
#include "vok_formats/numbers.hpp"

namespace vok_formats {

namespace {

using vok_compiler::TensorId;

// Puts the values on one line between brackets with ", " between neighbours, `write` printing each
// element: {4, 16} comes out as [4, 16] and an empty vector as []. Calls can nest, as
// write_command does for the ranges read per input.
template <class T, class Write>
void write_array(std::ostream& out, const std::vector<T>& values, Write write) {
  out.put('[');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out << ", ";
    write(values[i]);
  }
  out.put(']');
}

template <class Number>
void write_numbers(std::ostream& out, const std::vector<Number>& values) {
  write_array(out, values, [&out](Number value) { write_number(out, value); });
}

void write_ids(std::ostream& out, const std::vector<TensorId>& ids) {
  write_array(out, ids, [&out](TensorId id) { write_number(out, id.value); });
}

// Writes `values` as an array, one record per line after `indent`, each by `write`.
template <class T, class Write>
void write_records(std::ostream& out, const T& values, Write write, std::string_view indent) {
  out << '[';
  bool first = true;
  for (const auto& value : values) {
    // The comma goes in front of each record but the first, so none trails the last one, which
    // JSON would not allow.
    out << (first ? "" : ",") << indent;
    first = false;
    write(value);
  }
  // The closing bracket sits two columns left of the records: an indent of a newline and four
  // spaces closes after a newline and two spaces. An empty list gets this line break too. `indent`
  // must end in at least two spaces for this to hold.
  out << indent.substr(0, indent.size() - 2) << ']';
}

// [begin, end] as a two-number array.
void write_range(std::ostream& out, const vok_compiler::ElementRange& range) {
  out << '[';
  write_number(out, range.begin);
  out << ", ";
  write_number(out, range.end);
  out << ']';
}

// One command as one object on one line. Where a value is not a plain number or string, field()
// gives the stream to write it on, so each such call is followed at once by the helper that writes
// exactly one value.
void write_command(std::ostream& out, const vok_compiler::KernelCommand& command) {
  const vok_compiler::SpecializationKey& key = command.specialization;
  JsonObject record(out);
  record.number("tile", command.tile).number("output", command.output.value);
  write_ids(record.field("inputs"), command.inputs);
  {
    // The braces end the life of the nested object before the outer record takes another field, so
    // that "computes" lands beside "specialization" and not inside it.
    JsonObject specialization(record.field("specialization"));
    specialization.string("operation", key.operation);
    write_numbers(specialization.field("shape"), key.shape);
    specialization.number("worker_count", key.worker_count)
        .string("role", key.role)
        .number("alignment", key.alignment);
  }
  // Exact schedules: the elements computed and, per input, the element ranges read.
  if (command.computes) {
    write_range(record.field("computes"), *command.computes);
    // The nesting is input, then range, then the two bounds: a first input read in two pieces and
    // a second read in one give [[[0, 4], [8, 12]], [[0, 16]]]. Like "computes", the field is
    // absent when the command has no computed range.
    write_array(record.field("reads"), command.reads, [&out](const std::vector<vok_compiler::ElementRange>& ranges) {
      write_array(out, ranges, [&out](const vok_compiler::ElementRange& range) { write_range(out, range); });
    });
  }
}

void write_transfer(std::ostream& out, const vok_compiler::Transfer& transfer) {
  JsonObject record(out);
  record.number("source_tile", transfer.source_tile)
      .number("destination_tile", transfer.destination_tile)
      .number("tensor", transfer.tensor.value)
      .number("bytes", transfer.bytes);
  // The field is left out, not written as null, when the transfer has no offset, so a reader has
  // to treat it as optional.
  if (transfer.offset) record.number("offset", *transfer.offset);
}

// write_records closes a list two spaces short of its records. Four spaces here put the bracket
// level with the top-level names, and the six below put it level with the phase record that holds
// the inner list.
constexpr std::string_view kTopRecord = "\n    ";
constexpr std::string_view kInnerRecord = "\n      ";

// Writes the top-level field `name` with the list `values`, one record per line.
template <class T, class Write>
void write_list(std::ostream& out, std::string_view name, const T& values, Write write) {
  write_json_string(out << "  ", name);
  write_records(out << ": ", values, write, kTopRecord);
}

// One phase per record; its commands or transfers one per line below it.
void write_phase(std::ostream& out, const vok_compiler::Phase& phase, std::uint64_t index) {
  JsonObject record(out);
  record.number("index", index);
  // The compute case returns early, so what follows takes the phase to be an exchange; std::get
  // would throw std::bad_variant_access for a phase holding anything else.
  if (const auto* compute = std::get_if<vok_compiler::Compute>(&phase)) {
    record.string("type", "compute").number("op", compute->op.value);
    // A step of a product split into steps: the inner indices it sums.
    if (compute->inner) write_range(record.field("inner"), *compute->inner);
    write_records(
        record.field("commands"), compute->commands,
        [&out](const vok_compiler::KernelCommand& command) { write_command(out, command); }, kInnerRecord);
    return;
  }
  // "type" is written while this first argument is evaluated, before write_records puts out its
  // bracket. The other arguments print nothing, so the order in which they are evaluated does not
  // matter.
  write_records(
      record.string("type", "exchange").field("transfers"), std::get<vok_compiler::Exchange>(phase).transfers,
      [&out](const vok_compiler::Transfer& transfer) { write_transfer(out, transfer); }, kInnerRecord);
}

// The cost estimate: its rates, totals, and per phase its cycles and critical tile.
void write_cost(std::ostream& out, const Compiled& compiled) {
  // The estimate is worked out on each call from the graph, the schedule and the rates, and the
  // same rates are printed beside it so that the figures can be traced back to them.
  const vok_compiler::CostEstimate cost = vok_compiler::estimate_cost(compiled.graph, compiled.schedule, compiled.rates);
  const auto real = [&out](double value) { out << fixed(value, 6); };
  out << ",\n  \"cost\": {\"flops_per_cycle\": ";
  real(compiled.rates.flops_per_cycle);
  out << ", \"link_bytes_per_cycle\": ";
  real(compiled.rates.link_bytes_per_cycle);
  out << ", \"sync_cycles\": ";
  real(compiled.rates.sync_cycles);
  out << ", \"clock_hz\": ";
  real(compiled.rates.clock_hz);
  out << ", \"cycles\": ";
  real(cost.cycles);
  out << ", \"seconds\": ";
  real(cost.seconds);
  out << ", \"exchange_cycles\": ";
  real(cost.exchange_cycles);
  out << ", \"exchange_share\": ";
  real(cost.exchange_share);
  out << ", \"bytes_exchanged\": ";
  write_number(out, cost.bytes_exchanged);
  out << ", \"flops\": ";
  write_number(out, cost.flops);
  out << ",\n    \"phases\": ";
  // These records carry no index, so a reader can match them to phases only by their position in
  // the list.
  write_records(
      out, cost.phases,
      [&](const vok_compiler::PhaseCost& phase) {
        out << "{\"cycles\": ";
        real(phase.cycles);
        out << ", \"critical_tile\": ";
        write_number(out, phase.critical_tile);
        out << ", \"bytes\": ";
        write_number(out, phase.bytes);
        out << ", \"flops\": ";
        write_number(out, phase.flops);
        out << '}';
      },
      "\n      ");
  // Closes "cost" only; the brace that ends the whole document is left to write_json.
  out << '}';
}

}  // namespace

// Output follows the order of the statements, and the commas between top-level fields are placed
// by hand, so a field added or moved here needs its separator checked. Options that are written
// only when they differ from the default must be read as the default when absent.
void write_json(std::ostream& out, const Compiled& compiled) {
  const vok_compiler::Schedule& schedule = compiled.schedule;
  out << "{\n  \"format\": \"vokc-schedule\",\n  \"version\": 1,\n  \"options\": ";
  {
    // This object has to end before the comma that leads to the next top-level field goes out,
    // hence the braces around it.
    JsonObject options(out);
    options.number("tile_count", compiled.options.tile_count)
        .number("data_base", compiled.options.data_base)
        .number("data_limit", compiled.options.data_limit);
    // Recorded when not the defaults (packed, received pieces as the placement decides),
    // so that a schedule compiled with default options is written as it always was.
    if (compiled.options.placement != vok_compiler::Placement::Packed ||
        compiled.options.received_pieces != vok_compiler::ReceivedPieces::ByPlacement) {
      // One option differing is enough to write both names, so a reader finds the two together or
      // not at all.
      options.string("placement", vok_compiler::placement_name(compiled.options.placement))
          .string("received_pieces", vok_compiler::received_pieces_name(compiled.options));
    }
    if (compiled.options.precision != vok_compiler::Precision::F32) {
      options.string("precision", vok_compiler::precision_name(compiled.options.precision));
    }
    if (compiled.options.exchange != vok_compiler::ExchangeRule::Positional) {
      options.string("exchange", vok_compiler::exchange_name(compiled.options.exchange));
    }
  }
  out << ",\n  \"tile_count\": ";
  write_number(out, schedule.tile_count);
  out << ",\n";

  write_list(out, "tensors", compiled.graph.tensors, [&out, &compiled](const vok_compiler::Tensor& tensor) {
    JsonObject record(out);
    record.number("id", tensor.id.value).string("name", tensor.name).string("kind", kind_name(tensor.kind));
    write_numbers(record.field("shape"), tensor.shape);
    // The type the tensor is stored in, only where not f32.
    const vok_compiler::DType stored = vok_compiler::stored_dtype(tensor.dtype, compiled.options.precision);
    // The stored type follows from the precision option as well as the tensor's own dtype, so it
    // is this result that is compared and written, not tensor.dtype.
    if (stored != vok_compiler::DType::F32) record.string("dtype", vok_compiler::dtype_name(stored));
  });
  out << ",\n";
  write_list(out, "layouts", schedule.layouts, [&out](const vok_compiler::Layout& layout) {
    JsonObject record(out);
    record.number("tensor", layout.tensor.value);
    write_numbers(record.field("tiles"), layout.tiles);
    record.string("sharding", sharding_name(layout.sharding)).number("alignment", layout.alignment);
  });
  out << ",\n";
  // Captured by reference because the lambda runs once per phase and the count must last between
  // the calls; phases are numbered from 0 in list order.
  std::uint64_t index = 0;
  write_list(out, "phases", schedule.phases,
             [&out, &index](const vok_compiler::Phase& phase) { write_phase(out, phase, index++); });
  out << ",\n";
  write_list(out, "allocations", schedule.allocations, [&out](const vok_compiler::Allocation& block) {
    JsonObject record(out);
    record.number("tensor", block.tensor.value)
        .number("tile", block.tile)
        .number("address", block.address)
        .number("size", block.size)
        .number("live_from", block.live_from)
        .number("live_until", block.live_until);
    if (block.offset) record.number("offset", *block.offset);
  });
  out << ",\n";
  write_list(out, "peak_sram", schedule.peak_sram, [&out](const auto& peak) {
    JsonObject(out).number("tile", peak.first).number("bytes", peak.second);
  });
  // "peak_sram" is written without a comma after it, so the document is complete when no cost
  // follows, and write_cost begins with the comma it needs.
  if (compiled.options.exchange == vok_compiler::ExchangeRule::Exact) write_cost(out, compiled);
  out << "\n}\n";
}

}  // namespace vok_formats
