// A stateful fake of the GitHub subset the GitHub Projects tracker uses, on 127.0.0.1: repositories
// with issues (REST: create, update, list, comment, search) and Projects boards (GraphQL: board
// resolution, item paging, the issue's board items, add-to-board, field updates). What the client
// creates is kept, so a second push really finds the first one's issues.
//
// Point a client at it with CORVANTIS_GITHUB_API_URL = base_url(). Requests need "Authorization:
// Bearer {token}" (else 401 "Bad credentials"). Issue links are built on web_base (default
// "https://github.com").
//
// Source hosting: per repository, refs (branches and tags at commits), pull requests (create, list by
// state/head/base, read, reviewers, conversation comments) and collaborators, the only logins a review
// may be requested from (others: 422). Pull requests are numbered from 101 so their numbers never
// meet the issues'; GET issues/{number}/comments of a pull request lists its conversation. A create
// of a ref or pull request that exists answers 422, as the service does.
//
// Knobs: an added delay per request; forced answers for the next N (matching) requests: an exhausted
// quota (403 with x-ratelimit-remaining 0), 429 with retry-after, a GraphQL RATE_LIMITED error, a 5xx;
// a create whose answer is lost (the issue is created, then the connection stalls and closes); a
// search index that lags (new or edited issues become searchable only after N later searches, or
// never).
//
// Thread-safe: the server runs one thread per connection; every public member may be called from any
// thread while requests are served.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvantis/core/json.h"
#include "fakes/net_fake_server.h"

namespace corvantis::testing {

enum class FakeGitHubOwner { Organization, User };

enum class FakeGitHubFault {
  QuotaExhausted,     // 403, x-ratelimit-remaining 0, x-ratelimit-reset = now (so a client waits 0 s)
  TooManyRequests,    // 429, retry-after 1
  GraphqlRateLimited, // 200 with a GraphQL error of type RATE_LIMITED
  ServerError,        // 502 with a JSON message
  SignInRedirect,     // 302 to a sign-in page, with an HTML body
};

struct FakeGitHubComment {
  long long id = 0;
  std::string author;
  std::string body;
  std::string created_at;  // ISO 8601 with "Z"
};

struct FakeGitHubPull {
  long long number = 0;
  std::string title;
  std::string body;
  std::string head;  // branch names
  std::string base;
  std::string state = "open";  // "open" or "closed"
  bool merged = false;
  std::string author = "octo-fake";
  std::vector<std::string> requested_reviewers;
  std::vector<FakeGitHubComment> comments;
};

struct FakeGitHubIssue {
  long long number = 0;
  std::string node_id;
  std::string title;
  std::string body;
  std::vector<std::string> labels;
  std::string state = "open";     // "open" or "closed"
  std::string closed_at;          // ISO 8601 with "Z"; empty while open
  std::vector<std::string> comments;
  bool pull_request = false;      // listed among the issues, as the service does
};

struct FakeGitHubIteration {
  std::string id;
  std::string title;
  std::string start_date;  // "2026-01-05"
  int duration = 14;       // days
  bool completed = false;
};

struct FakeGitHubCounters {
  int issues_created = 0;
  int issues_updated = 0;   // PATCH requests
  int comments = 0;
  int items_added = 0;      // new board items (an issue already on the board adds none)
  int field_sets = 0;
  int searches = 0;
  int issue_lists = 0;
  int graphql = 0;
  int branches_created = 0;
  int pulls_created = 0;
  int review_requests = 0;  // requests that added at least one reviewer
  int requests = 0;         // every request, refused and forced ones included
};

class FakeGitHub {
 public:
  explicit FakeGitHub(std::string token = "ghp_fake_token");
  ~FakeGitHub();
  FakeGitHub(const FakeGitHub&) = delete;
  FakeGitHub& operator=(const FakeGitHub&) = delete;

  std::string base_url() const { return server_.url(""); }
  void set_web_base(std::string web_base);

