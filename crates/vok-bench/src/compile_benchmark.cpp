// Compile speed at scale. For the default encoder and for stacks of encoder blocks on
// 64, 1,024 and 4,096 tiles: compile, plan_memory alone, the same two with the
// straightforward planner where it finishes in reasonable time, and a deep copy of the
// schedule that compile returns, which no compiler can produce faster. Then how compile
// and plan_memory grow with the graph in both declaration orders (weights declared
// between the operations that use them, or all up front): stacks of 1,000 and 8,000
// default encoder blocks, and one-tile chains of additions with a weight of their own.
// Last, plan_memory on one tile for long synthetic chains and for blocks all live at
// once. Items are allocations placed; the counters give the heap high-water mark of one
// call beside the heap the result itself holds.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "compile_internal.hpp"
#include <vok_formats/graph_file.hpp>
#include "heap_counter.hpp"
#include "vok_compiler/lib.hpp"
#include "oracle/memory_planner_oracle.hpp"

namespace vok_bench {
namespace {

using vok_compiler::Allocation;
using vok_compiler::CompilerOptions;
using vok_compiler::EncoderConfig;
using vok_compiler::Graph;
using vok_compiler::Layout;
using vok_compiler::Phase;
using vok_compiler::Result;
using vok_compiler::Schedule;

constexpr double kMegabyte = 1024.0 * 1024.0;

// A graph compiled from a stack of encoder blocks on some number of tiles.
struct StackCase {
  const char* name;
  EncoderConfig config;
  std::uint64_t layers;
  std::uint16_t tiles;
  bool straightforward;  // whether the straightforward planner is measured too
};

constexpr EncoderConfig kDefault{};
constexpr EncoderConfig kBase{128, 768, 12, 3072};
constexpr EncoderConfig kLarge{512, 1024, 16, 4096};

constexpr std::array<StackCase, 7> kStacks = {{
    {"encoder/64", kDefault, 1, 64, true},
    {"stack12/64", kBase, 12, 64, true},
    {"stack12/1024", kBase, 12, 1024, true},
    {"stack12/4096", kBase, 12, 4096, false},
    {"stack24/64", kLarge, 24, 64, false},
    {"stack24/1024", kLarge, 24, 1024, false},
    {"stack24/4096", kLarge, 24, 4096, false},
}};

// Heap high-water mark of one call, and the heap its result holds afterwards.
struct HeapFigures {
  double peak = 0;
  double result = 0;
};

template <class Call>
HeapFigures measure_heap(Call call) {
  start_heap_count();
  auto result = call();
  const HeapUse after = current_heap_count();
  benchmark::DoNotOptimize(result);
  stop_heap_count();
  return HeapFigures{static_cast<double>(after.peak), static_cast<double>(after.held)};
}

void report_heap(benchmark::State& state, const HeapFigures& heap) {
  state.counters["peak_MB"] = heap.peak / kMegabyte;
  state.counters["result_MB"] = heap.result / kMegabyte;
  state.counters["peak/result"] = heap.result > 0 ? heap.peak / heap.result : 0;
}

// One case made ready: its graph, the options it compiles with, and its schedule.
struct Prepared {
  Graph graph;
  CompilerOptions options;
  bool full_window = false;
  Schedule schedule;
  HeapFigures compile_heap;
  HeapFigures plan_heap;
};

// Compiles each case once, on first use, so that filtered runs build only what they use.
const Prepared& prepared(const std::string& name, std::uint16_t tiles,
                         const std::function<Result<Graph>()>& make,
                         vok_compiler::Placement placement = vok_compiler::Placement::Packed) {
  static std::map<std::string, std::unique_ptr<Prepared>> cache;
  std::unique_ptr<Prepared>& entry = cache[name];
  if (entry) return *entry;
  entry = std::make_unique<Prepared>();
  Result<Graph> graph = make();
  if (!graph) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), graph.error().message.c_str());
    std::abort();
  }
  entry->graph = std::move(*graph);
  entry->options.tile_count = tiles;
  entry->options.placement = placement;
  Result<Schedule> schedule = vok_compiler::compile(entry->graph, entry->options);
  if (!schedule && schedule.error().kind == vok_compiler::CompileError::Kind::Memory) {
    // The default data window cannot hold this case: give it the whole address space.
    entry->full_window = true;
    entry->options.data_base = 0;
    entry->options.data_limit = 0xFFFFFFFF;
    schedule = vok_compiler::compile(entry->graph, entry->options);
  }
  if (!schedule) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), schedule.error().message.c_str());
    std::abort();
  }
  entry->schedule = std::move(*schedule);
  const Prepared& ready = *entry;
  entry->compile_heap = measure_heap([&] { return vok_compiler::compile(ready.graph, ready.options); });
  entry->plan_heap = measure_heap([&] {
    return vok_compiler::plan_memory(ready.graph, ready.schedule.layouts, ready.schedule.phases,
                                     ready.options);
  });
  return *entry;
}

