// Importing, compiling and evaluating ONNX models: the committed two-layer encoder
// fixture, and the model named by the environment variable VOK_BENCH_ONNX when it is set
// (the README's 12-layer encoder of d_model 768, exported with make_fixtures.py --scale).
// The larger model is compiled with the whole 32-bit data window, since it does not fit
// the default with packed placement, and on 1,472 tiles with each placement. evaluate
// runs on 1 and 2 threads, in f32 and with bf16 storage; its CPU time counts every
// thread. Beside each import, `onnx_parse` is a plain protobuf parse of the same file (the
// floor of any import), and two adversarial models of 50,000 nodes are imported (or
// refused).
#include <benchmark/benchmark.h>
#include <onnx/onnx_pb.h>

#include <cmath>
#include <ctime>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "vok_onnx/importer.hpp"
#include "heap_counter.hpp"
#include "vok_compiler/evaluate.hpp"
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

// Decoding every weight of an imported model (the import itself decodes none): what
// `model_values` and Python's weights cost beyond the import.
void decode_case(benchmark::State& state, const ModelCase& model) {
  const vok_compiler::Result<vok_onnx::ImportedModel> imported = vok_onnx::import_model_file(model.path);
  if (!imported) {
    state.SkipWithError(imported.error().message.c_str());
    return;
  }
  double values = 0;
  for (auto _ : state) {
    const vok_compiler::Result<vok_compiler::TensorValues> decoded = imported->weights.decode_all();
    if (!decoded) {
      state.SkipWithError(decoded.error().message.c_str());
      return;
    }
    values = 0;
    for (const auto& [id, array] : *decoded) values += static_cast<double>(array.size());
    benchmark::DoNotOptimize(decoded);
  }
  state.counters["values"] = values;
}

