// The checks the fuzz targets share: a failed check prints what was expected and the
// values involved, then aborts, which libFuzzer reports as a finding.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace vok_compiler::fuzz {

[[noreturn]] inline void fail(const char* condition, const char* file, int line,
                              const std::string& detail) {
  std::fprintf(stderr, "check failed at %s:%d: %s\n%s\n", file, line, condition, detail.c_str());
  std::abort();
}

// The debug rendering of a value, for the detail of a failed check.
template <class T>
std::string rendered(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace vok_compiler::fuzz

// `detail` is evaluated only when `condition` is false.
#define FUZZ_CHECK(condition, detail)                                                    \
  do {                                                                                   \
    if (!(condition)) ::vok_compiler::fuzz::fail(#condition, __FILE__, __LINE__, (detail)); \
  } while (false)
