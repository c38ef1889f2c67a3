// Compiles the default encoder through the installed library and prints a one-line
// summary; exits non-zero when compilation fails.
#include <lib.hpp>

#include <iostream>

int main() {
  const vok_compiler::Result<vok_compiler::Graph> graph =
      vok_compiler::encoder_graph(vok_compiler::EncoderConfig{});
  if (!graph) {
    std::cerr << graph.error() << '\n';
    return 1;
  }
  const vok_compiler::Result<vok_compiler::Schedule> schedule =
      vok_compiler::compile(*graph, vok_compiler::CompilerOptions{});
  if (!schedule) {
    std::cerr << schedule.error() << '\n';
    return 1;
  }
  std::cout << "phases " << schedule->phases.size() << " allocations "
            << schedule->allocations.size() << '\n';
  return 0;
}