const Prepared& prepared(const StackCase& stack) {
  return prepared(stack.name, stack.tiles,
                  [&stack] { return vok_compiler::encoder_stack_graph(stack.config, stack.layers); });
}

// Times `call` on the case and reports its items, and `heap` when given.
template <class Call>
void time_case(benchmark::State& state, const Prepared& ready, Call call,
               const HeapFigures* heap = nullptr) {
  for (auto _ : state) {
    auto result = call();
    benchmark::DoNotOptimize(result);
  }
  if (heap != nullptr) report_heap(state, *heap);
  const auto allocations = static_cast<std::int64_t>(ready.schedule.allocations.size());
  state.SetItemsProcessed(state.iterations() * allocations);
  state.counters["allocations"] = static_cast<double>(allocations);
  state.SetLabel(ready.full_window ? "full window" : "default window");
}

// The same stack with balanced placement (received pieces planned), to set beside
// compile/<name>.
void compile_balanced_case(benchmark::State& state, const StackCase& stack) {
  const Prepared& ready =
      prepared(std::string(stack.name) + "/balanced", stack.tiles,
               [&stack] { return vok_compiler::encoder_stack_graph(stack.config, stack.layers); },
               vok_compiler::Placement::Balanced);
  time_case(state, ready, [&] { return vok_compiler::compile(ready.graph, ready.options); },
            &ready.compile_heap);
}

void compile_case(benchmark::State& state, const StackCase& stack) {
  const Prepared& ready = prepared(stack);
  time_case(state, ready, [&] { return vok_compiler::compile(ready.graph, ready.options); },
            &ready.compile_heap);
}

void compile_straightforward_case(benchmark::State& state, const StackCase& stack) {
  const Prepared& ready = prepared(stack);
  time_case(state, ready, [&] {
    return vok_compiler::internal::compile_with_planner(ready.graph, ready.options,
                                                        vok_compiler::tests::plan_memory_oracle);
  });
}

void copy_schedule_case(benchmark::State& state, const StackCase& stack) {
  const Prepared& ready = prepared(stack);
  const auto copy = [&] { return Schedule(ready.schedule); };
  const HeapFigures heap = measure_heap(copy);
  time_case(state, ready, copy, &heap);
}

void plan_memory_case(benchmark::State& state, const StackCase& stack) {
  const Prepared& ready = prepared(stack);
  time_case(state, ready, [&] {
    return vok_compiler::plan_memory(ready.graph, ready.schedule.layouts, ready.schedule.phases,
                                     ready.options);
  }, &ready.plan_heap);
}

void plan_memory_straightforward_case(benchmark::State& state, const StackCase& stack) {
  const Prepared& ready = prepared(stack);
  time_case(state, ready, [&] {
    return vok_compiler::tests::plan_memory_oracle(ready.graph, ready.schedule.layouts,
                                                   ready.schedule.phases, ready.options);
  });
}

// A planner input on tile 0 alone: a hundred weights, each read once every hundred
// operations (operation i reads weight i mod 100) so that all of them live almost to
// the end, then a chain of `operations`
// operations, each reading the one before and one from 3 to 40 operations back, with
// shares from 64 bytes to 8 KiB. The whole address space is the window.
struct ChainInput {
  Graph graph;
  std::vector<Layout> layouts;
  std::vector<Phase> phases;
  CompilerOptions options{1, 0, 0xFFFFFFFF};
};

