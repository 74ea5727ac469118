// A stateful fake of the Azure DevOps Boards REST API (api-version 7.0) on 127.0.0.1, for the tracker
// adapter's tests, the end-to-end tests and the push bench. One organisation holds several projects,
// each with a process, teams with iterations, and work items whose ids are unique across the
// organisation. What a client creates stays, so a second push really finds the first one's items.
//
// Answered operations (paths after "/{org}/{project}/", each needing api-version=7.0):
//   GET   _apis/wit/workitemtypes                       the process's types
//   GET   {team}/_apis/work/teamsettings/iterations     the team's iterations
//   POST  _apis/wit/wiql                                the WIQL forms the adapter sends (conditions
//         joined by AND, a parenthesised OR group, @project, quoted strings with doubled quotes,
//         numbers, ORDER BY one field ASC/DESC); a date with a time part is refused (400) unless the
//         query string has timePrecision=true
//   POST  _apis/wit/workitemsbatch                      at most 200 ids (400 beyond)
//   POST  _apis/wit/workitems/${type}                   JSON Patch (application/json-patch+json); an
//         unknown IterationPath is 400 with TF401347; a Hierarchy-Reverse relation sets the parent and
//         its url must be "{base_url}/{org}/_apis/wit/workItems/{id}"
//   GET   _apis/wit/workitems/{id}                      with fields=... to select fields
//   PATCH _apis/wit/workitems/{id}                      JSON Patch; System.History is kept apart; an
//         ArtifactLink relation to a pull request (below) links the two
//
// Azure Repos (Git), per project: repositories named by name (any case) or id, each with refs and
// pull requests (ids unique across the organisation, from 101):
//   GET   _apis/git/repositories/{repo}
//   GET   _apis/git/repositories/{repo}/refs            `filter` matches BY PREFIX below "refs/", as the
//         service's does: heads/feature also lists heads/feature-2
//   POST  _apis/git/repositories/{repo}/refs            a list of {name, oldObjectId, newObjectId}; the
//         answer is 200 with per-update `success` and `updateStatus` ("succeeded", "staleOldObjectId"
//         for a create of a ref that exists or an old id that no longer matches, "unresolvableToCommit",
//         "invalidRefName", "refNameConflict" for "a/b" beside "a"), whatever happened to each update
//   GET   _apis/git/repositories/{repo}/pullrequests    searchCriteria.sourceRefName, .targetRefName, .status
//   POST  _apis/git/repositories/{repo}/pullrequests    409 TF401179 when an active one exists for the same
//         source and target; `workItemRefs` link existing work items (unknown ids: 400)
//   GET   _apis/git/repositories/{repo}/pullrequests/{id}   `workItemRefs` only with includeWorkItemRefs=true
//   PATCH _apis/git/repositories/{repo}/pullrequests/{id}   title, description, status; `workItemRefs` is
//         ignored, as the service ignores properties an update may not change
//   Pull requests carry their `artifactId`; a work item PATCH adding an "ArtifactLink" relation to it
//   links the work item (a second link to the same pull request: 400)
//   GET   _apis/git/repositories/{repo}/pullRequests/{id}/threads
//   PUT   _apis/git/repositories/{repo}/pullRequests/{id}/reviewers/{reviewer}   an identity's id or unique
//         name (others: 400), body {vote}
// Path segments of the Git API are matched without regard to case, as the service does.
//
// Credentials: Basic with an empty user name and the configured token; anything else gets the 203
// HTML sign-in page the real service sends.
//
// Point a client at it with CORVANTIS_AZURE_DEVOPS_BASE_URL = base_url().
//
// Thread-safe: the server runs one thread per connection; every public function may be called from
// any thread while requests are served.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvantis/core/json.h"
#include "fakes/fake_tracker_service.h"
#include "fakes/net_fake_server.h"

