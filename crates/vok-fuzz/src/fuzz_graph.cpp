// Fuzz target for the graph builder and the compiler. The input is decoded into a
// sequence of builder calls (valid and invalid ids, empty, zero and huge dimensions, any
// bytes as names), a few direct edits of the graph's records, marked outputs and
// compiler options; then the graph is compiled. Every builder result, every compile
// error and every schedule is checked against the library's documented behaviour, and
// any difference aborts the run.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <vok_testing/check_schedule.hpp>

#include "fuzz_check.hpp"
#include "vok_compiler/lib.hpp"

namespace vok_compiler::fuzz {
namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
// Builder calls decoded from one input; enough for graphs with several exchanges.
constexpr int kMaxCalls = 48;

// ---- decoding -------------------------------------------------------------------------

std::uint64_t decode_dimension(FuzzedDataProvider& in) {
  static constexpr std::array<std::uint64_t, 16> kEdges = {
      1024,       1025,       4096,       65535,      65536,      1ULL << 30,
      (1ULL << 30) - 1,       (1ULL << 32) - 1,       1ULL << 32, (1ULL << 32) + 1,
      1ULL << 61, (1ULL << 62) - 1,       1ULL << 62, (1ULL << 62) + 1,
      1ULL << 63, kMax64};
  switch (in.ConsumeIntegralInRange<int>(0, 6)) {
    case 0: return 0;
    case 1: return in.ConsumeIntegralInRange<std::uint64_t>(1, 8);
    case 2: return in.ConsumeIntegralInRange<std::uint64_t>(1, 300);
    case 3: return in.ConsumeIntegralInRange<std::uint64_t>(1, 1 << 20);
    case 4: return in.PickValueInArray(kEdges);
    case 5: return in.ConsumeIntegral<std::uint64_t>();
    default: return in.ConsumeIntegralInRange<std::uint64_t>(1, 64);
  }
}

Shape decode_shape(FuzzedDataProvider& in) {
  Shape shape(in.ConsumeIntegralInRange<std::size_t>(0, 4));
  for (std::uint64_t& dimension : shape) dimension = decode_dimension(in);
  return shape;
}

std::string decode_name(FuzzedDataProvider& in, const Graph& graph) {
  static constexpr std::array<const char*, 6> kAwkward = {
      "", "\"quoted\"", "back\\slash", "Upper Case.", "line\nbreak\x01\x7f", "\xff\xfe"};
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      if (!graph.tensors.empty()) {
        return graph.tensors[in.ConsumeIntegralInRange<std::size_t>(0, graph.tensors.size() - 1)]
            .name;
      }
      return "x";
    case 1: return in.PickValueInArray(kAwkward);
    default: return in.ConsumeRandomLengthString(12);
  }
}

TensorId decode_tensor(FuzzedDataProvider& in, const Graph& graph) {
  const std::uint64_t count = graph.tensors.size();
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0: return TensorId{count};                               // just past the end
    case 1: return TensorId{in.ConsumeIntegral<std::uint64_t>()};  // anywhere
    case 2: return TensorId{count == 0 ? 0 : count - 1};           // the newest
    default:
      return TensorId{count == 0 ? 0 : in.ConsumeIntegralInRange<std::uint64_t>(0, count - 1)};
  }
}

Shape decode_permutation(FuzzedDataProvider& in, std::size_t rank) {
  if (in.ConsumeBool()) {
    Shape permutation(in.ConsumeIntegralInRange<std::size_t>(0, 5));
    for (std::uint64_t& axis : permutation) {
      axis = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint64_t>(0, 5)
                              : in.ConsumeIntegral<std::uint64_t>();
    }
    return permutation;
  }
  Shape permutation(rank);
  std::iota(permutation.begin(), permutation.end(), 0);
  for (std::size_t i = rank; i > 1; --i) {
    std::swap(permutation[i - 1], permutation[in.ConsumeIntegralInRange<std::size_t>(0, i - 1)]);
  }
  return permutation;
}

