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
//   PATCH _apis/wit/workitems/{id}                      JSON Patch; System.History is kept apart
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

// Counts of the operations the fake performed (forced answers and refused credentials not included).
struct FakeAzureCounters {
  int creates = 0;    // work items created
  int queries = 0;    // WIQL queries answered
  int reads = 0;      // batch reads and single reads answered
  int updates = 0;    // PATCHes applied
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

  // State.
  std::optional<FakeAzureWorkItem> work_item(long long id) const;
  std::vector<FakeAzureWorkItem> work_items(const std::string& project) const;  // in id order
  FakeAzureCounters counters() const;
  std::vector<NetFakeRequest> requests() const { return server_.requests(); }

  // Knobs. Every request waits `delay` before it is handled.
  void set_delay(std::chrono::milliseconds delay);
  // The next `count` requests get `reply` instead of being handled (nothing is performed); a reply
  // with a stall hangs that long and closes the connection without answering.
  void force_next(int count, const FakeTrackerReply& reply);
  static FakeTrackerReply rate_limited(int retry_after_seconds);
  static FakeTrackerReply unavailable();    // 503 without Retry-After
  static FakeTrackerReply sign_in_page();   // the 203 HTML page
  // The answer of the next create never comes: the connection stalls for `stall` (or until the fake
  // stops) and is closed. With `performed` the item is created first (the answer was lost on the
  // way back), else the request is dropped unperformed.
  void lose_next_create(std::chrono::milliseconds stall, bool performed = true);

 private:
  struct Team {
    std::vector<FakeAzureIteration> iterations;
  };
  struct Project {
    std::string process;
    std::map<std::string, Team> teams;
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

  const std::string org_;
  const std::string pat_;
  mutable std::mutex mutex_;
  std::map<std::string, Project> projects_;
  std::map<long long, FakeAzureWorkItem> items_;
  long long next_id_ = 1;
  int next_iteration_ = 1;
  FakeAzureCounters counters_;
  std::chrono::milliseconds delay_{0};
  std::deque<FakeTrackerReply> forced_;
  struct LostCreate {
    std::chrono::milliseconds stall;
    bool performed;
  };
  std::optional<LostCreate> lose_next_create_;
  NetFakeServer server_;  // last: its threads stop before the state above goes
};

}  // namespace corvantis::testing
