// The fast memory planner against the straightforward one, on random inputs: random
// graphs, phase lists, layouts (prefixes, arbitrary tile lists, repeated tiles), options
// and broken inputs; long chains with their own weights declared between the operations
// or all up front, in mixed sizes and alignments; and encoder stacks of many layers as
// compile lays them out, in both declaration orders. Every case must give the same
// allocations, one by one, or the same error.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <cstdint>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vok_compiler/compile.hpp"
#include "vok_compiler/encoder.hpp"
#include "vok_compiler/memory_planner.hpp"
#include "oracle/memory_planner_oracle.hpp"

namespace vok_compiler::tests {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kTop = std::numeric_limits<std::uint32_t>::max();

// `prefix` followed by `number` in decimal.
std::string numbered(const char* prefix, std::uint64_t number) {
  std::string text = prefix;
  text += std::to_string(number);
  return text;
}

// What the planners are given.
struct PlannerInput {
  Graph graph;
  std::vector<Layout> layouts;
  std::vector<Phase> phases;
  CompilerOptions options;
};

// The same planner input with every tensor that no operation writes (inputs, weights)
// declared first, in their old order, then the others: ids, op records, outputs,
// layouts and transfers renumbered to match.
PlannerInput leaves_first(const PlannerInput& input) {
  const Graph& graph = input.graph;
  std::vector<bool> produced(graph.tensors.size(), false);
  for (const Op& op : graph.ops) produced[op.output.value] = true;
  std::vector<std::uint64_t> order;
  for (const bool written : {false, true}) {
    for (std::uint64_t t = 0; t < graph.tensors.size(); ++t) {
      if (produced[t] == written) order.push_back(t);
    }
  }
  std::vector<TensorId> renamed(graph.tensors.size());
  for (std::uint64_t i = 0; i < order.size(); ++i) renamed[order[i]] = TensorId{i};
  const auto rename = [&renamed](TensorId id) { return renamed[id.value]; };

  PlannerInput result;
  result.options = input.options;
  for (std::uint64_t i = 0; i < order.size(); ++i) {
    Tensor tensor = graph.tensors[order[i]];
    tensor.id = TensorId{i};
    result.graph.tensors.push_back(std::move(tensor));
    Layout layout = input.layouts[order[i]];
    layout.tensor = TensorId{i};
    result.layouts.push_back(std::move(layout));
  }
  for (Op op : graph.ops) {
    std::ranges::transform(op.inputs, op.inputs.begin(), rename);
    op.output = rename(op.output);
    result.graph.ops.push_back(std::move(op));
  }
  std::ranges::transform(graph.outputs, std::back_inserter(result.graph.outputs), rename);
  for (Phase phase : input.phases) {
    if (auto* exchange = std::get_if<Exchange>(&phase)) {
      for (Transfer& transfer : exchange->transfers) transfer.tensor = rename(transfer.tensor);
    }
    result.phases.push_back(std::move(phase));
  }
  return result;
}

class RandomInputs {
 public:
  explicit RandomInputs(std::uint64_t seed) : rng_(seed) {}

  // A graph built record by record, without the builder's shape rules: the planner
  // reads only ids, shapes, inputs and outputs.
  PlannerInput graph_case() {
    PlannerInput input;
    const std::uint64_t tensor_count = 1 + below(14);
    const std::uint64_t op_count = below(tensor_count + 3);
    const std::uint64_t tile_count = 1 + below(chance(5) ? 96 : 24);
    for (std::uint64_t t = 0; t < tensor_count; ++t) {
      input.graph.tensors.push_back(Tensor{TensorId{t}, numbered("t", t), DType::F32,
                                           shape(), static_cast<TensorKind>(below(4)), {}});
      input.layouts.push_back(layout(TensorId{t}, tile_count));
    }
    if (below(1000) < 3) input.layouts[below(tensor_count)].tiles.push_back(65535);  // the highest tile
    for (std::uint64_t o = 0; o < op_count; ++o) {
      Op op{OpId{o}, numbered("op", o), MatMul{}, {}, TensorId{below(tensor_count)}};
      for (std::uint64_t i = below(4); i > 0; --i) op.inputs.push_back(TensorId{below(tensor_count)});
      input.graph.ops.push_back(std::move(op));
    }
    input.phases = chance(50) ? ordered_phases(input.graph) : scrambled_phases(input.graph);
    for (std::uint64_t t = 0; t < tensor_count; ++t) {
      if (chance(20)) input.graph.outputs.push_back(TensorId{t});
    }
    input.options = options();
    if (chance(3)) break_input(input);
    return input;
  }