CompilerOptions decode_options(FuzzedDataProvider& in) {
  CompilerOptions options;
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0: break;  // the defaults
    case 1:
      options.tile_count = in.ConsumeIntegral<std::uint16_t>();
      options.data_base = in.ConsumeIntegral<std::uint32_t>();
      options.data_limit = in.ConsumeIntegral<std::uint32_t>();
      break;
    case 2: {  // a window ending at or near the top of the address space
      options.tile_count = in.ConsumeIntegral<std::uint16_t>();
      options.data_limit =
          std::numeric_limits<std::uint32_t>::max() - in.ConsumeIntegralInRange<std::uint32_t>(0, 64);
      options.data_base = options.data_limit - in.ConsumeIntegralInRange<std::uint32_t>(0, 1 << 20);
      break;
    }
    case 3: {  // an unaligned base and a window of any width
      static constexpr std::array<std::uint16_t, 6> kTiles = {0, 1, 2, 64, 65534, 65535};
      options.tile_count = in.PickValueInArray(kTiles);
      options.data_base = in.ConsumeIntegral<std::uint32_t>();
      const std::uint32_t room = std::numeric_limits<std::uint32_t>::max() - options.data_base;
      options.data_limit = options.data_base + in.ConsumeIntegralInRange<std::uint32_t>(0, room);
      break;
    }
    default:
      options.tile_count = in.ConsumeIntegralInRange<std::uint16_t>(0, 8);
      options.data_base = in.ConsumeIntegralInRange<std::uint32_t>(0, 64);
      options.data_limit = in.ConsumeIntegralInRange<std::uint32_t>(0, 1 << 16);
      break;
  }
  // Placement last, so that inputs written before it existed keep their meaning (their
  // bytes run out first, which gives the defaults).
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 1: options.placement = Placement::Balanced; break;
    case 2:
      options.placement = Placement::Balanced;
      options.received_pieces = ReceivedPieces::Unplanned;
      break;
    case 3: options.received_pieces = ReceivedPieces::Planned; break;
    case 4:
      options.placement = Placement::Balanced;
      options.received_pieces = ReceivedPieces::Planned;
      break;
    default: break;
  }
  return options;
}

// ---- error messages -------------------------------------------------------------------

// Checks the conventions of a message once the caller-given name in it has been
// replaced: non-empty, printable, lower-case, no final period.
void check_style(const std::string& text, const std::string& full) {
  FUZZ_CHECK(!text.empty(), full);
  FUZZ_CHECK(text.back() != '.', full);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    FUZZ_CHECK(byte >= 0x20 && byte < 0x7f, full);
    FUZZ_CHECK(!(c >= 'A' && c <= 'Z'), full);
  }
}

bool is_shape_text(std::string_view text) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return false;
  return std::ranges::all_of(text.substr(1, text.size() - 2),
                             [](char c) { return (c >= '0' && c <= '9') || c == ',' || c == ' '; });
}