// One forward pass on a fixed input (a smooth ramp in [-1, 1]; ids 0 to 99 over and over)
// with the model's weights.
void evaluate_case(benchmark::State& state, const ModelCase& model) {
  const vok_compiler::Result<vok_onnx::ImportedModel> imported = vok_onnx::import_model_file(model.path);
  if (!imported) {
    state.SkipWithError(imported.error().message.c_str());
    return;
  }
  std::map<std::string, std::vector<float>> inputs;
  for (const vok_onnx::ModelTensor& input : imported->inputs) {
    std::vector<float>& values = inputs[input.name];
    values.resize(imported->graph.tensors[input.tensor.value].elements());
    // Ids (an integer input) run 0, 1, ..., 99, 0, ... as the comparator's do.
    const bool ids = imported->graph.tensors[input.tensor.value].dtype == vok_compiler::DType::I32;
    for (std::size_t i = 0; i < values.size(); ++i) {
      values[i] = ids ? static_cast<float>(i % 100) : std::sin(static_cast<float>(i) * 0.01F);
    }
  }
  const vok_compiler::Result<vok_compiler::TensorValues> values = vok_onnx::model_values(*imported, inputs);
  if (!values) {
    state.SkipWithError(values.error().message.c_str());
    return;
  }
  const vok_compiler::EvaluateOptions options{.threads = static_cast<unsigned>(state.range(0)),
                                               .precision = model.options.precision};
  // Memory: the values the caller holds, and the most evaluate holds beyond them at once
  // (live intermediates, a packed operand, the outputs).
  std::int64_t value_bytes = 0;
  for (const auto& [id, array] : *values) value_bytes += static_cast<std::int64_t>(array.size() * sizeof(float));
  vok_bench::start_heap_count();
  benchmark::DoNotOptimize(vok_compiler::evaluate(imported->graph, *values, options));
  const vok_bench::HeapUse use = vok_bench::stop_heap_count();
  state.counters["values_MB"] = static_cast<double>(value_bytes) / 1e6;
  state.counters["peak_extra_MB"] = static_cast<double>(use.peak) / 1e6;
  // The calling thread's own CPU time for one pass: with N threads, about 1/N of the
  // process's when the work is split evenly, whatever else the machine runs.
  const auto thread_seconds = [] {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
  };
  const double before = thread_seconds();
  benchmark::DoNotOptimize(vok_compiler::evaluate(imported->graph, *values, options));
  state.counters["caller_cpu_ms"] = (thread_seconds() - before) * 1e3;
  for (auto _ : state) {
    const vok_compiler::Result<std::vector<std::vector<float>>> outputs =
        vok_compiler::evaluate(imported->graph, *values, options);
    if (!outputs) {
      state.SkipWithError(outputs.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(outputs);
  }
}

// The file read once, then parsed by protobuf alone on every iteration.
void parse_case(benchmark::State& state, const ModelCase& model) {
  std::ifstream file(model.path, std::ios::binary | std::ios::ate);
  std::string bytes(static_cast<std::size_t>(std::max<std::streamoff>(file.tellg(), 0)), '\0');
  file.seekg(0);
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  for (auto _ : state) {
    onnx::ModelProto proto;
    if (!proto.ParseFromString(bytes)) {
      state.SkipWithError("not an ONNX model");
      return;
    }
    benchmark::DoNotOptimize(proto);
  }
}

void add_node(onnx::GraphProto& graph, const char* op, const std::vector<std::string>& inputs, const std::string& output) {
  onnx::NodeProto* node = graph.add_node();
  node->set_op_type(op);
  for (const std::string& input : inputs) node->add_input(input);
  node->add_output(output);
}

// Adversarial models of 50,000 nodes, unnamed as onnx.helper writes them: `pairs` is
// 25,000 Div and Erf pairs whose constants all come at the end (the pattern search sees
// every pair; the model is refused at its first Erf); `chain` is x [1, 64] through 50,000
// Adds of scalar constants (imported: 50,000 operations and weights).
std::string adversarial_model(bool pairs) {
  onnx::ModelProto model;
  model.set_ir_version(8);
  model.add_opset_import()->set_version(17);
  onnx::GraphProto& graph = *model.mutable_graph();
  onnx::ValueInfoProto* input = graph.add_input();
  input->set_name("x");
  input->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
  for (const int dim : {1, 64}) input->mutable_type()->mutable_tensor_type()->mutable_shape()->add_dim()->set_dim_value(dim);
  constexpr int kNodes = 50000;
  std::string last = "x";
  for (int i = 0; i < kNodes / 2; ++i) {
    const std::string k = std::to_string(i);
    if (pairs) {
      add_node(graph, "Div", {"x", "c" + k}, "d" + k);
      add_node(graph, "Erf", {"d" + k}, "e" + k);
    } else {
      add_node(graph, "Add", {last, "c" + k}, "a" + k);
      add_node(graph, "Add", {"a" + k, "c" + k}, "b" + k);
      last = "b" + k;
    }
  }
  for (int i = 0; i < kNodes / 2; ++i) {
    onnx::TensorProto* constant = graph.add_initializer();
    constant->set_name("c" + std::to_string(i));
    constant->set_data_type(onnx::TensorProto::FLOAT);
    constant->add_float_data(1.4142135F);
  }
  graph.add_output()->set_name(pairs ? "e0" : last);
  return model.SerializeAsString();
}

void adversarial_case(benchmark::State& state, bool pairs) {
  const std::string bytes = adversarial_model(pairs);
  std::size_t ops = 0;
  for (auto _ : state) {
    const vok_compiler::Result<vok_onnx::ImportedModel> imported = vok_onnx::import_model(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    ops = imported ? imported->graph.ops.size() : 0;
    benchmark::DoNotOptimize(imported);
  }
  state.counters["ops"] = static_cast<double>(ops);
}

void register_model(const std::string& name, const ModelCase& model) {
  benchmark::RegisterBenchmark(("onnx_parse/" + name).c_str(), parse_case, model)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("onnx_import/" + name).c_str(), import_case, model)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("onnx_compile/" + name).c_str(), compile_case, model)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("onnx_decode/" + name).c_str(), decode_case, model)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("onnx_evaluate/" + name).c_str(), evaluate_case, model)
      ->ArgName("threads")
      ->Arg(1)
      ->Arg(2)
      ->MeasureProcessCPUTime()
      ->Unit(benchmark::kMillisecond);
  // The same run with every f32 tensor stored as bf16: each stored value rounded.
  ModelCase bf16 = model;
  bf16.options.precision = vok_compiler::Precision::BF16;
  benchmark::RegisterBenchmark(("onnx_evaluate/" + name + "/bf16").c_str(), evaluate_case, bf16)
      ->ArgName("threads")
      ->Arg(1)
      ->Arg(2)
      ->MeasureProcessCPUTime()
      ->Unit(benchmark::kMillisecond);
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
  benchmark::RegisterBenchmark("onnx_import/adversarial_50k_pairs", adversarial_case, true)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("onnx_import/adversarial_50k_chain", adversarial_case, false)
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
}  // namespace vok_bench
