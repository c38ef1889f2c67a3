// Fuzz target for exact schedules and the tile simulator. The input is decoded into a
// small valid graph (a chain of operations of every family on tensors of a few KiB,
// each reading the latest result or an earlier tensor), a tile count, a placement and
// the values of its inputs and weights; the graph is compiled under the Exact exchange
// rule, the schedule must satisfy the shared checker, and simulating it, with the
// commands of each phase together and each command alone, must give evaluate's outputs
// bit for bit.
#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include <vok_testing/check_schedule.hpp>

#include "fuzz_check.hpp"
#include "vok_compiler/lib.hpp"
#include "vok_compiler/simulate.hpp"

namespace vok_compiler::fuzz {
namespace {

constexpr int kMaxOps = 8;

std::uint64_t dimension(FuzzedDataProvider& in) { return in.ConsumeIntegralInRange<std::uint64_t>(1, 40); }

std::string name(const Graph& graph) { return "t" + std::to_string(graph.tensors.size()); }

// Appends one operation reading `x` (rank 2 or more) and returns its result, or `x`
// when the builder refuses what was decoded (weights made for it stay, unread).
TensorId grow(FuzzedDataProvider& in, Graph& graph, TensorId x) {
  const Shape shape = graph.tensors[x.value].shape;
  const std::size_t rank = shape.size();
  const std::uint64_t last = shape.back();
  Result<TensorId> result = x;
  switch (in.ConsumeIntegralInRange<int>(0, 13)) {
    case 0: result = graph.matmul(name(graph), *graph.reshape(name(graph), x, {graph.tensors[x.value].elements() / last, last}),
                                  graph.weight(name(graph), {last, dimension(in)})); break;
    case 1: result = graph.gelu(name(graph), x); break;
    case 2: result = graph.layer_norm(name(graph), x, 1e-5F); break;
    case 3: result = graph.softmax(name(graph), x, in.ConsumeIntegralInRange<std::uint64_t>(0, rank - 1)); break;
    case 4: {
      Shape bias(shape.end() - static_cast<std::ptrdiff_t>(in.ConsumeIntegralInRange<std::size_t>(1, rank)), shape.end());
      for (std::uint64_t& d : bias) {
        if (in.ConsumeBool()) d = 1;
      }
      result = graph.binary(name(graph), in.ConsumeBool() ? BinaryFunction::Add : BinaryFunction::Mul, x,
                            graph.weight(name(graph), bias));
      break;
    }
    case 5: {
      Shape permutation(rank);
      for (std::size_t i = 0; i < rank; ++i) permutation[i] = i;
      for (std::size_t i = rank; i > 1; --i) std::swap(permutation[i - 1], permutation[in.ConsumeIntegralInRange<std::size_t>(0, i - 1)]);
      result = graph.transpose(name(graph), x, permutation);
      break;
    }
    case 6: {
      const std::uint64_t axis = in.ConsumeIntegralInRange<std::uint64_t>(0, rank - 1);
      const std::uint64_t start = in.ConsumeIntegralInRange<std::uint64_t>(0, shape[axis] - 1);
      result = graph.slice(name(graph), x, axis, start, in.ConsumeIntegralInRange<std::uint64_t>(start + 1, shape[axis]));
      break;
    }
    case 7: {
      const std::uint64_t axis = in.ConsumeIntegralInRange<std::uint64_t>(0, rank - 1);
      const std::vector<TensorId> parts{x, *graph.relu(name(graph), x), x};
      result = graph.concat(name(graph), parts, axis);
      break;
    }
    case 8: {
      Shape axes;
      for (std::uint64_t a = 0; a < rank; ++a) {
        if (in.ConsumeBool()) axes.push_back(a);
      }
      result = graph.reduce(name(graph), in.ConsumeBool() ? ReduceFunction::Sum : ReduceFunction::Max, x, axes, in.ConsumeBool());
      break;
    }
    case 9: {
      // A batch product with a [last, n] right operand.
      if (rank >= 3) result = graph.batch_matmul(name(graph), x, graph.weight(name(graph), {last, dimension(in)}));
      break;
    }
    case 10: {
      if (rank == 4) {
        Conv2d conv;
        conv.stride = {in.ConsumeIntegralInRange<std::uint64_t>(1, 2), in.ConsumeIntegralInRange<std::uint64_t>(1, 2)};
        conv.padding = {in.ConsumeIntegralInRange<std::uint64_t>(0, 2), in.ConsumeIntegralInRange<std::uint64_t>(0, 2),
                        in.ConsumeIntegralInRange<std::uint64_t>(0, 2), in.ConsumeIntegralInRange<std::uint64_t>(0, 2)};
        conv.dilation = {in.ConsumeIntegralInRange<std::uint64_t>(1, 2), 1};
        const std::uint64_t kh = in.ConsumeIntegralInRange<std::uint64_t>(1, 3);
        result = graph.conv2d(name(graph), x, graph.weight(name(graph), {dimension(in) % 6 + 1, shape[1], kh, 2}), conv);
      }
      break;
    }
    case 11: {
      if (rank == 4) {
        MaxPool2d pool;
        pool.kernel = {in.ConsumeIntegralInRange<std::uint64_t>(1, 3), in.ConsumeIntegralInRange<std::uint64_t>(1, 3)};
        pool.padding = {in.ConsumeIntegralInRange<std::uint64_t>(0, 1), 0, in.ConsumeIntegralInRange<std::uint64_t>(0, 1), 0};
        result = graph.max_pool2d(name(graph), x, pool);
      }
      break;
    }
    case 12: {
      const TensorId condition = *graph.binary(name(graph), BinaryFunction::Greater, x, *graph.tanh(name(graph), x));
      result = graph.where(name(graph), condition, x, *graph.sigmoid(name(graph), x));
      break;
    }
    default: {
      const std::uint64_t rows = in.ConsumeIntegralInRange<std::uint64_t>(1, 20);
      const TensorId ids = graph.input(name(graph), {in.ConsumeIntegralInRange<std::uint64_t>(1, 12)}, DType::I32);
      result = graph.gather_rows(name(graph), graph.weight(name(graph), {rows, last}), ids);
      break;
    }
  }
  return result ? *result : x;
}

void run(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Graph graph;
  Shape shape(in.ConsumeIntegralInRange<std::size_t>(2, 4));
  for (std::uint64_t& d : shape) d = in.ConsumeIntegralInRange<std::uint64_t>(1, 24);
  TensorId x = graph.input("x", shape);
  const int ops = in.ConsumeIntegralInRange<int>(1, kMaxOps);
  for (int i = 0; i < ops; ++i) {
    // Mostly the latest result, sometimes an earlier float tensor.
    TensorId from = x;
    if (in.ConsumeIntegralInRange<int>(0, 3) == 0) {
      const TensorId earlier{in.ConsumeIntegralInRange<std::uint64_t>(0, graph.tensors.size() - 1)};
      if (graph.tensors[earlier.value].dtype == DType::F32 && graph.tensors[earlier.value].shape.size() >= 2) {
        from = earlier;
      }
    }
    if (graph.tensors[from.value].elements() > (1U << 15)) break;
    x = grow(in, graph, from);
    if (graph.tensors[x.value].shape.size() < 2) break;
  }
  graph.mark_output(x);
  if (graph.tensors.size() > 2 && in.ConsumeBool()) graph.mark_output(TensorId{graph.tensors.size() / 2});

  CompilerOptions options;
  options.tile_count = in.ConsumeIntegralInRange<std::uint16_t>(1, 70);
  options.placement = in.ConsumeBool() ? Placement::Balanced : Placement::Packed;
  options.exchange = ExchangeRule::Exact;
  if (share_count(graph, options) > kMaxShares) return;

  TensorValues values;
  for (const Tensor& tensor : graph.tensors) {
    if (tensor.producer) continue;
    std::vector<float> value(tensor.elements());
    for (float& v : value) {
      v = tensor.dtype == DType::I32 ? 0.0F : std::bit_cast<float>(in.ConsumeIntegral<std::uint32_t>() & 0xBFFFFFFFU);
    }
    values.emplace(tensor.id, std::move(value));
  }
  // Ids pick rows of their table: the op reading them names it.
  for (const Op& op : graph.ops) {
    if (!std::holds_alternative<GatherRows>(op.kind)) continue;
    const std::uint64_t rows = graph.tensors[op.inputs[0].value].shape[0];
    for (float& v : values[op.inputs[1]]) v = static_cast<float>(in.ConsumeIntegralInRange<std::uint64_t>(0, rows - 1));
  }

  const Result<std::vector<std::vector<float>>> expected = evaluate(graph, values);
  FUZZ_CHECK(expected, expected.error().message);
  const Result<Schedule> schedule = compile(graph, options);
  // A graph too large for the window under exact exchanges is refused for memory only.
  if (!schedule) {
    FUZZ_CHECK(schedule.error().kind == CompileError::Kind::Memory, schedule.error().message);
    return;
  }
  const std::vector<std::string> complaints = vok_testing::check_schedule(graph, options, *schedule);
  FUZZ_CHECK(complaints.empty(), vok_testing::joined(complaints));
  // Each command alone costs a whole operation per tile: only on small schedules.
  const bool small = share_count(graph, options) <= 1024;
  for (const bool alone : {false, true}) {
    if (alone && !small) continue;
    const Result<std::vector<std::vector<float>>> simulated = simulate(graph, *schedule, values, SimulateOptions{alone});
    FUZZ_CHECK(simulated, simulated.error().message);
    FUZZ_CHECK(simulated->size() == expected->size(), "output count");
    for (std::size_t i = 0; i < expected->size(); ++i) {
      const std::vector<float>& a = (*simulated)[i];
      const std::vector<float>& b = (*expected)[i];
      FUZZ_CHECK(a.size() == b.size() &&
                     std::equal(a.begin(), a.end(), b.begin(),
                                [](float p, float q) { return std::bit_cast<std::uint32_t>(p) == std::bit_cast<std::uint32_t>(q); }),
                 "output " + std::to_string(i) + " differs from evaluate's" + (alone ? " (each command alone)" : ""));
    }
  }
}

}  // namespace
}  // namespace vok_compiler::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vok_compiler::fuzz::run(data, size);
  return 0;
}
