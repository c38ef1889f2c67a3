// The self-test executable: hands the fixed list of self-test cases to the test runner
// and returns its status.
#include <gtest/gtest.h>

#include "lib_test.hpp"

namespace {

// Runs a plain test function as a test.
class SelfTest : public ::testing::Test {
 public:
  explicit SelfTest(void (*function)()) : function_(function) {}
  void TestBody() override { function_(); }

 private:
  void (*function_)();
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (const vok_compiler::tests::SelfTestCase& test : vok_compiler::tests::self_test_cases()) {
    ::testing::RegisterTest("tests", test.name, nullptr, nullptr, test.file, test.line,
                            [function = test.function]() -> ::testing::Test* {
                              return new SelfTest(function);
                            });
  }
  return RUN_ALL_TESTS();
}