  // A long chain, each op reading the one before and one a few to a few dozen back,
  // with weights declared at random points and read far later, on a few tiles: long
  // histories, in which the planner forgets blocks that ended and searches blocks live
  // at a lifetime's start apart from those that began before it.
  PlannerInput chain_case() {
    PlannerInput input;
    const std::uint64_t op_count = 300 + below(400);
    const std::uint64_t tile_count = 1 + below(4);
    std::vector<TensorId> weights;
    const auto add_tensor = [&](TensorKind kind) {
      const TensorId id{input.graph.tensors.size()};
      input.graph.tensors.push_back(Tensor{id, numbered("t", id.value), DType::F32, {1 + below(600)}, kind, {}});
      input.layouts.push_back(layout(id, tile_count));
      return id;
    };
    TensorId previous = add_tensor(TensorKind::Input);
    const std::uint64_t first = input.graph.tensors.size();
    for (std::uint64_t o = 0; o < op_count; ++o) {
      if (chance(3)) weights.push_back(add_tensor(TensorKind::Weight));
      const TensorId output = add_tensor(TensorKind::Intermediate);
      Op op{OpId{o}, numbered("op", o), Add{}, {previous}, output};
      const std::uint64_t back = 3 + below(30);
      if (output.value >= first + back) op.inputs.push_back(TensorId{output.value - back});
      if (!weights.empty() && chance(10)) op.inputs.push_back(weights[below(weights.size())]);
      input.graph.ops.push_back(std::move(op));
      input.phases.emplace_back(Compute{OpId{o}, {}});
      previous = output;
    }
    input.graph.outputs.push_back(previous);
    input.options = chance(50) ? CompilerOptions{1, 0, kTop} : options();
    return input;
  }

  // An encoder stack with the layouts and phases compile gives it, under random options.
  PlannerInput encoder_case() { return encoder_stack_case(1 + below(3)); }

  // A deeper encoder stack, half the time with its inputs and weights declared up front.
  PlannerInput deep_encoder_case() {
    PlannerInput input = encoder_stack_case(8 + below(33));
    return chance(50) ? leaves_first(input) : input;
  }

  // Chains of additions whose weights are now and then read again later.
  PlannerInput weight_chain_case() { return chain_with_weights(5); }

  // The same with most operations also reading an older weight, so that hundreds of
  // weights stay live at once and leave gaps of every size as they end.
  PlannerInput shared_weights_case() { return chain_with_weights(60); }

 private:
  // A chain of additions on one to three tiles, each operation with a weight of its own
  // (sometimes two), declared just before its operation or, half the time, all up front,
  // and with `reread` percent chance reading an older weight too; results now and then
  // read again a few dozen operations on or marked as outputs; sizes from 4 bytes to
  // 4 KiB, alignments mixed. Weights declared between the operations live from phase 0
  // and so must avoid every block placed before them that they outlive the start of.
  PlannerInput chain_with_weights(std::uint64_t reread) {
    PlannerInput input;
    const std::uint64_t op_count = 120 + below(280);
    const std::uint64_t tile_count = 1 + below(3);
    const bool mixed = chance(50);
    const auto add_tensor = [&](TensorKind kind) {
      const TensorId id{input.graph.tensors.size()};
      input.graph.tensors.push_back(Tensor{id, numbered("t", id.value), DType::F32, {1 + below(1024)}, kind, {}});
      Layout tensor_layout = layout(id, tile_count);
      if (!mixed) tensor_layout.alignment = 16;
      input.layouts.push_back(std::move(tensor_layout));
      return id;
    };
    TensorId previous = add_tensor(TensorKind::Input);
    std::vector<TensorId> results;
    std::vector<TensorId> weights;
    for (std::uint64_t o = 0; o < op_count; ++o) {
      Op op{OpId{o}, numbered("op", o), Add{}, {previous}, {}};
      for (std::uint64_t w = chance(15) ? 2 : 1; w > 0; --w) {
        weights.push_back(add_tensor(TensorKind::Weight));
        op.inputs.push_back(weights.back());
      }
      if (chance(reread)) op.inputs.push_back(weights[below(weights.size())]);
      if (results.size() > 3 && chance(20)) op.inputs.push_back(results[results.size() - 1 - below(std::min<std::uint64_t>(results.size(), 40))]);
      op.output = add_tensor(TensorKind::Intermediate);
      if (chance(2)) input.graph.outputs.push_back(op.output);
      results.push_back(op.output);
      previous = op.output;
      input.graph.ops.push_back(std::move(op));
      input.phases.emplace_back(Compute{OpId{o}, {}});
    }
    input.graph.outputs.push_back(previous);
    const std::uint64_t style = below(100);
    if (style < 60) {
      input.options = CompilerOptions{1, 0, kTop};
    } else if (style < 80) {
      // Enough for some cases only.
      input.options = CompilerOptions{1, 64, static_cast<std::uint32_t>(64 + 20000 + below(400000))};
    } else {
      input.options = options();
    }
    return chance(50) ? leaves_first(input) : input;
  }