ChainInput chain_input(std::uint64_t operations) {
  constexpr std::uint64_t kWeights = 100;
  ChainInput input;
  std::mt19937_64 random(operations);
  const auto between = [&random](std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(random);
  };
  Graph& graph = input.graph;
  graph.tensors.reserve(kWeights + 1 + operations);
  graph.ops.reserve(operations);
  input.layouts.reserve(kWeights + 1 + operations);
  input.phases.reserve(operations);
  const auto add_tensor = [&](vok_compiler::TensorKind kind, std::uint64_t elements) {
    const vok_compiler::TensorId id{graph.tensors.size()};
    std::string name = "t";
    name += std::to_string(id.value);
    graph.tensors.push_back(vok_compiler::Tensor{id, std::move(name), vok_compiler::DType::F32,
                                                 {elements}, kind, {}});
    input.layouts.push_back(Layout{id, {0}, vok_compiler::Sharding::Replicated, 16});
    return id;
  };
  for (std::uint64_t w = 0; w < kWeights; ++w) add_tensor(vok_compiler::TensorKind::Weight, between(16, 2048));
  vok_compiler::TensorId previous = add_tensor(vok_compiler::TensorKind::Input, between(16, 2048));
  const std::uint64_t first_result = graph.tensors.size();
  for (std::uint64_t i = 0; i < operations; ++i) {
    const vok_compiler::TensorId output = add_tensor(vok_compiler::TensorKind::Intermediate, between(16, 2048));
    std::vector<vok_compiler::TensorId> inputs{previous};
    const std::uint64_t back = between(3, 40);
    if (output.value >= first_result + back) inputs.push_back(vok_compiler::TensorId{output.value - back});
    inputs.push_back(vok_compiler::TensorId{i % kWeights});
    graph.ops.push_back(vok_compiler::Op{vok_compiler::OpId{i}, "op", vok_compiler::Add{}, std::move(inputs), output});
    input.phases.emplace_back(vok_compiler::Compute{vok_compiler::OpId{i}, {}});
    previous = output;
  }
  graph.outputs.push_back(previous);
  return input;
}

// Times plan_memory on `input` and reports its items and its heap figures.
void time_planner_input(benchmark::State& state, const ChainInput& input) {
  std::int64_t allocations = 0;
  for (auto _ : state) {
    Result<std::vector<Allocation>> plan =
        vok_compiler::plan_memory(input.graph, input.layouts, input.phases, input.options);
    if (!plan) {
      state.SkipWithError(plan.error().message.c_str());
      return;
    }
    allocations = static_cast<std::int64_t>(plan->size());
    benchmark::DoNotOptimize(plan);
  }
  report_heap(state, measure_heap([&] {
                return vok_compiler::plan_memory(input.graph, input.layouts, input.phases, input.options);
              }));
  state.SetItemsProcessed(state.iterations() * allocations);
  state.counters["allocations"] = static_cast<double>(allocations);
  state.SetLabel("full window");
}

void plan_memory_chain(benchmark::State& state) {
  time_planner_input(state, chain_input(static_cast<std::uint64_t>(state.range(0))));
}

// `state.range(0)` weights on tile 0 and no operations, so that every block lives at
// phase 0 beside all the others; shares from 16 bytes to 2 KiB, the whole address space
// as the window.
void plan_memory_all_live(benchmark::State& state) {
  const auto count = static_cast<std::uint64_t>(state.range(0));
  ChainInput input;
  std::mt19937_64 random(count);
  for (std::uint64_t w = 0; w < count; ++w) {
    const vok_compiler::TensorId id{w};
    const std::uint64_t elements = std::uniform_int_distribution<std::uint64_t>(4, 512)(random);
    input.graph.tensors.push_back(vok_compiler::Tensor{id, "w" + std::to_string(w), vok_compiler::DType::F32,
                                                       {elements}, vok_compiler::TensorKind::Weight, {}});
    input.layouts.push_back(Layout{id, {0}, vok_compiler::Sharding::Replicated, 16});
  }
  time_planner_input(state, input);
}

