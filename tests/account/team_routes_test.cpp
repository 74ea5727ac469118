// The team and approval routes forwarded to the fake account service with the session's access token:
// what needs a session, what the service's answers become, roles deciding approvals, and identifiers
// that stay one path segment.
#include "account_routes_fixture.h"

namespace corvantis::account::test {
namespace {

using core::Json;

// Every test starts with u-cy owning a team made by create_team; team_ keeps that team's id for
// seeding members and invitations, and the tests that act as an admin sign in as u-cy.
class TeamRoutesTest : public AccountRoutesFixture {
 protected:
  TeamRoutesTest() {
    fake_.add_user({"u-cy", "cy@example.com", "Cy Admin", {"developer"}});
    team_ = fake_.create_team("u-cy");
  }
  std::string team_;
};

TEST_F(TeamRoutesTest, EveryTeamAndApprovalRouteNeedsASession) {
  // Identifiers such as u-bo, inv_1 and apr_1 need not exist, because the session check must come
  // before any lookup.
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"POST", "/api/auth/claim-team"},          {"GET", "/api/auth/team/members"},
      {"PUT", "/api/auth/team/u-bo/roles"},      {"GET", "/api/auth/team/invites"},
      {"DELETE", "/api/auth/team/members/u-bo"}, {"DELETE", "/api/auth/team/invites/inv_1"},
      {"POST", "/api/auth/approvals"},           {"GET", "/api/auth/approvals/pending"},
      {"GET", "/api/auth/approvals/apr_1"},      {"POST", "/api/auth/approvals/apr_1/approve"},
      {"POST", "/api/auth/approvals/apr_1/reject"}, {"PATCH", "/api/auth/approvals/apr_1/dismiss"},
  };
  // The method and path are streamed into the failure message so that a failing row in the loop
  // can be told apart.
  for (const auto& [method, path] : routes) EXPECT_EQ(detail(403, method, path), "not signed in") << method << " " << path;
  // Invite and join get well-formed bodies, so the refusal can only come from the missing session
  // and not from validation.
  EXPECT_EQ(detail(403, "POST", "/api/auth/team/invite", Json{{"email", "x@example.com"}}), "not signed in");
  EXPECT_EQ(detail(403, "POST", "/api/auth/team/join", Json{{"token", "inv_1"}}), "not signed in");
  // Zero requests on the fake shows that each refusal happened locally, before any call to the
  // account service.
  EXPECT_EQ(fake_.counters().requests, 0);
}

TEST_F(TeamRoutesTest, ClaimingATeamShowsTheAdminRoleAtOnce) {
  sign_in("u-ada");
  // u-ada starts with no team, so the first claim creates one and reports already_had_team as
  // false.
  Json claimed = expect(200, "POST", "/api/auth/claim-team");
  EXPECT_EQ(claimed["already_had_team"], false);
  const auto roles = session_->status().user->roles;
  // The admin role is read from the local session status, not from the service, so this fails
  // unless the route refreshes the session after claiming.
  EXPECT_NE(std::find(roles.begin(), roles.end(), "admin"), roles.end()) << "the session was not refreshed";
  // A second claim by the same user still answers 200 and only sets already_had_team to true.
  EXPECT_EQ(expect(200, "POST", "/api/auth/claim-team")["already_had_team"], true);

  // fail_next scripts one failure on the service's claim-team route; the HTML body stays out of
  // the answer, which carries only the service's status.
  fake_.fail_next("POST /v1/auth/claim-team", 500, "<html>oops</html>");
  EXPECT_EQ(detail(500, "POST", "/api/auth/claim-team"), "claim-team failed: 500");
  // With CORVANTIS_OFFLINE set to 1, the same route answers 502 with the detail offline.
  env_.set("CORVANTIS_OFFLINE", "1");
  EXPECT_EQ(detail(502, "POST", "/api/auth/claim-team"), "offline");
}

