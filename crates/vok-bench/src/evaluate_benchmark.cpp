// evaluate on the batched products of attention: the scores of one layer of the 12-layer
// encoder of d_model 768 (12 heads, sequence 128, head width 64) as one batch_matmul
// [12, 128, 64] x [12, 64, 128], beside one matmul of the same float operations
// [1536, 64] x [64, 128] (one packed right operand instead of twelve); a language-model
// head, few rows by many columns ([128, 768] x [768, 50257]); and the patch convolution of
// a vision transformer ([1, 3, 224, 224] by 768 filters 3 x 16 x 16, stride 16). 1 and 2
// threads; CPU time counts every thread.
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
void lm_head_case(benchmark::State& state) { run(state, {128, 768}, {768, 50257}, false); }

void patch_conv_case(benchmark::State& state) {
  vok_compiler::Graph graph;
  const vok_compiler::TensorId x = graph.input("x", {1, 3, 224, 224});
  const vok_compiler::TensorId w = graph.weight("w", {768, 3, 16, 16});
  const auto y = graph.conv2d("y", x, w, vok_compiler::Conv2d{.stride = {16, 16}});
  if (!y) {
    state.SkipWithError(y.error().message.c_str());
    return;
  }
  graph.mark_output(*y);
  const vok_compiler::TensorValues values{{x, wave(graph.tensors[x.value].elements(), 0.37F)},
                                          {w, wave(graph.tensors[w.value].elements(), 0.11F)}};
  const vok_compiler::EvaluateOptions options{.threads = static_cast<unsigned>(state.range(0))};
  for (auto _ : state) benchmark::DoNotOptimize(vok_compiler::evaluate(graph, values, options));
}

BENCHMARK(batch_matmul_case)->Name("evaluate_batch_matmul/12x128x64x128")->ArgName("threads")->Arg(1)->Arg(2)
    ->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(matmul_case)->Name("evaluate_matmul/1536x64x128")->ArgName("threads")->Arg(1)->Arg(2)
    ->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(lm_head_case)->Name("evaluate_matmul/128x768x50257")->ArgName("threads")->Arg(1)->Arg(2)
    ->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(patch_conv_case)->Name("evaluate_conv2d/patch_1x3x224x224_768x16x16")->ArgName("threads")->Arg(1)->Arg(2)
    ->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vok_bench