// A builder error: "{name}: " and one of the builder's messages.
void check_builder_error(const CompileError& error, const std::string& name) {
  const std::string& message = error.message;
  FUZZ_CHECK(error.kind == CompileError::Kind::Graph, rendered(error));
  FUZZ_CHECK(message.starts_with(name + ": "), rendered(error));
  const std::string rest = message.substr(name.size() + 2);
  static const std::set<std::string> kFixed = {"unknown input", "binary shapes differ",
                                               "invalid transpose permutation",
                                               "softmax axis out of range"};
  if (rest.starts_with("reshape ")) {
    // "reshape to [a] has a zero dimension" or "reshape [a] to [b] changes the element count"
    constexpr std::string_view kZero = " has a zero dimension";
    constexpr std::string_view kCount = " changes the element count";
    if (rest.starts_with("reshape to ") && rest.ends_with(kZero)) {
      FUZZ_CHECK(is_shape_text(rest.substr(11, rest.size() - 11 - kZero.size())), rendered(error));
    } else {
      FUZZ_CHECK(rest.ends_with(kCount), rendered(error));
      const std::string shapes = rest.substr(8, rest.size() - 8 - kCount.size());
      const std::size_t to = shapes.find("] to [");
      FUZZ_CHECK(to != std::string::npos, rendered(error));
      FUZZ_CHECK(is_shape_text(shapes.substr(0, to + 1)), rendered(error));
      FUZZ_CHECK(is_shape_text(shapes.substr(to + 5)), rendered(error));
    }
  } else if (rest.starts_with("cannot broadcast ")) {
    // Broadcasting binary operations: "cannot broadcast [b] to [a]"; where: "cannot
    // broadcast [c], [a] and [b]".
    const std::string shapes = rest.substr(17);
    const std::size_t to = shapes.find("] to [");
    const std::size_t comma = shapes.find("], [");
    const std::size_t and_ = shapes.find("] and [");
    if (to != std::string::npos) {
      FUZZ_CHECK(is_shape_text(shapes.substr(0, to + 1)), rendered(error));
      FUZZ_CHECK(is_shape_text(shapes.substr(to + 5)), rendered(error));
    } else {
      FUZZ_CHECK(comma != std::string::npos && and_ != std::string::npos && comma < and_, rendered(error));
      FUZZ_CHECK(is_shape_text(shapes.substr(0, comma + 1)), rendered(error));
      FUZZ_CHECK(is_shape_text(shapes.substr(comma + 3, and_ + 1 - comma - 3)), rendered(error));
      FUZZ_CHECK(is_shape_text(shapes.substr(and_ + 6)), rendered(error));
    }
  } else if (!kFixed.contains(rest)) {
    const std::string prefix = "incompatible matmul ";
    FUZZ_CHECK(rest.starts_with(prefix), rendered(error));
    const std::string shapes = rest.substr(prefix.size());
    const std::size_t times = shapes.find("] x [");
    FUZZ_CHECK(times != std::string::npos, rendered(error));
    FUZZ_CHECK(is_shape_text(shapes.substr(0, times + 1)), rendered(error));
    FUZZ_CHECK(is_shape_text(shapes.substr(times + 4)), rendered(error));
  }
  check_style(rest, message);
}

// The message of a compile error with the caller-given name it ends with cut off, when
// it is one of the messages that end with a tensor's or an operation's name.
std::optional<std::string> without_name(const std::string& message, const Graph& graph) {
  const auto templated = [](std::string_view head) {
    static constexpr std::array<std::string_view, 3> kHeads = {
        "invalid tensor ", "invalid op ", "tile share too large for tensor "};
    if (std::ranges::find(kHeads, head) != kHeads.end()) return true;
    // "tile {tile} exceeds data limit allocating "
    constexpr std::string_view kTail = " exceeds data limit allocating ";
    if (!head.starts_with("tile ") || !head.ends_with(kTail)) return false;
    const std::string_view digits = head.substr(5, head.size() - 5 - kTail.size());
    return !digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
  };
  const auto strip = [&](const std::string& name) -> std::optional<std::string> {
    if (!message.ends_with(name)) return std::nullopt;
    const std::string head = message.substr(0, message.size() - name.size());
    if (!templated(head)) return std::nullopt;
    return head + "name";
  };
  for (const Tensor& tensor : graph.tensors) {
    if (auto text = strip(tensor.name)) return text;
  }
  for (const Op& op : graph.ops) {
    if (auto text = strip(op.name)) return text;
  }
  return std::nullopt;
}

// The error for a valid graph whose producers or operation order the phases cannot
// follow: a tensor naming a producer that does not write it, then the first op (in
// graph order) reading a tensor that it or a later op writes.
std::optional<CompileError> order_error(const Graph& graph) {
  for (const Tensor& tensor : graph.tensors) {
    if (tensor.producer && (tensor.producer->value >= graph.ops.size() ||
                            graph.ops[tensor.producer->value].output != tensor.id)) {
      return CompileError::graph("tensor " + tensor.name + ": producer names no op that writes it");
    }
  }
  for (std::uint64_t j = 0; j < graph.ops.size(); ++j) {
    for (const TensorId input : graph.ops[j].inputs) {
      const Tensor& tensor = graph.tensors[input.value];
      if (tensor.producer && tensor.producer->value >= j) {
        return CompileError::graph("op " + graph.ops[j].name + ": reads tensor " + tensor.name +
                                   " before it is written");
      }
    }
  }
  return std::nullopt;
}