  PlannerInput encoder_stack_case(std::uint64_t layers) {
    EncoderConfig config;
    config.heads = 1 + below(4);
    config.hidden = config.heads * (1 + below(8));
    config.sequence = 1 + below(24);
    config.feed_forward = 1 + below(96);
    CompilerOptions layout_options{static_cast<std::uint16_t>(1 + below(64)), 0, kTop};
    Result<Graph> graph = encoder_stack_graph(config, layers);
    Result<Schedule> schedule = graph ? compile(*graph, layout_options)
                                      : Result<Schedule>(std::unexpected(graph.error()));
    EXPECT_TRUE(schedule.has_value()) << "encoder stack must compile with the full window";
    if (!schedule) return {};
    return PlannerInput{std::move(*graph), std::move(schedule->layouts), std::move(schedule->phases),
                        options()};
  }

  std::uint64_t below(std::uint64_t bound) {
    return std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(rng_);
  }
  bool chance(std::uint64_t percent) { return below(100) < percent; }

  Shape shape() {
    if (chance(1)) return {std::uint64_t{1} << 31, 4};  // a share too large for 32 bits
    if (chance(1)) return {kMax, 3};                    // a byte count beyond 64 bits
    if (chance(2)) return {4, 0};                       // no bytes at all
    if (chance(50)) return {1 + below(3000)};
    return {1 + below(40), 1 + below(80)};
  }

