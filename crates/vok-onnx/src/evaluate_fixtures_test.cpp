// The evaluated outputs of every committed ONNX fixture, pinned bit for bit: a hash of
// each output's float bits, recorded with the plain triple-loop kernels before the
// evaluator had faster ones, so that those kernels, every thread count and freeing values
// early must reproduce them exactly. The fixtures with the erf form of GELU were recorded
// again when it became the exact gelu_erf, and the activation fixtures when they were
// added, both on 1, 2 and 3 threads alike. The encoder fixtures were recorded again when
// attention became whole tensors (the output projection one product over all heads, not
// a sum of per-head products; the scores divided by the scale, not multiplied by its
// rounded reciprocal), on 1, 2 and 3 threads alike.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "vok_compiler/evaluate.hpp"
#include "fixture_files.hpp"
#include "vok_onnx/importer.hpp"

namespace vok_compiler::tests {
namespace {

using vok_onnx::tests::fixture_path;
using vok_onnx::tests::read_arrays;

// FNV-1a over the bit patterns of every output element, outputs in order.
std::uint64_t hash_outputs(const std::vector<std::vector<float>>& outputs) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const std::vector<float>& output : outputs) {
    for (const float value : output) {
      const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
      for (int shift = 0; shift < 32; shift += 8) {
        hash ^= (bits >> shift) & 0xffU;
        hash *= 0x100000001b3ULL;
      }
    }
  }
  return hash;
}

std::string hex(std::uint64_t value) {
  char text[19];
  std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(value));
  return text;
}

struct FixtureHash {
  const char* name;
  std::uint64_t hash;
};

const FixtureHash kFixtures[] = {
    {"mlp_gelu_tanh", 0x4f0935efd1bba05aULL},
    {"mlp_gelu_erf", 0xe6d3e60aec13a9b5ULL},
    {"encoder_post_1head_2d", 0xf7a657f39ae74031ULL},
    {"encoder_post_2heads_3d_opset14", 0x4e73ae3e031c93a6ULL},
    {"encoder_post_4heads_3d", 0xb086194301254d3bULL},
    {"encoder_pre_1head_3d", 0x123e885e3266516fULL},
    {"encoder_pre_2heads_3d_tanh", 0xc22bc5858b71c8fdULL},
    {"encoder_pre_4heads_2d", 0x2c0c3fd6022e9f20ULL},
    {"encoder_stack2_4heads_3d", 0x177bb8a2d274614dULL},
    {"mlp_relu", 0x1a05427086ff8a63ULL},
    {"mlp_sigmoid", 0x603e22eac60ad623ULL},
    {"mlp_silu", 0x69865c51dbae25a8ULL},
    {"mlp_tanh", 0x4d848907dae783a4ULL},
    {"mlp_leaky_relu", 0xb61f86d8fac95e12ULL},
    {"encoder_relu_4heads_3d", 0x74f41f3b87ea70a1ULL},
};

TEST(EvaluateFixtures, OutputsBitForBit) {
  for (const FixtureHash& fixture : kFixtures) {
    SCOPED_TRACE(fixture.name);
    const Result<vok_onnx::ImportedModel> model = vok_onnx::import_model_file(fixture_path(std::string(fixture.name) + ".onnx"));
    ASSERT_TRUE(model) << model.error();
    const Result<TensorValues> values =
        vok_onnx::model_values(*model, read_arrays(fixture_path(std::string(fixture.name) + ".input.json")));
    ASSERT_TRUE(values) << values.error();
    for (const unsigned threads : {1U, 2U, 3U}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      const Result<std::vector<std::vector<float>>> outputs =
          evaluate(model->graph, *values, EvaluateOptions{.threads = threads});
      ASSERT_TRUE(outputs) << outputs.error();
      EXPECT_EQ(hex(hash_outputs(*outputs)), hex(fixture.hash));
    }
  }
}

}  // namespace
}  // namespace vok_compiler::tests