void check_compile_error(const CompileError& error, const Graph& graph,
                         const CompilerOptions& options) {
  const Result<void> valid = graph.validate();
  if (!valid) {
    FUZZ_CHECK(error == valid.error(), rendered(error) + " vs " + rendered(valid.error()));
  } else if (const std::optional<CompileError> order = order_error(graph)) {
    FUZZ_CHECK(error == *order, rendered(error) + " vs " + rendered(*order));
    return;  // the message holds two caller-given names
  } else if (options.tile_count == 0 || options.data_base >= options.data_limit) {
    FUZZ_CHECK(error == CompileError::graph("invalid compiler options"), rendered(error));
  } else {
    // What is left: memory (an operand listed twice is sent once, so no exchange sends
    // one tensor twice to a tile).
    const bool memory = error.kind == CompileError::Kind::Memory;
    const bool known = (memory && error.message == "address overflow") ||
        (memory && without_name(error.message, graph).has_value());
    FUZZ_CHECK(known, rendered(error));
  }
  if (error.message.starts_with("unknown output tensor ")) {
    const std::string digits = error.message.substr(22);
    FUZZ_CHECK(!digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }),
               rendered(error));
  }
  check_style(without_name(error.message, graph).value_or(error.message), error.message);
  (void)rendered(error);
}

// ---- schedules ------------------------------------------------------------------------

// Every rule of a schedule, by the shared checker; then what the checker leaves to the
// planner's own contract: alignment 16 and that
// each block sits at the lowest free start, data_base or the aligned end of a block
// placed before it on that tile, among the blocks whose recorded lifetimes overlap.
void check_schedule(const Graph& graph, const CompilerOptions& options, const Schedule& schedule) {
  const std::vector<std::string> complaints = vok_testing::check_schedule(graph, options, schedule);
  FUZZ_CHECK(complaints.empty(), vok_testing::joined(complaints) + rendered(options));
  for (const Layout& layout : schedule.layouts) FUZZ_CHECK(layout.alignment == 16, rendered(layout));
  const auto conflicts = [](std::uint64_t address, std::uint64_t size, const Allocation& block,
                            const std::vector<const Allocation*>& blocks) {
    return std::ranges::any_of(blocks, [&](const Allocation* other) {
      return lifetimes_overlap(block.live_from, block.live_until, other->live_from, other->live_until) &&
             address < std::uint64_t{other->address} + other->size &&
             other->address < address + size;
    });
  };
  std::map<std::uint16_t, std::vector<const Allocation*>> by_tile;
  for (const Allocation& block : schedule.allocations) {
    std::vector<const Allocation*>& earlier = by_tile[block.tile];
    std::set<std::uint64_t> lower_starts = {options.data_base};
    for (const Allocation* other : earlier) {
      const std::uint64_t end = std::uint64_t{other->address} + other->size;
      lower_starts.insert(vok_compiler::align_up(end, 16));
    }
    for (const std::uint64_t start : lower_starts) {
      if (start >= block.address) break;
      FUZZ_CHECK(start < options.data_base || conflicts(start, block.size, block, earlier),
                 rendered(block) + " could start at " + std::to_string(start));
    }
    earlier.push_back(&block);
  }
}

// ---- builder --------------------------------------------------------------------------

// Runs one builder operation and checks its result: a failed call leaves the graph as
// it was and names the call; a successful one appends one tensor and one op.
void check_built(const Graph& graph, std::size_t tensors, std::size_t ops,
                 const Result<TensorId>& result, const std::string& name, bool should_succeed) {
  if (!result) {
    FUZZ_CHECK(!should_succeed, rendered(result.error()));
    FUZZ_CHECK(graph.tensors.size() == tensors && graph.ops.size() == ops, "failed call grew the graph");
    check_builder_error(result.error(), name);
    return;
  }
  FUZZ_CHECK(should_succeed, "accepted " + name);
  FUZZ_CHECK(graph.tensors.size() == tensors + 1 && graph.ops.size() == ops + 1, name);
  const Tensor& output = graph.tensors.back();
  const Op& op = graph.ops.back();
  FUZZ_CHECK(*result == TensorId{tensors} && output.id == *result && op.output == *result, name);
  FUZZ_CHECK(output.name == name && op.name == name && output.producer == OpId{ops}, name);
  FUZZ_CHECK(output.kind == TensorKind::Intermediate, name);
}