  Layout layout(TensorId tensor, std::uint64_t tile_count) {
    static constexpr std::array<std::uint32_t, 9> kAlignments = {1, 2, 3, 4, 8, 32, 48, 100, 4096};
    Layout result{tensor, {}, Sharding::Rows, chance(80) ? 16 : kAlignments[below(kAlignments.size())]};
    const std::uint64_t count = 1 + below(tile_count);
    const std::uint64_t style = below(100);
    if (style < 50) {
      // As compile lays tensors out: tiles 0 to count - 1.
      for (std::uint64_t tile = 0; tile < count; ++tile) result.tiles.push_back(static_cast<std::uint16_t>(tile));
    } else if (style < 85) {
      // Distinct tiles in any order.
      std::vector<std::uint16_t> all(tile_count);
      std::iota(all.begin(), all.end(), std::uint16_t{0});
      std::shuffle(all.begin(), all.end(), rng_);
      result.tiles.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count));
    } else {
      // Any tiles, some listed more than once.
      for (std::uint64_t i = 0; i < count; ++i) result.tiles.push_back(static_cast<std::uint16_t>(below(tile_count)));
    }
    return result;
  }

  // Phases as compile orders them: per op, maybe an exchange of its inputs, then the op.
  std::vector<Phase> ordered_phases(const Graph& graph) {
    std::vector<Phase> phases;
    for (const Op& op : graph.ops) {
      if (!op.inputs.empty() && chance(30)) {
        Exchange exchange;
        for (const TensorId input : op.inputs) exchange.transfers.push_back(Transfer{0, 1, input, 4});
        phases.emplace_back(std::move(exchange));
      }
      phases.emplace_back(Compute{op.id, {}});
    }
    return phases;
  }

  // Ops in any order, any number of times, between exchanges of any tensors.
  std::vector<Phase> scrambled_phases(const Graph& graph) {
    std::vector<Phase> phases;
    for (std::uint64_t i = below(26); i > 0; --i) {
      if (!graph.ops.empty() && chance(75)) {
        phases.emplace_back(Compute{OpId{below(graph.ops.size())}, {}});
      } else {
        Exchange exchange;
        for (std::uint64_t n = 1 + below(3); n > 0; --n) {
          exchange.transfers.push_back(Transfer{0, 1, TensorId{below(graph.tensors.size())}, 4});
        }
        phases.emplace_back(std::move(exchange));
      }
    }
    return phases;
  }

  CompilerOptions options() {
    const std::uint64_t style = below(100);
    CompilerOptions result;
    result.tile_count = 1;
    if (style < 60) {
      // A small window, so that some tiles run out of it.
      result.data_base = static_cast<std::uint32_t>(below(300));
      result.data_limit = result.data_base + static_cast<std::uint32_t>(1 + below(40000));
    } else if (style < 75) {
      // The top of the address space, where starts and ends pass 32 bits.
      result.data_base = kTop - static_cast<std::uint32_t>(below(30000));
      result.data_limit = chance(50) ? kTop : result.data_base + static_cast<std::uint32_t>(below(kTop - result.data_base + 1));
    } else if (style < 95) {
      result.data_base = 0;
      result.data_limit = kTop;
    } else {
      // A window the planner is not asked to question.
      result.data_limit = static_cast<std::uint32_t>(below(5000));
      result.data_base = result.data_limit + static_cast<std::uint32_t>(below(100));
    }
    return result;
  }

  void break_input(PlannerInput& input) {
    switch (below(6)) {
      case 0: input.layouts.pop_back(); break;
      case 1: input.layouts[below(input.layouts.size())].tiles.clear(); break;
      case 2: input.layouts[below(input.layouts.size())].alignment = 0; break;
      case 3: input.phases.emplace_back(Compute{OpId{input.graph.ops.size()}, {}}); break;
      case 4:
        input.phases.emplace_back(Exchange{{Transfer{0, 1, TensorId{input.graph.tensors.size()}, 4}}});
        break;
      default: input.graph.outputs.push_back(TensorId{input.graph.tensors.size() + below(3)}); break;
    }
  }

  std::mt19937_64 rng_;
};

// How a case ended, to show that the random inputs reach every outcome.
std::string outcome(const Result<std::vector<Allocation>>& plan) {
  if (plan) return "placed";
  const std::string& message = plan.error().message;
  if (message.starts_with("tile share too large")) return "share too large";
  if (message.find("exceeds data limit") != std::string::npos) return "data limit";
  return message;
}

// Both planners on one input: equal allocation by allocation, or the same error.
// Returns the outcome, or nothing after a reported difference.
std::optional<std::string> compare_planners(const PlannerInput& input) {
  const Result<std::vector<Allocation>> fast =
      plan_memory(input.graph, input.layouts, input.phases, input.options);
  const Result<std::vector<Allocation>> oracle =
      plan_memory_oracle(input.graph, input.layouts, input.phases, input.options);
  if (fast.has_value() != oracle.has_value() || (!fast && fast.error() != oracle.error())) {
    ADD_FAILURE() << "fast " << ::testing::PrintToString(fast) << ", oracle "
                  << ::testing::PrintToString(oracle);
    return std::nullopt;
  }
  if (fast) {
    if (fast->size() != oracle->size()) {
      ADD_FAILURE() << "fast placed " << fast->size() << " blocks, oracle " << oracle->size();
      return std::nullopt;
    }
    for (std::size_t i = 0; i < fast->size(); ++i) {
      if ((*fast)[i] != (*oracle)[i]) {
        ADD_FAILURE() << "allocation " << i << ": fast " << (*fast)[i] << ", oracle " << (*oracle)[i];
        return std::nullopt;
      }
    }
  }
  return outcome(oracle);
}

