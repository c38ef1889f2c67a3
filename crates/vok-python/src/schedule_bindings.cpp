// CompilerOptions, compile, and the schedule it returns: its records, the allocations as
// a numpy structured array and the writers that vokc uses.
#include <pybind11/numpy.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <vok_formats/formats.hpp>
#include <vok_formats/memory_profile.hpp>
#include <vok_formats/numbers.hpp>

#include "arguments.hpp"
#include "bindings.hpp"

namespace vok_python {

namespace {

using vok_compiler::Allocation;
using vok_compiler::CompilerOptions;
using vok_compiler::Compute;
using vok_compiler::Exchange;
using vok_compiler::KernelCommand;
using vok_compiler::Layout;
using vok_compiler::Phase;
using vok_compiler::Schedule;
using vok_compiler::SpecializationKey;
using vok_compiler::Transfer;

// One row of Schedule.allocations_array(). The padding is spelled out and zeroed so that
// every byte of the array is defined (numpy.save writes them all).
struct AllocationRow {
  // The fields sit at offsets 0, 8, 10, 12, 16, 20, 24 and 32, which makes 40 bytes a row. Without
  // padding1 the compiler would still align live_from to offset 24, but would leave bytes 20 to 23
  // unset. A change of field order or width needs the padding worked out again.
  std::uint64_t tensor;
  std::uint16_t tile;
  std::uint16_t padding0;
  std::uint32_t address;
  std::uint32_t size;
  std::uint32_t padding1;
  std::uint64_t live_from;
  std::uint64_t live_until;
};

// Copies the items: py::cast of an lvalue makes a new Python object, so what callers get is
// independent of the schedule, and changing the list does not change it. Each call builds the list
// anew, so reading such a property inside a loop repeats the whole work.
template <class Item>
py::list list_of(const std::vector<Item>& items) {
  py::list result(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) result[i] = py::cast(items[i]);
  return result;
}

// A schedule record: compared field by field, shown in its debug rendering.
template <class Record>
py::class_<Record> record(py::module_& module, const char* name, const char* doc) {
  // Returns the class so that callers can chain their properties onto it. The is_operator mark
  // makes a comparison with another type give NotImplemented, so Python falls back to its own
  // rules instead of raising TypeError.
  return py::class_<Record>(module, name, doc)
      .def("__eq__", [](const Record& left, const Record& right) { return left == right; },
           py::is_operator())
      .def("__repr__", [](const Record& value) { return decoded(rendering(value)); });
}

// Records inside a schedule, handed out without copying: they keep the schedule alive,
// which never changes.
template <class Record>
py::object inside(const Record& value, const py::object& schedule) {
  // The Python object points at the record inside the schedule, and reference_internal ties the
  // schedule's lifetime to it. `value` must therefore live in the schedule itself, not in a
  // temporary, and the vectors holding it must not be resized or replaced.
  return py::cast(&value, py::return_value_policy::reference_internal, schedule);
}

// What a writer makes, written without the GIL.
template <class Write>
py::str written(const CompiledSchedule& compiled, Write write) {
  // The text is declared outside the block because it is made without the GIL, while the Python
  // str at the end has to be made with it.
  std::string text;
  {
    const py::gil_scoped_release release;
    std::ostringstream out;
    // `write` runs without the GIL, so it must not touch Python objects. Callers pass either a
    // vok_formats writer directly or a lambda that captures plain values.
    write(out, compiled.compiled());
    text = std::move(out).str();
  }
  return decoded(text);
}

// Does not check the tile itself. Both callers make sure beforehand that it holds blocks: svg
// looks it up in peak_sram, and busiest_tile_svg takes it from busiest_tile.
py::str tile_svg(const CompiledSchedule& compiled, std::uint16_t tile) {
  return written(compiled, [tile](std::ostream& out, const vok_formats::Compiled& what) {
    vok_formats::write_tile_svg(out, what, tile);
  });
}

py::str busiest_tile_svg(const CompiledSchedule& compiled) {
  const std::optional<std::uint16_t> tile = vok_formats::busiest_tile(compiled.schedule);
  // A schedule without blocks has no busiest tile, so this raises ValueError instead of returning
  // an empty picture. The same happens for to_svg() without an argument, which ends up here.
  if (!tile) throw py::value_error("the schedule holds no blocks to draw");
  return tile_svg(compiled, *tile);
}

// The HTML report inside an iframe, as notebooks show a schedule: the page keeps its own
// document, stylesheet and script apart from the notebook's. The page goes into the
// srcdoc attribute with &, ", < and > escaped.
py::str report_frame(const CompiledSchedule& compiled) {
  std::string frame;
  {
    const py::gil_scoped_release release;
    std::ostringstream page;
    // The page is written to a stream of its own first, because all of it has to pass through the
    // attribute escaping below before it can stand between the quotes of srcdoc.
    vok_formats::write_html(page, compiled.compiled());
    std::ostringstream out;
    // The sandbox lets the report's script run but, lacking allow-same-origin, gives the frame an
    // origin of its own, so that script cannot reach the notebook's document. The fixed height is
    // needed because an iframe does not grow with its content.
    out << "<iframe sandbox=\"allow-scripts\" style=\"width: 100%; height: 820px; border: 0\" srcdoc=\"";
    vok_compiler::write_html_attribute(out, std::move(page).str());
    out << "\"></iframe>";
    frame = std::move(out).str();
  }
  return py::str(frame);
}

py::str svg(const CompiledSchedule& compiled, const TileArg& tile) {
  // The three forms of the argument are told apart in this order: None, then a string, then a
  // number. A string must be caught before the conversion to a number, so that "all" works and
  // another string gets a ValueError naming the choices.
  if (tile.value.is_none()) return busiest_tile_svg(compiled);
  if (py::isinstance<py::str>(tile.value)) {
    if (tile.value.cast<std::string>() != "all") {
      throw py::value_error("tile: expected a tile number, \"all\" or None, got " +
                            py::repr(tile.value).cast<std::string>());
    }
    // The chart of peaks covers the whole schedule, so its writer needs no tile and fits `written`
    // directly, without a lambda like the one in tile_svg.
    return written(compiled, vok_formats::write_peaks_svg);
  }
  const auto number = to_unsigned_as<std::uint16_t>(tile.value, "tile");
  // peak_sram has an entry for the tiles that hold blocks. A number can be a valid uint16 and
  // still fail here, for instance tile 70 in a schedule on 64 tiles, and the message then lists
  // the tiles that can be drawn.
  if (!compiled.schedule.peak_sram.contains(number)) {
    std::vector<std::uint16_t> used;
    for (const auto& [used_tile, peak] : compiled.schedule.peak_sram) used.push_back(used_tile);
    throw py::value_error("tile " + std::to_string(number) + " holds no blocks (tiles " +
                          vok_formats::tile_ranges(used) + " do)");
  }
  return tile_svg(compiled, number);
}

py::array allocations_array(const CompiledSchedule& compiled) {
  const std::vector<Allocation>& allocations = compiled.schedule.allocations;
  // numpy allocates the rows without initialising them. The loop below fills exactly
  // allocations.size() rows, writing both padding fields as 0, so no byte keeps leftover memory.
  py::array_t<AllocationRow> rows(static_cast<py::ssize_t>(allocations.size()));
  // The raw pointer is fetched while the GIL is still held. Afterwards the loop touches plain
  // memory alone, and no other thread can see the array because it has not been returned yet.
  AllocationRow* out = rows.mutable_data();
  {
    const py::gil_scoped_release release;
    for (const Allocation& allocation : allocations) {
      *out++ = AllocationRow{allocation.tensor.value, allocation.tile, 0, allocation.address,
                             allocation.size, 0, allocation.live_from, allocation.live_until};
    }
  }
  return rows;
}

std::string options_repr(const CompilerOptions& options) {
  // The three target numbers are shown in any case, the addresses in hexadecimal. The four fields
  // after them appear when they differ from the value tested, so options with packed placement,
  // f32 precision and positional exchange and no choice of received pieces print just these three.
  std::string text = "CompilerOptions(tile_count=" + std::to_string(options.tile_count) +
                     ", data_base=" + vok_formats::hex(options.data_base) +
                     ", data_limit=" + vok_formats::hex(options.data_limit);
  // Shown when set, so that options made as before read as before.
  if (options.placement != vok_compiler::Placement::Packed) {
    text += ", placement='" + std::string(vok_compiler::placement_name(options.placement)) + "'";
  }
  if (options.received_pieces != vok_compiler::ReceivedPieces::ByPlacement) {
    // received_pieces_name takes the whole options and not just the field, unlike the other name
    // functions here. It is called after ByPlacement has been ruled out, so the text is one of the
    // outright choices.
    text += ", received_pieces='" + std::string(vok_compiler::received_pieces_name(options)) + "'";
  }
  if (options.precision != vok_compiler::Precision::F32) {
    text += ", precision='" + std::string(vok_compiler::precision_name(options.precision)) + "'";
  }
  if (options.exchange != vok_compiler::ExchangeRule::Positional) {
    text += ", exchange='" + std::string(vok_compiler::exchange_name(options.exchange)) + "'";
  }
  return text + ")";
}

// Used by both the constructor and the property setter, so the two accept the same names and raise
// the same errors: TypeError for anything but a str, ValueError for an unknown name.
vok_compiler::Placement placement_of(const py::handle& value) {
  if (!py::isinstance<py::str>(value)) throw py::type_error("placement: expected \"packed\" or \"balanced\"");
  const std::string text = value.cast<std::string>();
  const std::optional<vok_compiler::Placement> placement = vok_compiler::placement_from_name(text);
  if (!placement) throw py::value_error("placement: expected \"packed\" or \"balanced\", got \"" + text + "\"");
  return *placement;
}

vok_compiler::ReceivedPieces received_pieces_of(const py::handle& value) {
  // None is a real choice here, not a missing argument: it leaves the decision to the placement.
  // That is why it is tested before the type check, which would refuse it.
  if (value.is_none()) return vok_compiler::ReceivedPieces::ByPlacement;
  if (!py::isinstance<py::str>(value)) {
    throw py::type_error("received_pieces: expected None, \"planned\" or \"unplanned\"");
  }
  const std::string text = value.cast<std::string>();
  if (text == "planned") return vok_compiler::ReceivedPieces::Planned;
  if (text == "unplanned") return vok_compiler::ReceivedPieces::Unplanned;
  throw py::value_error("received_pieces: expected None, \"planned\" or \"unplanned\", got \"" + text + "\"");
}

// Follows the same pattern as placement_of: a wrong type raises TypeError, an unknown name
// ValueError, and the list of names lives in the library's exchange_from_name. The messages here
// spell the names out, so a new rule needs both places changed.
vok_compiler::ExchangeRule exchange_of(const py::handle& value) {
  if (!py::isinstance<py::str>(value)) throw py::type_error("exchange: expected \"positional\" or \"exact\"");
  const std::string text = value.cast<std::string>();
  const std::optional<vok_compiler::ExchangeRule> rule = vok_compiler::exchange_from_name(text);
  if (!rule) throw py::value_error("exchange: expected \"positional\" or \"exact\", got \"" + text + "\"");
  return *rule;
}

// The inverse of received_pieces_of: ByPlacement comes back as None and not as a name, so a value
// read from the property can be assigned to another CompilerOptions unchanged.
py::object received_pieces_value(const CompilerOptions& options) {
  if (options.received_pieces == vok_compiler::ReceivedPieces::ByPlacement) return py::none();
  return py::str(std::string(vok_compiler::received_pieces_name(options)));
}

// One line for notebooks and IPython, where the full rendering would be far too long.
std::string summary(const CompiledSchedule& compiled) {
  // A typical result is "<vok_compiler.Schedule: 12 phases, 300 allocations on 64 tiles, highest
  // peak 4096 bytes on tile 3>". The tile count is the one from the options, which may be more
  // than the number of tiles that hold blocks.
  const Schedule& schedule = compiled.schedule;
  std::string text = "<vok_compiler.Schedule: " + std::to_string(schedule.phases.size()) +
                     " phases, " + std::to_string(schedule.allocations.size()) +
                     " allocations on " + std::to_string(schedule.tile_count) + " tiles";
  // For a schedule without blocks the peak is left out, where busiest_tile_svg raises: a summary
  // must still print for such a schedule.
  if (const std::optional<std::uint16_t> tile = vok_formats::busiest_tile(schedule)) {
    text += ", highest peak " + std::to_string(schedule.peak_sram.at(*tile)) + " bytes on tile " +
            std::to_string(*tile);
  }
  return text + ">";
}

void bind_options(py::module_& module) {
  py::class_<CompilerOptions> options(
      module, "CompilerOptions",
      "What the compiler is told about the target: tile_count (tiles tensors may occupy, 0 "
      "to 65535), data_base (first byte address of each tile's data window) and data_limit "
      "(no block reaches past it), both 0 to 2**32 - 1, placement (\"packed\" or "
      "\"balanced\"), received_pieces (None, \"planned\" or \"unplanned\"), precision (\"f32\", "
      "\"f16\" or \"bf16\": the type every float32 tensor is stored in) and exchange (\"positional\" or "
      "\"exact\"). compile() refuses a tile_count of 0 "
      "or a data_base not below data_limit with CompileError \"invalid compiler options\".");
  // The fields are converted in the order written, as a braced list guarantees, so with several
  // wrong arguments the first of them is the one reported. Each value is checked by itself; how
  // data_base and data_limit relate is left to compile().
  options.def(py::init([](const IntArg& tile_count, const IntArg& data_base, const IntArg& data_limit,
                          const py::object& placement, const py::object& received_pieces,
                          const py::object& precision, const py::object& exchange) {
             return CompilerOptions{
                 .tile_count = to_unsigned_as<std::uint16_t>(tile_count.value, "tile_count"),
                 .data_base = to_unsigned_as<std::uint32_t>(data_base.value, "data_base"),
                 .data_limit = to_unsigned_as<std::uint32_t>(data_limit.value, "data_limit"),
                 .placement = placement_of(placement),
                 .received_pieces = received_pieces_of(received_pieces),
                 .precision = to_precision(precision),
                 .exchange = exchange_of(exchange)};
           }),
           py::kw_only(), py::arg("tile_count") = CompilerOptions{}.tile_count,
           py::arg("data_base") = CompilerOptions{}.data_base,
           py::arg("data_limit") = CompilerOptions{}.data_limit, py::arg("placement") = "packed",
           py::arg("received_pieces") = py::none(), py::arg("precision") = "f32", py::arg("exchange") = "positional",
           "Makes options from keyword arguments. Raises TypeError for a value that is not "
           "an int (placement, received_pieces, precision and exchange: not a str) and OverflowError for one outside "
           "its field's range; ValueError for a placement other than \"packed\" and \"balanced\", "
           "received_pieces other than None, \"planned\" and \"unplanned\", a precision "
           "other than \"f32\", \"f16\" and \"bf16\", or an exchange other than \"positional\" and \"exact\".");
  checked_field(options, "tile_count", &CompilerOptions::tile_count,
                "Tiles tensors may occupy, numbered from 0 (0 to 65535; default 64).");
  checked_field(options, "data_base", &CompilerOptions::data_base,
                "First byte address tensor data may occupy (default 0x52000).");
  checked_field(options, "data_limit", &CompilerOptions::data_limit,
                "No block may reach past this address (default 0xE0000).");
  // The setter converts before it assigns, so a refused value raises and leaves the options as
  // they were. The getter returns the name, so Python code deals in strings and does not see the
  // C++ enum.
  options.def_property(
      "placement",
      [](const CompilerOptions& value) { return std::string(vok_compiler::placement_name(value.placement)); },
      [](CompilerOptions& value, const py::object& placement) { value.placement = placement_of(placement); },
      "\"packed\" (default): every tensor from tile 0; \"balanced\": each tensor on the tiles "
      "after the one before it, round all the tiles.");
  // The getter needs the whole options, as received_pieces_value does. Changing placement later
  // also changes what None stands for, since ByPlacement is stored as it is and not resolved when
  // set.
  options.def_property(
      "received_pieces", received_pieces_value,
      [](CompilerOptions& value, const py::object& received) { value.received_pieces = received_pieces_of(received); },
      "None (default): the pieces exchanges copy get blocks of their own exactly with "
      "balanced placement; \"planned\" or \"unplanned\" decides it outright.");
  // Shares to_precision with the constructor and with evaluate, so a precision is spelled and
  // refused the same way in all three.
  options.def_property(
      "precision",
      [](const CompilerOptions& value) { return std::string(vok_compiler::precision_name(value.precision)); },
      [](CompilerOptions& value, const py::object& precision) { value.precision = to_precision(precision); },
      "\"f32\" (default): tensors as the graph types them; \"f16\" or \"bf16\": every float32 "
      "tensor stored in that 16-bit type, half the bytes in every share, transfer and block.");
  options.def_property(
      "exchange",
      [](const CompilerOptions& value) { return std::string(vok_compiler::exchange_name(value.exchange)); },
      [](CompilerOptions& value, const py::object& exchange) { value.exchange = exchange_of(exchange); },
      "\"positional\" (default): exchanges copy whole shares by position, a memory estimate; "
      "\"exact\": each tile receives exactly the ranges its kernel reads, a schedule simulate() runs.");
  // Equality compares all the options, including those that __repr__ leaves out at their defaults.
  // __repr__ still tells such options apart, because a field that differs from its default is
  // printed.
  options
      .def("__eq__", [](const CompilerOptions& left, const CompilerOptions& right) { return left == right; },
           py::is_operator())
      .def("__repr__", options_repr);
}

// Registers the record classes that the Schedule properties hand out. A cast of a record type that
// is not registered fails when the property is read, not when the module is imported, so a new
// kind of phase must be added here too.
void bind_records(py::module_& module) {
  // The lambdas return by value, so reading a property gives a copy even though the Layout itself
  // is a view into the schedule. All of these properties are read-only, which keeps a schedule
  // unchanged from Python.
  record<Layout>(module, "Layout", "The placement of one tensor over tiles.")
      .def_property_readonly("tensor", [](const Layout& layout) { return layout.tensor; },
                             "The TensorId it places.")
      .def_property_readonly("tiles", [](const Layout& layout) { return list_of(layout.tiles); },
                             "The tiles holding a share, as a list of ints.")
      .def_property_readonly(
          "sharding",
          [](const Layout& layout) { return std::string(vok_formats::sharding_name(layout.sharding)); },
          "\"replicated\", \"rows\", \"columns\" or \"heads\".")
      .def_property_readonly("alignment", [](const Layout& layout) { return layout.alignment; },
                             "Byte granule of block sizes and moved addresses.");

  // The shape goes through list_of and is then turned into a tuple, as numpy shapes are, where the
  // other vectors in these records stay lists.
  record<SpecializationKey>(module, "SpecializationKey", "The kernel variant a compute command needs.")
      .def_property_readonly("operation", [](const SpecializationKey& key) { return key.operation; },
                             "The operation's name, e.g. \"matmul\".")
      .def_property_readonly(
          "shape",
          [](const SpecializationKey& key) { return py::tuple(list_of(key.shape)); },
          "The full shape of the output tensor, as a tuple.")
      .def_property_readonly("worker_count", [](const SpecializationKey& key) { return key.worker_count; },
                             "Workers per tile: 6 or 1.")
      .def_property_readonly("role", [](const SpecializationKey& key) { return key.role; },
                             "\"tail\" on the output layout's last tile, else \"body\".")
      .def_property_readonly("alignment", [](const SpecializationKey& key) { return key.alignment; },
                             "Alignment of the output layout.");

  // Reading specialization copies the key, shape included, into a new Python object. Keys from two
  // commands should therefore be compared with ==, as `is` would tell even equal ones apart.
  record<KernelCommand>(module, "KernelCommand", "One kernel invocation on one tile of a compute phase.")
      .def_property_readonly("tile", [](const KernelCommand& command) { return command.tile; },
                             "The tile it runs on.")
      .def_property_readonly("output", [](const KernelCommand& command) { return command.output; },
                             "The TensorId it writes.")
      .def_property_readonly("inputs", [](const KernelCommand& command) { return list_of(command.inputs); },
                             "The TensorIds it reads.")
      .def_property_readonly(
          "specialization", [](const KernelCommand& command) { return command.specialization; },
          "Its SpecializationKey.");

  record<Transfer>(module, "Transfer", "One copy of a tensor's tile share from one tile to another.")
      .def_property_readonly("source_tile", [](const Transfer& transfer) { return transfer.source_tile; },
                             "The tile it copies from.")
      .def_property_readonly("destination_tile",
                             [](const Transfer& transfer) { return transfer.destination_tile; },
                             "The tile it copies to.")
      .def_property_readonly("tensor", [](const Transfer& transfer) { return transfer.tensor; },
                             "The TensorId whose share it copies.")
      .def_property_readonly("bytes", [](const Transfer& transfer) { return transfer.bytes; },
                             "The size of the share.");

  // The Exchange is a view into the schedule, but its transfers are copied out on each read. Code
  // that walks a large exchange does better to read the list once and keep it.
  record<Exchange>(module, "Exchange", "A phase of tiles copying tensor shares to one another.")
      .def_property_readonly("transfers", [](const Exchange& exchange) { return list_of(exchange.transfers); },
                             "Its Transfers, as a list.");

  record<Compute>(module, "Compute", "A phase running one operation: one kernel command per output tile.")
      .def_property_readonly("op", [](const Compute& compute) { return compute.op; },
                             "The OpId it runs.")
      .def_property_readonly("commands", [](const Compute& compute) { return list_of(compute.commands); },
                             "Its KernelCommands, in layout order, as a list.");

  // The two ranges end differently. A block with address 0x52000 and size 16 covers 0x52000 to
  // 0x5200F, its end address excluded, while live_from 2 and live_until 4 mean three phases: 2, 3
  // and 4. Two blocks whose lives meet in one phase are thus live together in it.
  record<Allocation>(module, "Allocation",
                     "One tensor share in one tile's memory: bytes [address, address + size), "
                     "live over the phases live_from to live_until, both included.")
      .def_property_readonly("tensor", [](const Allocation& block) { return block.tensor; }, "Its TensorId.")
      .def_property_readonly("tile", [](const Allocation& block) { return block.tile; }, "The tile.")
      .def_property_readonly("address", [](const Allocation& block) { return block.address; },
                             "The first byte address.")
      .def_property_readonly("size", [](const Allocation& block) { return block.size; }, "Bytes.")
      .def_property_readonly("live_from", [](const Allocation& block) { return block.live_from; },
                             "The first phase it is live in.")
      .def_property_readonly("live_until", [](const Allocation& block) { return block.live_until; },
                             "The last phase it is live in.");
}

void bind_compiled_schedule(py::module_& module) {
  py::class_<CompiledSchedule>(
      module, "Schedule",
      "The result of compile(): layouts, phases and the memory plan, with the graph and "
      "options it was compiled from. Never changes. Only the members asked for make Python "
      "objects: allocations_array() reads the memory plan without one per allocation.")
      .def_property_readonly(
          "layouts",
          [](const py::object& self) {
            // These getters take self as a Python object and not as a C++ reference, because
            // `inside` needs that object as the owner the records keep alive.
            const auto& compiled = self.cast<const CompiledSchedule&>();
            py::list layouts;
            // Layouts are handed out as views and allocations as copies. The loop variable must
            // stay a reference: a copy would be gone after the loop step, leaving the Python
            // object pointing at nothing.
            for (const Layout& layout : compiled.schedule.layouts) layouts.append(inside(layout, self));
            return layouts;
          },
          "A list of Layouts; entry i places TensorId(i).")
      .def_property_readonly(
          "phases",
          [](const py::object& self) {
            const auto& compiled = self.cast<const CompiledSchedule&>();
            py::list phases;
            for (const Phase& phase : compiled.schedule.phases) {
              // A phase is a variant, and visit picks the alternative it holds, so Python gets an
              // Exchange or a Compute and can tell them apart with isinstance. The lambda passes
              // the alternative by reference, so the object still points into the schedule.
              phases.append(std::visit([&self](const auto& kind) { return inside(kind, self); }, phase));
            }
            return phases;
          },
          "The tile program in execution order: a list of Exchange and Compute phases.")
      .def_property_readonly(
          "allocations",
          [](const CompiledSchedule& compiled) { return list_of(compiled.schedule.allocations); },
          "Every Allocation, by tensor then layout tile, as a list of Python objects (one "
          "per allocation: allocations_array() is the fast way for large schedules).")
      .def_property_readonly(
          "tile_count", [](const CompiledSchedule& compiled) { return compiled.schedule.tile_count; },
          "The options' tile_count.")
      .def_property_readonly(
          "peak_sram",
          [](const CompiledSchedule& compiled) {
            // A new dict on each read, with plain ints for tiles and bytes, so changing it does
            // not affect the schedule.
            py::dict peaks;
            for (const auto& [tile, bytes] : compiled.schedule.peak_sram) peaks[py::int_(tile)] = py::int_(bytes);
            return peaks;
          },
          "A dict from each tile holding blocks to its peak: the highest block end above "
          "data_base, in bytes.")
      .def_property_readonly("graph", [](const CompiledSchedule& compiled) { return compiled.graph; },
                             "A copy of the graph it was compiled from.")
      .def_property_readonly("options", [](const CompiledSchedule& compiled) { return compiled.options; },
                             "The CompilerOptions it was compiled with.")
      .def("allocations_array", allocations_array,
           "The allocations as a numpy structured array, one row each, in the order of "
           "allocations, with the fields tensor (uint64), tile (uint16), address (uint32), "
           "size (uint32), live_from (uint64) and live_until (uint64). Filled in one pass "
           "without the GIL and without a Python object per allocation.")
      .def(
          "to_text",
          [](const CompiledSchedule& compiled) { return written(compiled, vok_formats::write_text); },
          "The readable summary of vokc's text format: tensors, phases, the peak table and totals.")
      .def(
          "to_json",
          [](const CompiledSchedule& compiled) { return written(compiled, vok_formats::write_json); },
          "The whole schedule in vokc's JSON format (format \"vokc-schedule\", version 1).")
      .def(
          "to_trace",
          [](const CompiledSchedule& compiled) { return written(compiled, vok_formats::write_trace); },
          "The schedule in the Chrome trace event format (Perfetto, chrome://tracing).")
      .def("to_svg", svg, py::arg("tile") = py::none(),
           "An SVG picture as text. With tile None, the memory plan of the busiest tile (the "
           "highest peak, the lowest such tile on a tie); with a tile number, that tile's "
           "plan; with \"all\", a bar chart of every tile's peak. Raises ValueError for a "
           "tile that holds no blocks or another string, TypeError or OverflowError for "
           "a tile that is no tile number.")
      .def(
          "to_html",
          [](const CompiledSchedule& compiled) { return written(compiled, vok_formats::write_html); },
          "The interactive memory report of vokc's html format: one self-contained page.")
      .def("_repr_html_", report_frame,
           "The interactive memory report in a sandboxed iframe, which notebooks show for a "
           "schedule.")
      .def("_repr_svg_", busiest_tile_svg,
           "The memory plan of the busiest tile, which notebooks show for a schedule.")
      .def(
          "_repr_pretty_",
          [](const CompiledSchedule& compiled, const py::object& printer, bool) {
            // IPython calls this with its printer and a flag for cyclic structures. The flag is
            // ignored, as the summary does not print nested objects and so cannot run into itself.
            printer.attr("text")(summary(compiled));
          },
          "A one-line summary for IPython and notebooks, where repr() would be too long.")
      .def(
          "__eq__",
          [](const CompiledSchedule& left, const CompiledSchedule& right) {
            return left.schedule == right.schedule;
          },
          py::is_operator(),
          "Whether the schedules are equal record by record, as in C++ (the graphs' names "
          "and the options are not compared).")
      .def(
          "__repr__",
          [](const CompiledSchedule& compiled) {
            // A full rendering can be very long, so it is made without the GIL and turned into a
            // Python str after the GIL is held again, as `written` does for the writers.
            std::string text;
            {
              const py::gil_scoped_release release;
              text = rendering(compiled.schedule);
            }
            return decoded(text);
          },
          "The debug rendering: Schedule {layouts: [...], phases: [...], ...}.");
}

}  // namespace

void bind_schedule(py::module_& module) {
  // Tells pybind11 the row's fields, which it needs before the first array_t<AllocationRow> is
  // made in allocations_array. The padding fields are left out, so Python does not see them as
  // columns, though they still count towards the row size.
  PYBIND11_NUMPY_DTYPE(AllocationRow, tensor, tile, address, size, live_from, live_until);
  bind_options(module);
  bind_records(module);
  bind_compiled_schedule(module);

  module.def(
      "compile",
      [](const vok_compiler::Graph& graph, const CompilerOptions* options) {
        // Created on the heap from the start, since the unique_ptr is what passes to Python at the
        // end. If the compile fails, the exception leaves through value_or_throw and the
        // half-filled object is freed on the way.
        auto compiled = std::make_unique<CompiledSchedule>();
        // The copy is what the schedule's writers read later; it also keeps another
        // thread's builder calls on `graph` away from the compile running without the GIL.
        compiled->graph = graph;
        // pybind11 passes None as a null pointer, which stands for the default options. Given
        // options are copied while the GIL is held, so later changes to the caller's object reach
        // neither the compile nor the schedule's own options property.
        compiled->options = options != nullptr ? *options : CompilerOptions{};
        vok_compiler::Result<Schedule> schedule;
        {
          const py::gil_scoped_release release;
          // Compiles from the copies inside `compiled`, not from the arguments, so the schedule,
          // its graph and its options belong together.
          schedule = vok_compiler::compile(compiled->graph, compiled->options);
        }
        // Done after the block has ended, because a failure here becomes a CompileError, and
        // raising one needs the GIL.
        compiled->schedule = value_or_throw(std::move(schedule));
        return compiled;
      },
      py::arg("graph"), py::arg("options") = py::none(),
      "Compiles graph for options (CompilerOptions() when None) and returns the Schedule. "
      "Raises CompileError: kind \"graph\" for an invalid graph, invalid options or an "
      "exchange that cannot be made; kind \"memory\" when tile memory cannot be planned "
      "(e.g. \"tile 0 exceeds data limit allocating wq\"). Runs without the GIL, so "
      "several threads compile at once.");
}

}  // namespace vok_python