// ---- Growth with the graph, in both declaration orders. ----

// `graph` with its inputs and weights declared before every operation: written as a
// graph file and read back, which moves them to the front.
Result<Graph> leaves_up_front(const Result<Graph>& graph) {
  if (!graph) return graph;
  vok_formats::FormatResult<std::string> text = vok_formats::graph_file_text(*graph);
  if (!text) return std::unexpected(vok_compiler::CompileError::graph(text.error().message));
  vok_formats::FormatResult<Graph> read = vok_formats::parse_graph("stack", *text);
  if (!read) return std::unexpected(vok_compiler::CompileError::graph(read.error().message));
  return std::move(*read);
}

// One tile: x, then `operations` additions, each of the running sum and a 16-byte weight
// of its own, declared just before the addition or all before the first one.
Result<Graph> add_chain(std::uint64_t operations, bool weights_up_front) {
  Graph graph;
  vok_compiler::TensorId sum = graph.input("x", {4});
  std::vector<vok_compiler::TensorId> weights;
  if (weights_up_front) {
    for (std::uint64_t i = 0; i < operations; ++i) weights.push_back(graph.weight("w" + std::to_string(i), {4}));
  }
  for (std::uint64_t i = 0; i < operations; ++i) {
    const vok_compiler::TensorId weight =
        weights_up_front ? weights[i] : graph.weight("w" + std::to_string(i), {4});
    Result<vok_compiler::TensorId> next = graph.add("s" + std::to_string(i), sum, weight);
    if (!next) return std::unexpected(next.error());
    sum = *next;
  }
  graph.mark_output(sum);
  return graph;
}

// A case of the growth table: the graph, its tile count, and whether its inputs and
// weights come first.
struct GrowthCase {
  std::string name;
  std::uint16_t tiles;
  std::function<Result<Graph>()> make;
};

std::vector<GrowthCase> growth_cases() {
  std::vector<GrowthCase> cases;
  for (const std::uint64_t layers : {1000, 8000}) {
    for (const bool up_front : {false, true}) {
      cases.push_back({"layers" + std::to_string(layers) + (up_front ? "/up_front" : "/interleaved"), 64,
                       [layers, up_front] {
                         Result<Graph> graph = vok_compiler::encoder_stack_graph(kDefault, layers);
                         return up_front ? leaves_up_front(graph) : graph;
                       }});
    }
  }
  for (const std::uint64_t operations : {10000, 100000}) {
    for (const bool up_front : {false, true}) {
      cases.push_back({"add_chain" + std::to_string(operations) + (up_front ? "/up_front" : "/interleaved"), 1,
                       [operations, up_front] { return add_chain(operations, up_front); }});
    }
  }
  return cases;
}

void growth_compile_case(benchmark::State& state, const GrowthCase& growth) {
  const Prepared& ready = prepared(growth.name, growth.tiles, growth.make);
  time_case(state, ready, [&] { return vok_compiler::compile(ready.graph, ready.options); },
            &ready.compile_heap);
}

void growth_copy_schedule_case(benchmark::State& state, const GrowthCase& growth) {
  const Prepared& ready = prepared(growth.name, growth.tiles, growth.make);
  const auto copy = [&] { return Schedule(ready.schedule); };
  const HeapFigures heap = measure_heap(copy);
  time_case(state, ready, copy, &heap);
}

void growth_plan_memory_case(benchmark::State& state, const GrowthCase& growth) {
  const Prepared& ready = prepared(growth.name, growth.tiles, growth.make);
  time_case(state, ready, [&] {
    return vok_compiler::plan_memory(ready.graph, ready.schedule.layouts, ready.schedule.phases,
                                     ready.options);
  }, &ready.plan_heap);
}

// A small image network: [1, 3, 32, 32] through 3x3 convolutions of 16 and 32 channels
// (padding 1, ReLU after each), a 2x2 max pool and a global average pool.
struct SmallCnn {
  vok_compiler::Graph graph;
  vok_compiler::TensorValues values;
  std::vector<float> input, first, second;
};