// Both planners on the inputs `make` gives for seeds 1 to `count`; how many cases ended
// in each way. Stops at the first difference: one is enough to debug from its seed.
std::map<std::string, std::uint64_t> compare_on_seeds(std::uint64_t count, const char* label,
                                                      PlannerInput (RandomInputs::*make)()) {
  std::map<std::string, std::uint64_t> outcomes;
  for (std::uint64_t seed = 1; seed <= count; ++seed) {
    SCOPED_TRACE(numbered(label, seed));
    RandomInputs inputs(seed);
    PlannerInput input = (inputs.*make)();
    const std::optional<std::string> result = compare_planners(input);
    if (!result) break;
    ++outcomes[*result];
    // Every fourth input again with a block for every piece its exchanges deliver (not
    // all of them, to keep the test quick under the sanitizers).
    const bool exchanges = std::ranges::any_of(input.phases, [](const Phase& phase) {
      return std::holds_alternative<Exchange>(phase);
    });
    if (!exchanges || seed % 4 != 1) continue;
    SCOPED_TRACE("received pieces planned");
    input.options.received_pieces = ReceivedPieces::Planned;
    const std::optional<std::string> received = compare_planners(input);
    if (!received) break;
    ++outcomes["received: " + *received];
  }
  return outcomes;
}

TEST(MemoryPlannerDifferential, RandomGraphsLayoutsAndOptions) {
  constexpr std::uint64_t kCases = 10000;
  std::map<std::string, std::uint64_t> outcomes =
      compare_on_seeds(kCases, "seed ", &RandomInputs::graph_case);
  // The generator must keep reaching every way a plan can end, or it tests less than it
  // seems to.
  for (const char* expected : {"placed", "data limit", "address overflow", "share too large",
                               "invalid planner input"}) {
    EXPECT_GT(outcomes[expected], 0U) << expected;
  }
  EXPECT_GT(outcomes["placed"], kCases / 4);
  EXPECT_GT(outcomes["received: placed"], 0U);
  EXPECT_GT(outcomes["received: data limit"], 0U);
}

TEST(MemoryPlannerDifferential, LongChainsWithLateWeights) {
  constexpr std::uint64_t kCases = 20;
  std::map<std::string, std::uint64_t> outcomes =
      compare_on_seeds(kCases, "chain seed ", &RandomInputs::chain_case);
  EXPECT_GT(outcomes["placed"], kCases / 4);
}

TEST(MemoryPlannerDifferential, ChainsWithTheirOwnWeightsInBothOrders) {
  constexpr std::uint64_t kCases = 40;
  std::map<std::string, std::uint64_t> outcomes =
      compare_on_seeds(kCases, "weight chain seed ", &RandomInputs::weight_chain_case);
  EXPECT_GT(outcomes["placed"], kCases / 3);
  EXPECT_GT(outcomes["data limit"], 0U);
}

TEST(MemoryPlannerDifferential, ManyWeightsLiveAtOnce) {
  constexpr std::uint64_t kCases = 30;
  std::map<std::string, std::uint64_t> outcomes =
      compare_on_seeds(kCases, "shared weights seed ", &RandomInputs::shared_weights_case);
  EXPECT_GT(outcomes["placed"], kCases / 3);
}

TEST(MemoryPlannerDifferential, DeepEncoderStacksInBothOrders) {
  std::map<std::string, std::uint64_t> outcomes =
      compare_on_seeds(40, "deep encoder seed ", &RandomInputs::deep_encoder_case);
  EXPECT_GT(outcomes["placed"], 0U);
  EXPECT_GT(outcomes["data limit"], 0U);
}

TEST(MemoryPlannerDifferential, EncoderStacksAsCompiled) {
  std::map<std::string, std::uint64_t> outcomes =
      compare_on_seeds(300, "encoder seed ", &RandomInputs::encoder_case);
  EXPECT_GT(outcomes["placed"], 0U);
  EXPECT_GT(outcomes["received: placed"], 0U);
  EXPECT_GT(outcomes["data limit"], 0U);
}

}  // namespace
}  // namespace vok_compiler::tests
