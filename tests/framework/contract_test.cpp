// The adapter contract: error mapping, adapter selection, the phase table and project rows.
#include <gtest/gtest.h>

#include "core/scoped_env.h"
#include "corvantis/core/text.h"
#include "corvantis/framework/adapter_registry.h"
#include "corvantis/framework/bmad_adapter.h"
#include "corvantis/framework/framework_error.h"
#include "corvantis/framework/phase_table.h"
#include "corvantis/framework/project_row.h"

namespace corvantis::framework {
namespace {

using core::Json;
using testing::ScopedEnv;

// Return codes from 400 to 599 inclusive become the HTTP status. Anything else, including 0, 1,
// 399, 600 and negative codes, becomes 500. to_http_error keeps the same status and uses the
// message as the detail.
TEST(FrameworkErrorMapping, ReturncodeWithinHttpErrorRangeIsTheStatus) {
  const std::pair<int, int> cases[] = {{404, 404}, {400, 400}, {599, 599}, {422, 422}, {1, 500},
                                       {2, 500},   {399, 500}, {600, 500}, {0, 500},   {-9, 500}};
  for (auto [returncode, status] : cases) {
    SCOPED_TRACE(returncode);
    FrameworkError error("boom", returncode);
    EXPECT_EQ(http_status_for(error), status);
    http::HttpError http = to_http_error(error);
    EXPECT_EQ(http.status(), status);
    EXPECT_EQ(http.detail(), "boom");
  }
  // The default return code is 1, which maps to 500.
  EXPECT_EQ(FrameworkError("x").returncode(), 1);
}

TEST(FrameworkErrorMapping, DetailsKeptOnlyWhenANonEmptyObject) {
  // Null, an empty object and an omitted value all give no details.
  EXPECT_FALSE(FrameworkError("x", 1, Json::object()).details());
  EXPECT_FALSE(FrameworkError("x", 1, Json(nullptr)).details());
  EXPECT_FALSE(FrameworkError("x").details());
  FrameworkError with("x", 3, Json{{"code", "auth_required"}});
  ASSERT_TRUE(with.details());
  EXPECT_EQ((*with.details())["code"], "auth_required");
}

class AdapterSelection : public ::testing::Test {
 protected:
  // Clearing the cache before and after each test keeps an adapter chosen in one test from leaking
  // into the next.
  void SetUp() override { clear_adapter_cache(); }
  void TearDown() override { clear_adapter_cache(); }
  ScopedEnv env_;
};

// The name is compared without regard to case, and an unset or empty variable also selects bmad.
// The cache is cleared on each pass so the new value is read.
TEST_F(AdapterSelection, BmadWhenUnsetEmptyOrAnyCase) {
  for (const char* value : {"<unset>", "", "bmad", "BMAD", "BmAd"}) {
    SCOPED_TRACE(value);
    if (std::string(value) == "<unset>")
      env_.unset("CORVANTIS_FRAMEWORK");
    else
      env_.set("CORVANTIS_FRAMEWORK", value);
    clear_adapter_cache();
    EXPECT_EQ(get_adapter()->name(), "bmad");
  }
}

TEST_F(AdapterSelection, UnsupportedNameFailsEveryTimeWithTheLowerCasedName) {
  // The value is not trimmed, so a surrounding space makes it unsupported. The error is a
  // runtime_error, not a FrameworkError, and it quotes the value in lower case. Each value is
  // tried twice to show the failure repeats.
  for (const char* value : {"Other", " bmad", "bmad "}) {
    SCOPED_TRACE(value);
    env_.set("CORVANTIS_FRAMEWORK", value);
    std::string expected = "Unknown CORVANTIS_FRAMEWORK='" + core::to_lower(value) +
                           "'. Supported: bmad. Add new implementations under apps/desktop/backend/app/framework/.";
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        get_adapter();
        ADD_FAILURE() << "no error";
      } catch (const FrameworkError&) {
        ADD_FAILURE() << "must not be a framework error";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), expected);
      }
    }
  }
  // Nothing was cached: a supported value works at once.
  env_.set("CORVANTIS_FRAMEWORK", "bmad");
  EXPECT_EQ(get_adapter()->name(), "bmad");
}

// get_adapter returns the same instance until the cache is cleared, and a new instance afterwards.
TEST_F(AdapterSelection, SameInstanceUntilTheCacheIsCleared) {
  env_.unset("CORVANTIS_FRAMEWORK");
  auto first = get_adapter();
  EXPECT_EQ(get_adapter(), first);
  clear_adapter_cache();
  auto second = get_adapter();
  EXPECT_NE(second, first);
  EXPECT_EQ(first->name(), "bmad");  // the old instance stays usable
}

