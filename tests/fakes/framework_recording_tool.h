// A recording stand-in for the bmad command-line tool, for adapter tests: a small bash script that logs
// each call's argument vector, standard input and environment, then answers with canned standard
// output, standard error and exit code.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "fakes/test_support.h"

namespace corvantis::testing {

class RecordingTool {
 public:
  struct Reply {
    std::string out;
    std::string err;
    int exit_code = 0;
    int sleep_seconds = 0;  // after answering, before exiting
  };
  struct Call {
    std::vector<std::string> argv;  // without the program name
    std::string stdin_text;
    std::map<std::string, std::string> env;
  };

  RecordingTool();
  RecordingTool(const RecordingTool&) = delete;
  RecordingTool& operator=(const RecordingTool&) = delete;

  // The script's absolute path.
  std::string path() const { return (dir_.path() / "bmad").string(); }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // The answer of call number `call` (from 1); calls without their own answer get the default one.
  void reply(int call, const Reply& reply);
  void reply_default(const Reply& reply);
  // Every call so far, in order.
  std::vector<Call> calls() const;
  // Forgets the calls and the numbered answers.
  void reset();

 private:
  void write_reply(const std::string& stem, const Reply& reply);
  TempDir dir_;
};

}  // namespace corvantis::testing