void build(FuzzedDataProvider& in, Graph& graph) {
  const int calls = in.ConsumeIntegralInRange<int>(0, kMaxCalls);
  for (int call = 0; call < calls && in.remaining_bytes() > 0; ++call) {
    const std::size_t tensors = graph.tensors.size();
    const std::size_t ops = graph.ops.size();
    const auto known = [&](TensorId id) { return id.value < tensors; };
    const auto shape_of = [&](TensorId id) { return graph.tensors[id.value].shape; };
    const int kind = in.ConsumeIntegralInRange<int>(0, 13);
    if (kind <= 1) {
      const std::string name = decode_name(in, graph);
      const Shape shape = decode_shape(in);
      const TensorId id = kind == 0 ? graph.input(name, shape) : graph.weight(name, shape);
      FUZZ_CHECK(id == TensorId{tensors} && graph.tensors.back().shape == shape &&
                     !graph.tensors.back().producer,
                 name);
      continue;
    }
    if (kind == 9) {
      graph.mark_output(decode_tensor(in, graph));
      continue;
    }
    if (kind == 10) {
      // Direct edits of the records, which only validation stands between and compile.
      if (graph.tensors.empty()) continue;
      Tensor& tensor = graph.tensors[in.ConsumeIntegralInRange<std::size_t>(0, tensors - 1)];
      switch (in.ConsumeIntegralInRange<int>(0, 4)) {
        case 0: tensor.id = decode_tensor(in, graph); break;
        case 1: tensor.shape = decode_shape(in); break;
        case 2: tensor.producer = OpId{in.ConsumeIntegral<std::uint64_t>() % (ops + 2)}; break;
        case 3:
          if (ops > 0) {
            Op& op = graph.ops[in.ConsumeIntegralInRange<std::size_t>(0, ops - 1)];
            op.inputs.push_back(decode_tensor(in, graph));
          }
          break;
        default:
          if (ops > 0) {
            Op& op = graph.ops[in.ConsumeIntegralInRange<std::size_t>(0, ops - 1)];
            if (in.ConsumeBool()) {
              op.output = decode_tensor(in, graph);
            } else {
              op.kind = in.ConsumeBool() ? OpKind{Mul{}} : OpKind{Reshape{decode_shape(in)}};
            }
          }
          break;
      }
      continue;
    }
    const std::string name = decode_name(in, graph);
    const TensorId left = decode_tensor(in, graph);
    Result<TensorId> result;
    bool should_succeed = known(left);
    switch (kind) {
      case 2:
      case 3:
      case 11: {
        const TensorId right = decode_tensor(in, graph);
        should_succeed = should_succeed && known(right);
        if (kind == 11) {
          should_succeed = should_succeed && shape_of(left) == shape_of(right);
          result = graph.mul(name, left, right);
        } else if (kind == 2) {
          if (should_succeed) {
            const Shape a = shape_of(left);
            const Shape b = shape_of(right);
            should_succeed = a.size() == 2 && b.size() == 2 && a[1] == b[0];
          }
          result = graph.matmul(name, left, right);
        } else {
          should_succeed = should_succeed && shape_of(left) == shape_of(right);
          result = graph.add(name, left, right);
        }
        break;
      }
      case 4: {
        const std::size_t rank = known(left) ? shape_of(left).size() : 2;
        const Shape permutation = decode_permutation(in, rank);
        if (should_succeed) {
          Shape sorted = permutation;
          std::ranges::sort(sorted);
          Shape identity(rank);
          std::iota(identity.begin(), identity.end(), 0);
          should_succeed = sorted == identity;
        }
        result = graph.transpose(name, left, permutation);
        break;
      }
      case 5:
        result = graph.layer_norm(name, left, std::bit_cast<float>(in.ConsumeIntegral<std::uint32_t>()));
        break;
      case 6: {
        const std::uint64_t axis = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint64_t>(0, 4)
                                                    : in.ConsumeIntegral<std::uint64_t>();
        should_succeed = should_succeed && axis < shape_of(left).size();
        result = graph.softmax(name, left, axis);
        break;
      }
      case 12: {
        // The input's dimensions reversed (same element count) or any shape.
        Shape target = known(left) && in.ConsumeBool() ? shape_of(left) : decode_shape(in);
        if (known(left) && target == shape_of(left)) std::ranges::reverse(target);
        if (should_succeed) {
          Tensor source;
          source.shape = shape_of(left);
          Tensor reshaped;
          reshaped.shape = target;
          const std::optional<std::uint64_t> before = source.checked_elements();
          const std::optional<std::uint64_t> after = reshaped.checked_elements();
          should_succeed = std::ranges::find(target, 0) == target.end() && before && after && *before == *after;
        }
        result = graph.reshape(name, left, target);
        break;
      }
      case 7: {
        // Broadcasting binary operations and rms_norm.
        const int which = in.ConsumeIntegralInRange<int>(0, 4);
        if (which == 4) {
          result = graph.rms_norm(name, left, std::bit_cast<float>(in.ConsumeIntegral<std::uint32_t>()));
          break;
        }
        const TensorId right = decode_tensor(in, graph);
        should_succeed = should_succeed && known(right);
        if (should_succeed) {
          // The rule restated: right aligned with left at the last axis, each dimension
          // equal or 1.
          const Shape a = shape_of(left);
          const Shape b = shape_of(right);
          should_succeed = b.size() <= a.size();
          for (std::size_t i = 0; should_succeed && i < b.size(); ++i) {
            should_succeed = b[i] == 1 || b[i] == a[a.size() - b.size() + i];
          }
        }
        if (which == 0) result = graph.sub(name, left, right);
        if (which == 1) result = graph.div(name, left, right);
        if (which == 2) result = graph.add_broadcast(name, left, right);
        if (which == 3) result = graph.mul_broadcast(name, left, right);
        break;
      }
      case 13: {
        // Selection: the three shapes broadcast together, the rule restated: aligned at
        // the last axis, on each axis every dimension other than 1 is the same one.
        const TensorId on_true = decode_tensor(in, graph);
        const TensorId on_false = decode_tensor(in, graph);
        should_succeed = should_succeed && known(on_true) && known(on_false);
        if (should_succeed) {
          const std::array<Shape, 3> shapes = {shape_of(left), shape_of(on_true), shape_of(on_false)};
          std::size_t rank = 0;
          for (const Shape& shape : shapes) rank = std::max(rank, shape.size());
          for (std::size_t back = 1; should_succeed && back <= rank; ++back) {
            std::set<std::uint64_t> kept;
            for (const Shape& shape : shapes) {
              if (back <= shape.size() && shape[shape.size() - back] != 1) kept.insert(shape[shape.size() - back]);
            }
            should_succeed = kept.size() <= 1;
          }
        }
        result = graph.where(name, left, on_true, on_false);
        break;
      }
      default: result = graph.gelu(name, left); break;
    }
    check_built(graph, tensors, ops, result, name, should_succeed);
  }
}

}  // namespace

int run(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Graph graph;
  build(in, graph);
  const CompilerOptions options = decode_options(in);

  // Layouts are still chosen for every tile count; the unit tests compile over all
  // 65,535 tiles.
  if (graph.validate() && share_count(graph, options) > kMaxShares) return 0;
  const Result<Schedule> schedule = compile(graph, options);
  if (!schedule) {
    check_compile_error(schedule.error(), graph, options);
    return 0;
  }
  FUZZ_CHECK(graph.validate().has_value(), "compiled an invalid graph");
  check_schedule(graph, options, *schedule);
  if (schedule->allocations.size() <= 4096) {
    const Result<Schedule> again = compile(graph, options);
    FUZZ_CHECK(again && *again == *schedule, "compiling twice gave different schedules");
    (void)rendered(*schedule);
  }
  return 0;
}

}  // namespace vok_compiler::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return vok_compiler::fuzz::run(data, size);
}