// Ten phases in a fixed order. Eight are gated, and the last two require the "business" approver
// role. The last phase has no persona file, and the ninth, story_development, has its artifacts in
// the implementation-artifacts directory.
TEST(PhaseTable, CanonicalOrderGatesAndRoles) {
  const auto& table = bmad_phase_table();
  std::vector<std::string> ids, gated, business;
  for (const auto& p : table) {
    ids.push_back(p.id);
    if (p.gated) gated.push_back(p.id);
    if (p.required_approver_role == "business") business.push_back(p.id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"intake_brief", "prd", "ux_design", "architecture", "epics_and_stories",
                                           "estimation", "sprint_planning", "business_signoff", "story_development",
                                           "deploy_production"}));
  EXPECT_EQ(gated.size(), 8u);
  EXPECT_EQ(business, (std::vector<std::string>{"business_signoff", "deploy_production"}));
  EXPECT_FALSE(table.back().persona_rel);
  EXPECT_EQ(table[8].artifact_rel, "_bmad-output/implementation-artifacts");
  EXPECT_TRUE(is_gate_phase("prd"));
  EXPECT_FALSE(is_gate_phase("intake_brief"));
  EXPECT_FALSE(is_gate_phase("nope"));
}

// list_phases returns a copy. Changing a title or dropping an entry leaves the next call with all
// ten phases and the first title unchanged.
TEST(PhaseTable, ListPhasesIsAFreshCopy) {
  BmadAdapter adapter(BmadLocation{"bmad", std::nullopt});
  auto phases = adapter.list_phases();
  phases[0].title = "changed";
  phases.pop_back();
  auto again = adapter.list_phases();
  EXPECT_EQ(again.size(), 10u);
  EXPECT_EQ(again[0].title, "Intake brief");
}

// Builds a row with the three required keys, then merges the extra keys in, overwriting any that
// clash.
Json row(Json extra) {
  Json r{{"slug", "demo"}, {"name", "Demo"}, {"local_path", "/p/demo"}};
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

TEST(ProjectRow, DefaultsAndRenamedVersion) {
  // A missing id or status becomes "", and project_context defaults to "greenfield". bmad_version
  // is read into framework_version. Optional fields stay absent and are written as null, and
  // to_json puts "id" first.
  Project p = parse_project_row(row({{"bmad_version", "6.1"}, {"tier", 2}}));
  EXPECT_EQ(p.id, "");
  EXPECT_EQ(p.status, "");
  EXPECT_EQ(p.project_context, "greenfield");
  EXPECT_EQ(p.framework_version, "6.1");
  EXPECT_EQ(p.tier, 2);
  EXPECT_FALSE(p.client_name);
  EXPECT_FALSE(p.preset);
  EXPECT_FALSE(p.github_repo);
  EXPECT_EQ(to_json(p)["client_name"], nullptr);
  EXPECT_EQ(to_json(p).begin().key(), "id");
}

// Integers are kept and floats are cut toward zero: 2.9 gives 2 and -1.5 gives -1. Values beyond
// the range of long long are rejected: 9.3e18 is above about 9.22e18. Strings and null give no
// tier.
TEST(ProjectRow, TierIsAnIntegerTheRowCanHold) {
  struct Case {
    Json tier;
    std::optional<long long> expected;
  };
  const Case cases[] = {
      {2, 2},
      {2.9, 2},
      {-1.5, -1},
      {1e300, std::nullopt},
      {-1e300, std::nullopt},
      {9.3e18, std::nullopt},
      {"2", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tier.dump());
    EXPECT_EQ(parse_project_row(row({{"tier", c.tier}})).tier, c.expected);
  }
}

// An array is kept as it is. A string is parsed and kept only if it holds an array. Other text,
// objects, numbers, null or a missing key give no mcps.
TEST(ProjectRow, McpsListTextOrNothing) {
  struct Case {
    Json mcps;
    std::optional<Json> expected;
  };
  const Case cases[] = {
      {Json::array({"github"}), Json::array({"github"})},
      {"[\"github\"]", Json::array({"github"})},
      {"not json", std::nullopt},
      {"{\"a\": 1}", std::nullopt},
      {7, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mcps.dump());
    EXPECT_EQ(parse_project_row(row({{"mcps", c.mcps}})).mcps, c.expected);
  }
  EXPECT_FALSE(parse_project_row(row({})).mcps);
}

TEST(ProjectRow, RequiredKeysMissingIsNotAFrameworkError) {
  // Dropping any one of slug, name or local_path, or passing a non-object, throws ProjectRowError,
  // not a FrameworkError.
  for (const char* key : {"slug", "name", "local_path"}) {
    SCOPED_TRACE(key);
    Json r = row({});
    r.erase(key);
    EXPECT_THROW(parse_project_row(r), ProjectRowError);
  }
  EXPECT_THROW(parse_project_row(Json("text")), ProjectRowError);
}

TEST(ProjectRow, StatusDocumentRowUnderProjectOrAtTopLevel) {
  // The row is read from "project" or from the top level. In the third case, an empty "project"
  // object gives way to the top-level local_path. A document holding only phases, an array or a
  // string yields no row.
  EXPECT_EQ((*find_project_row(Json{{"project", row({})}, {"phases", Json::array()}}))["slug"], "demo");
  EXPECT_EQ((*find_project_row(row({{"phases", Json::array()}})))["local_path"], "/p/demo");
  EXPECT_EQ((*find_project_row(Json{{"project", Json::object()}, {"local_path", "/x"}}))["local_path"], "/x");
  EXPECT_FALSE(find_project_row(Json{{"phases", Json::array()}}));
  EXPECT_FALSE(find_project_row(Json::array()));
  EXPECT_FALSE(find_project_row(Json("raw")));
}

}  // namespace
}  // namespace corvantis::framework