TEST_F(TeamRoutesTest, AnAdminManagesMembersAndInvitations) {
  sign_in("u-cy");
  // Only an email is sent, so the developer role in the answer is the default given to an
  // invitation without a role.
  Json invite = expect(200, "POST", "/api/auth/team/invite", Json{{"email", "bo@example.com"}});
  EXPECT_EQ(invite["role"], "developer");
  const std::string token = invite["token"];
  EXPECT_EQ(expect(200, "GET", "/api/auth/team/invites")["invites"].size(), 1u);
  // A string that is not an address gets 400 with a generic detail, while a body with no email at
  // all gets 422.
  EXPECT_EQ(detail(400, "POST", "/api/auth/team/invite", Json{{"email", "not-an-address"}}), "bad request");
  expect(422, "POST", "/api/auth/team/invite", Json{{"role", "developer"}});

  fake_.add_to_team(team_, "u-ada", {"developer"});
  // The PUT replaces the role list rather than adding to it, so developer is gone afterwards; the
  // self-approval flag is stored alongside.
  expect(200, "PUT", "/api/auth/team/u-ada/roles", Json{{"roles", {"architect"}}, {"self_approve_allowed", true}});
  EXPECT_EQ(fake_.user("u-ada")->roles, std::vector<std::string>{"architect"});
  EXPECT_TRUE(fake_.user("u-ada")->self_approve_allowed);
  // u-cy and u-ada make two members.
  EXPECT_EQ(expect(200, "GET", "/api/auth/team/members")["members"].size(), 2u);
  expect(200, "DELETE", "/api/auth/team/members/u-ada");
  // Removal keeps the user in the fake but clears team_id to an empty string.
  EXPECT_EQ(fake_.user("u-ada")->team_id, "");
  EXPECT_EQ(detail(404, "DELETE", "/api/auth/team/members/u-nobody"), "not found");

  // front() is the invitation sent above, the only one so far, because seed_invite below adds the
  // second.
  expect(200, "DELETE", "/api/auth/team/invites/" + token);
  EXPECT_TRUE(fake_.invites().front().revoked);
  // A failing revocation names the route without the invitation's token.
  const std::string other = fake_.seed_invite(team_, "dee@example.com", "developer");
  // The scripted failure matches the service path built from the same token, so it only fires if
  // the route forwards the identifier as given.
  fake_.fail_next("DELETE /v1/team/invites/" + other, 502, "<html>bad gateway</html>");
  const Json failed = detail(502, "DELETE", "/api/auth/team/invites/" + other);
  // The token must not appear anywhere in the error detail.
  EXPECT_EQ(failed.get<std::string>().find(other), std::string::npos) << failed;
}

TEST_F(TeamRoutesTest, AMemberWithoutAdminIsRefusedAndJoiningReportsTheServicesVerdict) {
  sign_in("u-ada");
  // u-ada is signed in but is not an admin, so the admin-only invite route answers forbidden
  // rather than not signed in.
  EXPECT_EQ(detail(403, "POST", "/api/auth/team/invite", Json{{"email", "x@example.com"}}), "forbidden");
  const std::string expired = fake_.seed_invite(team_, "ada@example.com", "developer", std::chrono::seconds(-60));
  // An invitation that expired 60 seconds ago is treated like an unknown one: 404 with the
  // service's combined wording.
  EXPECT_EQ(detail(404, "POST", "/api/auth/team/join", Json{{"token", expired}}), "invite not found or expired");
  const std::string live = fake_.seed_invite(team_, "ada@example.com", "developer");
  // Joining answers with the team id, which must be the fixture's team.
  EXPECT_EQ(expect(200, "POST", "/api/auth/team/join", Json{{"token", live}})["team_id"], team_);
  const std::string again = fake_.seed_invite(team_, "ada@example.com", "developer");
  // A fresh, valid invitation still fails with 409 once u-ada is on a team.
  EXPECT_EQ(detail(409, "POST", "/api/auth/team/join", Json{{"token", again}}), "already on a team");
}

