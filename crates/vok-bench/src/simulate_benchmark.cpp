// The tile simulator beside evaluate on one thread: a 2-layer encoder stack (sequence 128,
// hidden 256, 4 heads, feed-forward 1,024) compiled with exact exchanges on 64 and 512
// tiles, balanced. The schedule is compiled once, outside the timed loop; simulate's time
// over evaluate's is what a run on the tiles costs beyond the arithmetic.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "vok_compiler/lib.hpp"

namespace vok_bench {
namespace {

struct Setup {
  vok_compiler::Graph graph;
  vok_compiler::TensorValues values;
};

Setup encoder_setup() {
  Setup setup{vok_compiler::encoder_stack_graph({.sequence = 128, .hidden = 256, .heads = 4, .feed_forward = 1024}, 2)
                  .value(),
              {}};
  for (const vok_compiler::Tensor& tensor : setup.graph.tensors) {
    if (tensor.producer) continue;
    std::vector<float> value(tensor.elements());
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = 0.1F * std::sin(static_cast<float>(i) * 0.37F);
    setup.values.emplace(tensor.id, std::move(value));
  }
  return setup;
}

void evaluate_case(benchmark::State& state) {
  const Setup setup = encoder_setup();
  for (auto _ : state) benchmark::DoNotOptimize(vok_compiler::evaluate(setup.graph, setup.values, {.threads = 1}));
}

void simulate_case(benchmark::State& state) {
  const Setup setup = encoder_setup();
  const vok_compiler::CompilerOptions options{.tile_count = static_cast<std::uint16_t>(state.range(0)),
                                              .placement = vok_compiler::Placement::Balanced,
                                              .exchange = vok_compiler::ExchangeRule::Exact};
  const vok_compiler::Result<vok_compiler::Schedule> schedule = vok_compiler::compile(setup.graph, options);
  if (!schedule) {
    state.SkipWithError(schedule.error().message.c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(vok_compiler::simulate(setup.graph, *schedule, setup.values));
}

BENCHMARK(evaluate_case)->Name("evaluate/encoder2_s128_h256")->Unit(benchmark::kMillisecond);
BENCHMARK(simulate_case)->Name("simulate/encoder2_s128_h256")->ArgName("tiles")->Arg(64)->Arg(512)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vok_bench
