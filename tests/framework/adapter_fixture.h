// An adapter wired to the recording tool, for the command-line tests.
#pragma once

#include <gtest/gtest.h>

#include "core/scoped_env.h"
#include "corvantis/core/text.h"
#include "corvantis/framework/bmad_adapter.h"
#include "corvantis/framework/project_row.h"
#include "fakes/framework_recording_tool.h"

namespace corvantis::framework {

using core::Json;
using Args = std::vector<std::string>;

class RecordedAdapterTest : public ::testing::Test {
 protected:
  RecordedAdapterTest() : adapter_(BmadLocation{tool_.path(), std::nullopt}) {
    env_.unset("BMAD_SECRETS_PROVIDER");
  }

  void answer(const std::string& out, int exit_code = 0, const std::string& err = "") {
    tool_.reply_default({out, err, exit_code});
  }
  // The argument vectors of every call so far.
  std::vector<Args> argvs() const {
    std::vector<Args> all;
    for (auto& call : tool_.calls()) all.push_back(call.argv);
    return all;
  }
  // A status document whose project lives at `root`.
  static std::string status_at(const std::string& root) {
    return Json{{"project", {{"slug", "demo"}, {"name", "Demo"}, {"local_path", root}}}, {"phases", Json::array()}}.dump();
  }

  testing::ScopedEnv env_;
  testing::RecordingTool tool_;
  BmadAdapter adapter_;
};

}  // namespace corvantis::framework
