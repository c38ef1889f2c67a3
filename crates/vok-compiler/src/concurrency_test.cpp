// Independent calls may run at the same time: several threads compiling one shared graph,
// or running the reference forward pass on shared arrays, get exactly what one thread
// gets alone. Under ThreadSanitizer these tests also show that no call writes state that
// another call reads.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "vok_compiler/lib.hpp"

namespace vok_compiler::tests {
namespace {

constexpr int kThreads = 4;
constexpr int kRoundsPerThread = 3;

// Runs `work(thread, round)` on kThreads threads at once, kRoundsPerThread times each.
template <class Work>
void on_threads(Work work) {
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&work, thread] {
      for (int round = 0; round < kRoundsPerThread; ++round) work(thread, round);
    });
  }
  for (std::thread& thread : threads) thread.join();
}

TEST(Concurrency, OneGraphCompiledOnSeveralThreadsGivesEqualSchedules) {
  // A two-block encoder has exchanges, reuse and several hundred blocks; the default
  // one-block encoder on 16 tiles makes every exchange wider.
  struct Case {
    const char* name;
    std::uint64_t layers;
    CompilerOptions options;
  };
  const std::vector<Case> cases = {
      {"two blocks, default options", 2, CompilerOptions{}},
      {"one block, 16 tiles", 1, CompilerOptions{.tile_count = 16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Graph> graph = encoder_stack_graph(EncoderConfig{}, c.layers);
    ASSERT_TRUE(graph) << graph.error();
    const Result<Schedule> alone = compile(*graph, c.options);
    ASSERT_TRUE(alone) << alone.error();

    std::vector<std::vector<Result<Schedule>>> results(kThreads);
    for (auto& slot : results) slot.resize(kRoundsPerThread);
    on_threads([&](int thread, int round) { results[thread][round] = compile(*graph, c.options); });

    for (const auto& rounds : results) {
      for (const Result<Schedule>& schedule : rounds) {
        ASSERT_TRUE(schedule) << schedule.error();
        ASSERT_EQ(*schedule, *alone);
      }
    }
  }
}

TEST(Concurrency, FailingCompilesOnSeveralThreadsGiveTheSameError) {
  // Errors are built per call too: the planner's message names the tensor it stopped at.
  const Result<Graph> graph = encoder_graph(EncoderConfig{});
  ASSERT_TRUE(graph) << graph.error();
  const CompilerOptions tight{.tile_count = 64, .data_base = 0x52000, .data_limit = 0x53000};
  const Result<Schedule> alone = compile(*graph, tight);
  ASSERT_FALSE(alone);

  std::vector<std::vector<Result<Schedule>>> results(kThreads);
  for (auto& slot : results) slot.resize(kRoundsPerThread);
  on_threads([&](int thread, int round) { results[thread][round] = compile(*graph, tight); });
  for (const auto& rounds : results) {
    for (const Result<Schedule>& schedule : rounds) {
      ASSERT_FALSE(schedule);
      EXPECT_EQ(schedule.error(), alone.error());
    }
  }
}

TEST(Concurrency, ReferenceForwardPassOnSeveralThreadsIsBitIdentical) {
  const EncoderConfig config{.sequence = 8, .hidden = 16, .heads = 4, .feed_forward = 32};
  const EncoderWeights weights = EncoderWeights::deterministic(config);
  std::vector<float> input(config.sequence * config.hidden);
  for (std::size_t i = 0; i < input.size(); ++i) {
    input[i] = static_cast<float>(static_cast<int>((7 * i) % 13) - 6) / 8.0F;
  }
  const Result<std::vector<float>> alone = encoder_reference(config, input, weights);
  ASSERT_TRUE(alone) << alone.error();

  std::vector<std::vector<Result<std::vector<float>>>> results(kThreads);
  for (auto& slot : results) slot.resize(kRoundsPerThread);
  on_threads([&](int thread, int round) {
    results[thread][round] = encoder_reference(config, input, weights);
  });
  for (const auto& rounds : results) {
    for (const Result<std::vector<float>>& result : rounds) {
      ASSERT_TRUE(result) << result.error();
      ASSERT_EQ(result->size(), alone->size());
      EXPECT_EQ(std::memcmp(result->data(), alone->data(), alone->size() * sizeof(float)), 0);
    }
  }
}

}  // namespace
}  // namespace vok_compiler::tests