namespace corvantis::testing {

struct FakeAzureIteration {
  std::string id;           // a GUID-like text; generated when empty
  std::string name;
  std::string path;         // "{project}\\{name}" when empty
  std::string time_frame;   // "past", "current" or "future"
  std::string start_date;   // ISO 8601 ("2026-01-05T00:00:00Z") or empty
  std::string finish_date;
};

struct FakeAzureWorkItem {
  long long id = 0;
  std::string project;
  std::string type;
  std::optional<long long> parent;
  core::Json fields = core::Json::object();  // reference name -> value, System.* included
  std::vector<std::string> history;          // System.History entries, oldest first
};

struct FakeAzureComment {
  long long id = 0;
  std::string author;          // display name
  std::string content;
  std::string published_date;  // ISO 8601 with "Z"
};

struct FakeAzureThread {
  long long id = 0;
  std::vector<FakeAzureComment> comments;
};

struct FakeAzureReviewer {
  std::string id;  // the identity's id
  std::string display_name;
  int vote = 0;
};

struct FakeAzurePull {
  long long id = 0;
  std::string title;
  std::string description;
  std::string source_ref;  // full names: "refs/heads/feature/x"
  std::string target_ref;
  std::string status = "active";  // "active", "completed" or "abandoned"
  std::string created_by = "Fake Author";
  std::string creation_date;      // ISO 8601 with "Z"; now when empty
  std::vector<long long> work_items;
  std::vector<FakeAzureReviewer> reviewers;
  std::vector<FakeAzureThread> threads;
};

// Counts of the operations the fake performed (forced answers and refused credentials not included).
struct FakeAzureCounters {
  int creates = 0;    // work items created
  int queries = 0;    // WIQL queries answered
  int reads = 0;      // batch reads and single reads answered
  int updates = 0;    // PATCHes applied
  int refs_created = 0;
  int ref_updates_refused = 0;  // ref updates answered with success false
  int pulls_created = 0;
  int pull_updates = 0;         // pull-request PATCHes applied
  int reviewers_added = 0;      // reviewer PUTs that added someone new
};

class FakeAzureBoards {
 public:
  FakeAzureBoards(std::string org, std::string pat);
  FakeAzureBoards(const FakeAzureBoards&) = delete;
  FakeAzureBoards& operator=(const FakeAzureBoards&) = delete;

  std::string base_url() const { return server_.url(""); }
  const std::string& org() const { return org_; }

  // Seeding. A project gets its default team "{project} Team"; `process` is "agile", "scrum", "cmmi"
  // or "basic". Adding to an unknown project or team throws std::invalid_argument.
  void add_project(const std::string& project, const std::string& process = "agile");
  void add_team(const std::string& project, const std::string& team);
  // Returns the iteration's id.
  std::string add_iteration(const std::string& project, const std::string& team, FakeAzureIteration iteration);
  // A work item as if created earlier; `fields` are merged over the defaults (state, paths). Returns its id.
  long long add_work_item(const std::string& project, const std::string& type, const core::Json& fields,
                          std::optional<long long> parent = std::nullopt);

  // Azure Repos seeding. Repositories belong to a project; `id` generated when empty. Returns the id.
  std::string add_repository(const std::string& project, const std::string& name, std::string id = "");
  // `ref` below "refs/" ("heads/main", "tags/release"); its commit becomes known to the repository.
  void set_ref(const std::string& project, const std::string& repo, const std::string& ref, const std::string& sha);
  // A commit that exists without any ref pointing at it.
  void add_commit(const std::string& project, const std::string& repo, const std::string& sha);
  // Someone a review may be asked from, by `id` or `unique_name`.
  void add_identity(const std::string& id, const std::string& unique_name, const std::string& display_name);
  // Returns the pull request's id (the organisation's next when `pull.id` is 0).
  long long seed_pull(const std::string& project, const std::string& repo, FakeAzurePull pull);
  // A comment thread on a pull request: (author, content) in order. Returns the thread's id.
  long long add_thread(const std::string& project, const std::string& repo, long long pull_id,
                       const std::vector<std::pair<std::string, std::string>>& comments);

  // Races, as if another client acted in between: the next ref lookup that would list `ref` answers
  // without it, and then `ref` exists at `sha`; the next pull-request list answers none, and then
  // `pull` exists.
  void race_next_ref_lookup(const std::string& project, const std::string& repo, const std::string& ref,
                            const std::string& sha);
  void race_next_pull_lookup(const std::string& project, const std::string& repo, FakeAzurePull pull);

  // Azure Repos state. `ref` below "refs/".
  std::optional<std::string> ref_sha(const std::string& project, const std::string& repo, const std::string& ref) const;
  std::vector<FakeAzurePull> pulls(const std::string& project, const std::string& repo) const;  // in id order

  // State.
  std::optional<FakeAzureWorkItem> work_item(long long id) const;
  std::vector<FakeAzureWorkItem> work_items(const std::string& project) const;  // in id order
  FakeAzureCounters counters() const;
  std::vector<NetFakeRequest> requests() const { return server_.requests(); }