  // Seeding, without HTTP. Repositories are "owner/name".
  void add_repository(const std::string& repo);
  // Returns the issue's number (the repository's next). The issue is searchable at once.
  long long seed_issue(const std::string& repo, FakeGitHubIssue issue);
  // Returns the board's node id.
  std::string add_board(const std::string& owner, FakeGitHubOwner type, int number, const std::string& title);
  // Each returns the field's node id.
  std::string add_status_field(const std::string& board_id, const std::string& name, const std::vector<std::string>& options);
  std::string add_number_field(const std::string& board_id, const std::string& name);
  std::string add_text_field(const std::string& board_id, const std::string& name);
  std::string add_iteration_field(const std::string& board_id, const std::string& name,
                                  const std::vector<FakeGitHubIteration>& iterations);
  // Puts an issue on a board; returns the item id (the existing one when it is already there).
  std::string seed_item(const std::string& board_id, const std::string& repo, long long number);
  // `count` new issues ("Seeded issue N"), each put on the board; returns their numbers.
  std::vector<long long> seed_items(const std::string& board_id, const std::string& repo, int count);
  // Sets an item's value by field name: an option name (status), a number, or an iteration id or title.
  void set_item_value(const std::string& board_id, const std::string& repo, long long number,
                      const std::string& field, const core::Json& value);

  // Source hosting. `ref` as below "refs/": "heads/main", "tags/v1".
  void set_ref(const std::string& repo, const std::string& ref, const std::string& sha);
  void add_collaborator(const std::string& repo, const std::string& login);
  // Returns the pull request's number.
  long long seed_pull(const std::string& repo, FakeGitHubPull pull);
  void add_pull_comment(const std::string& repo, long long number, const std::string& author, const std::string& body);

  // Races: the next lookup of branch `branch` answers 404 and then the branch exists at `sha`; the next
  // open-pull-request list answers none and then `pull` exists. As if another client acted in between.
  void race_next_branch_lookup(const std::string& repo, const std::string& branch, const std::string& sha);
  void race_next_pull_lookup(const std::string& repo, FakeGitHubPull pull);

  // Knobs.
  void set_delay(std::chrono::milliseconds delay);
  // Search lag: new or edited issues become searchable after `searches` later searches; -1: never.
  void set_search_lag(int searches);
  // The next `count` requests whose "METHOD target" (or, for GraphQL, whose operation text) contains
  // `match` (empty: any) get `fault` instead of being served.
  void force(FakeGitHubFault fault, int count = 1, std::string match = "");
  // The next issue create is performed, then its answer is withheld for `stall` and the connection closed.
  void lose_next_create_answer(std::chrono::milliseconds stall);

  // Inspection.
  std::vector<FakeGitHubIssue> issues(const std::string& repo) const;  // by number
  std::optional<FakeGitHubIssue> issue(const std::string& repo, long long number) const;
  int board_item_count(const std::string& board_id) const;
  // How many items of the board hold this issue (0 or 1 unless something duplicated them).
  int items_of_issue(const std::string& board_id, const std::string& repo, long long number) const;
  // The item's value of a field, by field name: the option name, the number or the iteration id; null
  // when unset or not on the board.
  core::Json item_value(const std::string& board_id, const std::string& repo, long long number,
                        const std::string& field) const;
  std::optional<std::string> ref_sha(const std::string& repo, const std::string& ref) const;
  std::vector<FakeGitHubPull> pulls(const std::string& repo) const;
  FakeGitHubCounters counters() const;
  std::vector<NetFakeRequest> requests() const { return server_.requests(); }

  struct State;

 private:
  void handle(const NetFakeRequest& request, NetFakeConnection& connection);

  std::string token_;
  std::unique_ptr<State> state_;
  mutable std::mutex mutex_;
  NetFakeServer server_;
};

}  // namespace corvantis::testing
