// The progress line on its own: what it writes when shown, and that it writes nothing
// when not (standard error is no terminal).
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "progress.hpp"

namespace vokc::tests {

namespace {

TEST(ProgressLine, RewritesOneLineInPlaceAndClearsItAtTheEnd) {
  std::ostringstream out;
  {
    ProgressLine line(out, true);
    EXPECT_TRUE(line.shown());
    line.show("import: 3 of 10 nodes");
    line.tick("compile: compiling", 2);
    EXPECT_EQ(out.str(), "\rimport: 3 of 10 nodes\033[K\rcompile: compiling (2 s)\033[K");
    line.stop();
    EXPECT_EQ(out.str(), "\rimport: 3 of 10 nodes\033[K\rcompile: compiling (2 s)\033[K\r\033[K");
  }
  // Cleared once: stop() then the end add nothing more.
  EXPECT_EQ(out.str(), "\rimport: 3 of 10 nodes\033[K\rcompile: compiling (2 s)\033[K\r\033[K");

  // A line that showed nothing clears nothing, and a clock stopped before its first
  // second shows nothing.
  std::ostringstream quiet;
  {
    ProgressLine line(quiet, true);
    line.clock("run: evaluating", std::chrono::hours(1));
    line.stop();
  }
  EXPECT_EQ(quiet.str(), "");
}

TEST(ProgressLine, WritesNothingWhenNotShown) {
  std::ostringstream out;
  {
    ProgressLine line(out, false);
    EXPECT_FALSE(line.shown());
    line.show("import: 1 of 2 nodes");
    line.tick("compile: compiling", 5);
    line.clock("run: evaluating", std::chrono::milliseconds(0));
  }
  EXPECT_EQ(out.str(), "");
}

}  // namespace

}  // namespace vokc::tests
