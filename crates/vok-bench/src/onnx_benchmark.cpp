// Importing and compiling ONNX models: the committed two-layer encoder fixture, and the
// model named by the environment variable VOK_BENCH_ONNX when it is set (the README's
// 12-layer encoder of d_model 768, exported with make_fixtures.py --scale). The larger
// model is compiled with the whole 32-bit data window, since it does not fit the default
// with packed placement, and on 1,472 tiles with each placement.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "vok_onnx/importer.hpp"
#include "vok_compiler/lib.hpp"

namespace vok_bench {
namespace {

struct ModelCase {
  std::string path;
  vok_compiler::CompilerOptions options;
};

void import_case(benchmark::State& state, const ModelCase& model) {
  std::size_t ops = 0;
  std::size_t weights = 0;
  for (auto _ : state) {
    const vok_compiler::Result<vok_onnx::ImportedModel> imported = vok_onnx::import_model_file(model.path);
    if (!imported) {
      state.SkipWithError(imported.error().message.c_str());
      return;
    }
    ops = imported->graph.ops.size();
    weights = imported->weights.size();
    benchmark::DoNotOptimize(imported);
  }
  state.counters["ops"] = static_cast<double>(ops);
  state.counters["weights"] = static_cast<double>(weights);
}

void compile_case(benchmark::State& state, const ModelCase& model) {
  const vok_compiler::Result<vok_onnx::ImportedModel> imported = vok_onnx::import_model_file(model.path);
  if (!imported) {
    state.SkipWithError(imported.error().message.c_str());
    return;
  }
  std::size_t allocations = 0;
  for (auto _ : state) {
    const vok_compiler::Result<vok_compiler::Schedule> schedule = vok_compiler::compile(imported->graph, model.options);
    if (!schedule) {
      state.SkipWithError(schedule.error().message.c_str());
      return;
    }
    allocations = schedule->allocations.size();
    benchmark::DoNotOptimize(schedule);
  }
  state.counters["allocations"] = static_cast<double>(allocations);
}

void register_model(const std::string& name, const ModelCase& model) {
  benchmark::RegisterBenchmark(("onnx_import/" + name).c_str(), import_case, model)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("onnx_compile/" + name).c_str(), compile_case, model)->Unit(benchmark::kMillisecond);
}

// Registered before main runs, beside the cases that main registers.
const bool kRegistered = [] {
  register_model("encoder_stack2", {std::string(VOK_ONNX_FIXTURES) + "/encoder_stack2_4heads_3d.onnx", {}});
  if (const char* path = std::getenv("VOK_BENCH_ONNX"); path != nullptr && *path != '\0') {
    register_model("encoder12_768", {path, {.tile_count = 64, .data_base = 0, .data_limit = 0xffffffff}});
    // Packed against balanced on 1,472 tiles: balanced fits the default window there,
    // packed needs the whole address space.
    benchmark::RegisterBenchmark("onnx_compile/encoder12_768/packed/1472", compile_case,
                                 ModelCase{path, {.tile_count = 1472, .data_base = 0, .data_limit = 0xffffffff}})
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("onnx_compile/encoder12_768/balanced/1472", compile_case,
                                 ModelCase{path, {.tile_count = 1472, .placement = vok_compiler::Placement::Balanced}})
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
}  // namespace vok_bench