TEST_F(TeamRoutesTest, AnIdentifierStaysOnePathSegment) {
  sign_in("u-cy");
  // "../../approvals/pending" decoded by the router reaches the client as one value.
  const Json answer = detail(404, "DELETE", "/api/auth/team/members/..%2F..%2Fapprovals%2Fpending");
  EXPECT_EQ(answer, "not found");
  const auto requests = fake_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().method, "DELETE");
  // Had the slashes stayed decoded, the forwarded target would have climbed out of the members
  // path into /v1/approvals.
  EXPECT_EQ(requests.back().target.find("/v1/approvals"), std::string::npos) << requests.back().target;
  // The forwarded target keeps the slashes percent-encoded inside a single segment.
  EXPECT_NE(requests.back().target.find("%2F"), std::string::npos) << requests.back().target;
}

TEST_F(TeamRoutesTest, ApprovalsArePassedThroughAndRolesDecideThem) {
  fake_.add_to_team(team_, "u-ada", {"developer"});
  fake_.add_to_team(team_, "u-bo", {"business"});
  sign_in("u-ada");
  // The route answers 201 and echoes description and metadata; because no assignee_role was sent,
  // the service assigns any.
  Json created = expect(201, "POST", "/api/auth/approvals",
                        Json{{"description", "Ship it"}, {"metadata", Json{{"thread_id", "t1"}}}});
  EXPECT_EQ(created["description"], "Ship it");
  EXPECT_EQ(created["metadata"], (Json{{"thread_id", "t1"}}));
  EXPECT_EQ(created["assignee_role"], "any");
  // A business sign-off, as the agent's approval bridge registers it.
  const HttpResponse signoff = build_default_client()->create_approval(
      session_->session().access_token, Json{{"description", "Business sign-off"}, {"assignee_role", "business"}});
  ASSERT_EQ(signoff.status_code, 201);
  const std::string signoff_id = signoff.body["id"];

  // Both approvals are pending for the team.
  EXPECT_EQ(expect(200, "GET", "/api/auth/approvals/pending")["approvals"].size(), 2u);
  EXPECT_EQ(expect(200, "GET", "/api/auth/approvals/" + signoff_id)["assignee_role"], "business");
  // Refusals and unknown ids come back as the service's own JSON error bodies, unlike the session
  // and member routes above.
  EXPECT_EQ(expect(403, "POST", "/api/auth/approvals/" + signoff_id + "/approve"), (Json{{"error", "forbidden"}}));
  EXPECT_EQ(expect(404, "GET", "/api/auth/approvals/apr_404"), (Json{{"error", "not_found"}}));

  sign_in("u-bo");
  // u-bo holds the business role, so the same approval now succeeds and keeps the note.
  Json approved = expect(200, "POST", "/api/auth/approvals/" + signoff_id + "/approve", Json{{"note", "fine"}});
  EXPECT_EQ(approved["status"], "approved");
  EXPECT_EQ(approved["note"], "fine");
  // An approval is decided once: rejecting after approving gives 409 already_decided.
  EXPECT_EQ(expect(409, "POST", "/api/auth/approvals/" + signoff_id + "/reject")["error"], "already_decided");
  const std::string any_id = created["id"];
  // A reject without a body stores a null note.
  EXPECT_EQ(expect(200, "POST", "/api/auth/approvals/" + any_id + "/reject")["note"], nullptr);
  EXPECT_EQ(expect(200, "PATCH", "/api/auth/approvals/" + any_id + "/dismiss")["dismissed"], true);

  fake_.fail_next("GET /v1/approvals/pending", 500, R"({"error": "boom"})");
  // A failing pending list degrades to 200 with an empty list, unlike the offline case below,
  // which answers 500.
  EXPECT_EQ(expect(200, "GET", "/api/auth/approvals/pending"), (Json{{"approvals", Json::array()}}));
  env_.set("CORVANTIS_OFFLINE", "1");
  EXPECT_EQ(detail(500, "GET", "/api/auth/approvals/pending"), "offline");
}

}  // namespace
}  // namespace corvantis::account::test
