// The schedule in the Chrome trace event format, streamed event by event. Each tile is
// a thread of one process; one phase lasts one time unit (a microsecond in the format),
// so phase p runs from ts p to p + 1.
#include <map>
#include <variant>
#include <vector>

#include "vok_formats/formats.hpp"
#include "vok_formats/memory_profile.hpp"

namespace vok_formats {

namespace {

// What one tile does in one exchange phase.
struct TileExchange {
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t sends = 0;
  std::uint64_t receives = 0;
};

// Separates the events of the trace: each starts on its own line.
class EventList {
 public:
  explicit EventList(std::ostream& out) : out_(out) {}

  // Puts the separator before the next event and returns the stream to write it to.
  std::ostream& next() {
    out_ << (first_ ? "\n" : ",\n");
    first_ = false;
    return out_;
  }

 private:
  std::ostream& out_;
  bool first_ = true;
};

// The fields every event of one tile's thread starts with.
JsonObject& event_head(JsonObject& event, std::string_view name, std::string_view type,
                       std::uint64_t tile) {
  return event.string("name", name).string("ph", type).number("pid", 0).number("tid", tile);
}

// A one-phase complete event on `tile`.
JsonObject& slice_head(JsonObject& event, std::string_view name, std::string_view category,
                       std::uint64_t tile, std::uint64_t phase) {
  return event_head(event, name, "X", tile).string("cat", category).number("ts", phase).number("dur", 1);
}

// Every tile the schedule mentions, in ascending order.
std::vector<std::uint16_t> used_tiles(const vok_compiler::Schedule& schedule) {
  std::vector<bool> used(65536, false);
  for (const vok_compiler::Allocation& block : schedule.allocations) used[block.tile] = true;
  for (const vok_compiler::Phase& phase : schedule.phases) {
    if (const auto* compute = std::get_if<vok_compiler::Compute>(&phase)) {
      for (const vok_compiler::KernelCommand& command : compute->commands) used[command.tile] = true;
    } else {
      for (const vok_compiler::Transfer& transfer : std::get<vok_compiler::Exchange>(phase).transfers) {
        used[transfer.source_tile] = true;
        used[transfer.destination_tile] = true;
      }
    }
  }
  std::vector<std::uint16_t> tiles;
  for (std::size_t tile = 0; tile < used.size(); ++tile) {
    if (used[tile]) tiles.push_back(static_cast<std::uint16_t>(tile));
  }
  return tiles;
}

}  // namespace

void write_trace(std::ostream& out, const Compiled& compiled) {
  const vok_compiler::Schedule& schedule = compiled.schedule;
  const vok_compiler::Graph& graph = compiled.graph;
  EventList events(out);
  out << "{\"displayTimeUnit\": \"ns\", \"traceEvents\": [";

  {
    JsonObject event(events.next());
    JsonObject(event_head(event, "process_name", "M", 0).field("args")).string("name", "vokc schedule");
  }
  for (const std::uint16_t tile : used_tiles(schedule)) {
    {
      JsonObject event(events.next());
      JsonObject(event_head(event, "thread_name", "M", tile).field("args"))
          .string("name", "tile " + std::to_string(tile));
    }
    JsonObject event(events.next());
    JsonObject(event_head(event, "thread_sort_index", "M", tile).field("args")).number("sort_index", tile);
  }

  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    if (const auto* compute = std::get_if<vok_compiler::Compute>(&schedule.phases[p])) {
      const std::string_view name = compute->op.value < graph.ops.size()
                                        ? std::string_view(graph.ops[compute->op.value].name)
                                        : std::string_view("compute");
      // The commands of one phase differ in their role at most: the key's text is made
      // once per phase, and again only for a command whose key differs otherwise.
      const vok_compiler::SpecializationKey* described = nullptr;
      std::string key_text;
      for (const vok_compiler::KernelCommand& command : compute->commands) {
        const vok_compiler::SpecializationKey& key = command.specialization;
        if (described == nullptr || key.operation != described->operation ||
            key.shape != described->shape || key.worker_count != described->worker_count ||
            key.alignment != described->alignment) {
          described = &key;
          key_text = kernel_key_text(key);
        }
        JsonObject event(events.next());
        JsonObject(slice_head(event, name, "compute", command.tile, p).field("args"))
            .number("phase", p)
            .number("op", compute->op.value)
            .string("kernel", key_text + ", " + key.role);
      }
      continue;
    }
    std::map<std::uint16_t, TileExchange> tiles;
    for (const vok_compiler::Transfer& transfer :
         std::get<vok_compiler::Exchange>(schedule.phases[p]).transfers) {
      TileExchange& source = tiles[transfer.source_tile];
      source.bytes_sent += transfer.bytes;
      ++source.sends;
      TileExchange& destination = tiles[transfer.destination_tile];
      destination.bytes_received += transfer.bytes;
      ++destination.receives;
    }
    for (const auto& [tile, exchange] : tiles) {
      JsonObject event(events.next());
      JsonObject(slice_head(event, "exchange", "exchange", tile, p).field("args"))
          .number("phase", p)
          .number("bytes_sent", exchange.bytes_sent)
          .number("bytes_received", exchange.bytes_received)
          .number("sends", exchange.sends)
          .number("receives", exchange.receives);
    }
  }

  // Live bytes per tile, one counter per tile, one event per change.
  for (const auto& [tile, memory] : memory_profile(schedule)) {
    const std::string name = "live bytes tile " + std::to_string(tile);
    for (const LiveStep& step : memory.steps) {
      JsonObject event(events.next());
      JsonObject(event_head(event, name, "C", tile).number("ts", step.phase).field("args"))
          .number("bytes", step.bytes);
    }
  }
  out << "\n]}\n";
}

}  // namespace vok_formats
