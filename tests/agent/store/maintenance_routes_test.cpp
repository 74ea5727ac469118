/*
 * Exercises the checkpoint-prune endpoint over real HTTP. The fixture starts a server on a free
 * port with the maintenance router mounted under /api/maintenance and points HOME at a temporary
 * directory. Each test then seeds or damages the checkpoint database, posts JSON bodies and checks
 * the status code and the fields of the returned prune report. The tests cover how retain is read:
 * zero disables, absent or null uses the configured retention, and explicit values apply. They
 * also cover validation errors for bad retain values and the missing versus unreadable database
 * cases.
 */
#include "corvantis/agent/store/maintenance_routes.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/scoped_env.h"
#include "corvantis/agent/store/sqlite_checkpointer.h"
#include "corvantis/agent/store/store_paths.h"
#include "corvantis/http/server.h"
#include "fakes/test_support.h"

namespace corvantis::agent {
namespace {

using core::Json;

// The maintenance router mounted at /api/maintenance on a real server, with HOME in a temporary
// directory.
class MaintenanceRoutesTest : public ::testing::Test {
 protected:
  MaintenanceRoutesTest() {
    env.set("HOME", home.path().string());
    // Unsetting the retention variable makes a body without retain use the built-in default, which
    // the first test needs to be 50 (60 snapshots drop to 50).
    env.unset("CORVANTIS_CHECKPOINT_RETAIN_PER_THREAD");
    http::Router maintenance;
    register_maintenance_routes(maintenance, pool);
    auto app = std::make_shared<http::Router>();
    app->mount("/api/maintenance", maintenance);
    http::ServerOptions options;
    // Port 0 lets the operating system pick a free port; post() reads the real one back through
    // server->port().
    options.port = 0;
    server = std::make_unique<http::Server>(app, options, pool);
    // bind() runs before the runner thread starts, so the port is known and requests can connect
    // once the constructor returns.
    server->bind();
    runner = std::thread([this] { server->run(); });
  }
  ~MaintenanceRoutesTest() override {
    // The server is stopped before the runner thread is joined, so the thread executing run() can
    // finish.
    server->stop();
    runner.join();
  }

  testing::ClientResponse post(const std::string& body) {
    testing::ClientRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(server->port()) + "/api/maintenance/prune-checkpoints";
    // An empty body is sent without a Content-Type header, and the route treats it like a body
    // without retain.
    if (!body.empty()) request.headers = {{"Content-Type", "application/json"}};
    request.body = body;
    return testing::http_request(request);
  }

  void make_database(int snapshots) {
    // All snapshots go to thread "t" in the file at checkpoint_path(), the same database the route
    // prunes.
    SqliteCheckpointer checkpointer(checkpoint_path());
    for (int i = 0; i < snapshots; ++i) checkpointer.save("t", AgentState{}, {}, Json::object());
  }

  testing::TempDir home;
  testing::ScopedEnv env;
  core::WorkerPool pool;
  std::unique_ptr<http::Server> server;
  std::thread runner;
};

TEST_F(MaintenanceRoutesTest, RetainZeroIsDisabledAndNullOrNoBodyUsesTheConfiguredRetention) {
  make_database(60);
  // Retain 0 returns before anything is counted, so checkpoints_before reads 0 even though 60
  // snapshots exist.
  testing::ClientResponse disabled = post(R"({"retain": 0})");
  ASSERT_EQ(disabled.status, 200) << disabled.body;
  EXPECT_EQ(Json::parse(disabled.body)["skipped_reason"], "disabled");
  EXPECT_EQ(Json::parse(disabled.body)["checkpoints_before"], 0);

  // With the default retention of 50, the 60 snapshots on one thread drop to 50.
  testing::ClientResponse absent = post("");
  ASSERT_EQ(absent.status, 200) << absent.body;
  Json result = Json::parse(absent.body);
  EXPECT_TRUE(result["skipped_reason"].is_null());
  EXPECT_EQ(result["checkpoints_before"], 60);
  EXPECT_EQ(result["checkpoints_after"], 50);

  testing::ClientResponse null_retain = post(R"({"retain": null})");
  ASSERT_EQ(null_retain.status, 200);
  EXPECT_EQ(Json::parse(null_retain.body)["checkpoints_after"], 50);

  // The earlier requests left 50 rows, so retain 10 trims them to 10.
  testing::ClientResponse ten = post(R"({"retain": 10})");
  EXPECT_EQ(Json::parse(ten.body)["checkpoints_after"], 10);
}

TEST_F(MaintenanceRoutesTest, NegativeOrNonIntegerRetainIsRefused) {
  testing::ClientResponse negative = post(R"({"retain": -1})");
  ASSERT_EQ(negative.status, 422);
  // Validation failures come back as a detail array whose entries carry the field location and an
  // error type.
  Json issue = Json::parse(negative.body)["detail"][0];
  EXPECT_EQ(issue["loc"], Json::array({"body", "retain"}));
  EXPECT_EQ(issue["type"], "greater_than_equal");
  EXPECT_EQ(post(R"({"retain": "many"})").status, 422);
}

TEST_F(MaintenanceRoutesTest, AMissingDatabaseIsReportedAndADamagedOneFails) {
  // Before any file exists the route answers 200 with db_not_found; plain text written to the same
  // path then makes the prune fail with a 500 that carries a detail message.
  EXPECT_EQ(Json::parse(post("").body)["skipped_reason"], "db_not_found");
  testing::write_text(checkpoint_path(), "not a database at all");
  testing::ClientResponse failed = post("");
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.body.find("detail"), std::string::npos);
}

}  // namespace
}  // namespace corvantis::agent
