// A bound on the output a child process may leave in memory.
#include <gtest/gtest.h>

#include "corvantis/core/process.h"

namespace corvantis::core {
namespace {

TEST(ProcessOutputLimitTest, EachStreamKeepsItsFirstBytesAndTheChildRunsToTheEnd) {
  ProcessOptions options;
  options.argv = {"sh", "-c",
                  "head -c 2000000 /dev/zero | tr '\\0' o; head -c 2000000 /dev/zero | tr '\\0' e >&2; exit 7"};
  options.timeout = std::chrono::seconds(120);  // only keeps a fault from hanging the run
  options.max_output = 1000;
  ProcessResult result = run_process(options);
  EXPECT_EQ(result.exit_code, 7);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.out, std::string(1000, 'o'));
  EXPECT_EQ(result.err, std::string(1000, 'e'));

  options.max_output = 0;  // no bound
  EXPECT_EQ(run_process(options).out.size(), 2000000u);
}

}  // namespace
}  // namespace corvantis::core