  // Knobs. Every request waits `delay` before it is handled.
  void set_delay(std::chrono::milliseconds delay);
  // The next `count` requests get `reply` instead of being handled (nothing is performed); a reply
  // with a stall hangs that long and closes the connection without answering. With `match`, only
  // requests whose "METHOD target" contains it count (the others are served).
  void force_next(int count, const FakeTrackerReply& reply, std::string match = "");
  static FakeTrackerReply rate_limited(int retry_after_seconds);
  static FakeTrackerReply unavailable();    // 503 without Retry-After
  static FakeTrackerReply sign_in_page();   // the 203 HTML page
  static FakeTrackerReply redirect_to_sign_in();  // a 302 to the sign-in host, with an HTML body
  // The answer of the next create never comes: the connection stalls for `stall` (or until the fake
  // stops) and is closed. With `performed` the item is created first (the answer was lost on the
  // way back), else the request is dropped unperformed.
  void lose_next_create(std::chrono::milliseconds stall, bool performed = true);

 private:
  struct Team {
    std::vector<FakeAzureIteration> iterations;
  };
  struct Repository {
    std::string id;
    std::string name;
    std::map<std::string, std::string> refs;  // full name -> commit
    std::vector<std::string> commits;
  };
  struct Project {
    std::string id;
    std::string process;
    std::map<std::string, Team> teams;
    std::map<std::string, Repository> repositories;  // by id
  };
  struct RefRace {
    std::string project;
    std::string repo_id;
    std::string ref;  // full name
    std::string sha;
  };
  struct PullRace {
    std::string project;
    std::string repo_id;
    FakeAzurePull pull;
  };
  struct Answer {
    int status = 200;
    core::Json body;
    bool stall_after = false;
  };

  void handle(const NetFakeRequest& request, NetFakeConnection& connection);
  Answer route(const NetFakeRequest& request);
  Answer types_answer(const Project& project) const;
  Answer iterations_answer(const Project& project, const std::string& team) const;
  Answer wiql_answer(const std::string& project, const core::Json& body, bool time_precision);
  Answer batch_answer(const core::Json& body);
  Answer create_answer(const std::string& project, const std::string& type, const NetFakeRequest& request);
  Answer read_answer(const std::string& id_text, const std::vector<std::string>& fields);
  Answer update_answer(const std::string& id_text, const NetFakeRequest& request);
  core::Json item_json(const FakeAzureWorkItem& item, const std::vector<std::string>& fields) const;
  bool iteration_known(const std::string& project, const std::string& path) const;
  long long insert_item(FakeAzureWorkItem item);

  Repository* find_repository(const std::string& project, const std::string& repo);
  const Repository* find_repository(const std::string& project, const std::string& repo) const;
  Repository& repository_or_throw(const std::string& project, const std::string& repo);
  long long insert_pull(const std::string& project, const std::string& repo_id, FakeAzurePull pull);
  Answer repos_route(const std::string& project, const std::vector<std::string>& rest, const NetFakeRequest& request,
                     const std::map<std::string, std::string>& query);
  Answer refs_list_answer(const std::string& project, Repository& repo, const std::string& filter);
  Answer refs_update_answer(Repository& repo, const core::Json& body);
  Answer pulls_list_answer(const std::string& project, Repository& repo, const std::map<std::string, std::string>& query);
  Answer pull_create_answer(const std::string& project, Repository& repo, const core::Json& body);
  Answer pull_update_answer(const std::string& project, Repository& repo, FakeAzurePull& pull, const core::Json& body);
  Answer reviewer_answer(const std::string& project, Repository& repo, FakeAzurePull& pull, const std::string& reviewer,
                         const core::Json& body);
  std::string pull_artifact(const std::string& project, const std::string& repo_id, long long pull_id) const;
  core::Json repository_json(const std::string& project, const Repository& repo) const;
  core::Json pull_json(const std::string& project, const Repository& repo, const FakeAzurePull& pull,
                       bool with_work_items) const;

  const std::string org_;
  const std::string pat_;
  mutable std::mutex mutex_;
  std::map<std::string, Project> projects_;
  std::map<long long, FakeAzureWorkItem> items_;
  long long next_id_ = 1;
  int next_iteration_ = 1;
  int next_guid_ = 1;
  std::string new_guid();
  struct PullEntry {
    std::string project;
    std::string repo_id;
    FakeAzurePull pull;
  };
  std::map<long long, PullEntry> pulls_;
  long long next_pull_id_ = 101;
  long long next_thread_id_ = 1;
  struct Identity {
    std::string id;
    std::string unique_name;
    std::string display_name;
  };
  std::vector<Identity> identities_;
  std::optional<RefRace> ref_race_;
  std::optional<PullRace> pull_race_;
  FakeAzureCounters counters_;
  std::chrono::milliseconds delay_{0};
  struct Forced {
    FakeTrackerReply reply;
    std::string match;
  };
  std::deque<Forced> forced_;
  struct LostCreate {
    std::chrono::milliseconds stall;
    bool performed;
  };
  std::optional<LostCreate> lose_next_create_;
  NetFakeServer server_;  // last: its threads stop before the state above goes
};

}  // namespace corvantis::testing