SmallCnn small_cnn() {
  using namespace vok_compiler;
  SmallCnn cnn;
  Graph& g = cnn.graph;
  const TensorId x = g.input("x", {1, 3, 32, 32});
  const TensorId w1 = g.weight("w1", {16, 3, 3, 3});
  const TensorId w2 = g.weight("w2", {32, 16, 3, 3});
  const Conv2d same{{1, 1}, {1, 1, 1, 1}, {1, 1}, 1};
  const TensorId h = *g.relu("r1", *g.conv2d("c1", x, w1, same));
  const TensorId y = *g.relu("r2", *g.conv2d("c2", h, w2, same));
  g.mark_output(*g.global_avg_pool("a", *g.max_pool2d("p", y, MaxPool2d{{2, 2}, {2, 2}, {0, 0, 0, 0}, {1, 1}})));
  std::mt19937 random(5);
  std::uniform_real_distribution<float> uniform(-1.0F, 1.0F);
  for (const TensorId id : {x, w1, w2}) {
    std::vector<float> values(g.tensors[id.value].elements());
    for (float& value : values) value = uniform(random);
    cnn.values.emplace(id, std::move(values));
  }
  return cnn;
}

// evaluate on the small network, on state.range(0) threads.
void evaluate_small_cnn(benchmark::State& state) {
  const SmallCnn cnn = small_cnn();
  const vok_compiler::EvaluateOptions options{.threads = static_cast<unsigned>(state.range(0))};
  for (auto _ : state) {
    auto result = vok_compiler::evaluate(cnn.graph, cnn.values, options);
    if (!result) state.SkipWithError(result.error().message.c_str());
    benchmark::DoNotOptimize(result);
  }
}

// The two convolutions of the small network through the reference kernel alone, one
// output element at a time: what evaluate's conv2d is measured against.
void reference_conv2d_small_cnn(benchmark::State& state) {
  using namespace vok_compiler;
  const SmallCnn cnn = small_cnn();
  const Conv2d same{{1, 1}, {1, 1, 1, 1}, {1, 1}, 1};
  const std::vector<float>& x = cnn.values.at(TensorId{0});
  const std::vector<float>& w1 = cnn.values.at(TensorId{1});
  const std::vector<float>& w2 = cnn.values.at(TensorId{2});
  for (auto _ : state) {
    std::vector<float> h = conv2d(x, {1, 3, 32, 32}, w1, {16, 3, 3, 3}, same);
    for (float& value : h) value = relu(value);
    std::vector<float> y = conv2d(h, {1, 16, 32, 32}, w2, {32, 16, 3, 3}, same);
    benchmark::DoNotOptimize(y);
  }
}

void register_all() {
  for (const StackCase& stack : kStacks) {
    const std::string name = stack.name;
    benchmark::RegisterBenchmark(("compile/" + name).c_str(), compile_case, stack)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("compile_balanced/" + name).c_str(), compile_balanced_case, stack)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("copy_schedule/" + name).c_str(), copy_schedule_case, stack)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("plan_memory/" + name).c_str(), plan_memory_case, stack)
        ->Unit(benchmark::kMillisecond);
    if (stack.straightforward) {
      benchmark::RegisterBenchmark(("compile_straightforward/" + name).c_str(),
                                   compile_straightforward_case, stack)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("plan_memory_straightforward/" + name).c_str(),
                                   plan_memory_straightforward_case, stack)
          ->Unit(benchmark::kMillisecond);
    }
  }
  for (const GrowthCase& growth : growth_cases()) {
    benchmark::RegisterBenchmark(("compile/" + growth.name).c_str(), growth_compile_case, growth)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("copy_schedule/" + growth.name).c_str(), growth_copy_schedule_case, growth)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("plan_memory/" + growth.name).c_str(), growth_plan_memory_case, growth)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("plan_memory_chain", plan_memory_chain)
      ->Arg(10000)
      ->Arg(100000)
      ->Arg(1000000)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("plan_memory_all_live", plan_memory_all_live)
      ->Arg(100000)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("evaluate_small_cnn", evaluate_small_cnn)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("reference_conv2d_small_cnn", reference_conv2d_small_cnn)->Unit(benchmark::kMillisecond);
}

}  // namespace
}  // namespace vok_bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vok_bench::register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
