// evaluate on the batched products of attention: the scores of one layer of the 12-layer
// encoder of d_model 768 (12 heads, sequence 128, head width 64) as one batch_matmul
// [12, 128, 64] x [12, 64, 128], beside one matmul of the same float operations
// [1536, 64] x [64, 128] (one packed right operand instead of twelve). 1 and 2 threads;
// CPU time counts every thread.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "vok_compiler/evaluate.hpp"
#include "vok_compiler/lib.hpp"

namespace vok_bench {
namespace {

std::vector<float> wave(std::size_t count, float step) {
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) values[i] = std::sin(static_cast<float>(i) * step);
  return values;
}

void run(benchmark::State& state, const vok_compiler::Shape& left, const vok_compiler::Shape& right, bool batched) {
  vok_compiler::Graph graph;
  const vok_compiler::TensorId a = graph.input("a", left);
  const vok_compiler::TensorId b = graph.input("b", right);
  const auto y = batched ? graph.batch_matmul("y", a, b) : graph.matmul("y", a, b);
  if (!y) {
    state.SkipWithError(y.error().message.c_str());
    return;
  }
  graph.mark_output(*y);
  const vok_compiler::TensorValues values{{a, wave(graph.tensors[0].elements(), 0.37F)},
                                          {b, wave(graph.tensors[1].elements(), 0.11F)}};
  const vok_compiler::EvaluateOptions options{.threads = static_cast<unsigned>(state.range(0))};
  for (auto _ : state) benchmark::DoNotOptimize(vok_compiler::evaluate(graph, values, options));
}

void batch_matmul_case(benchmark::State& state) { run(state, {12, 128, 64}, {12, 64, 128}, true); }
void matmul_case(benchmark::State& state) { run(state, {1536, 64}, {64, 128}, false); }

BENCHMARK(batch_matmul_case)->Name("evaluate_batch_matmul/12x128x64x128")->ArgName("threads")->Arg(1)->Arg(2)
    ->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(matmul_case)->Name("evaluate_matmul/1536x64x128")->ArgName("threads")->Arg(1)->Arg(2)
    ->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vok_bench
