/*
 * Exercises the tracker-sync.json file kept under a project. merge_and_write folds push-result
 * rows into the file by local_id and rewrites it, and read_sync returns its contents or the empty
 * document. sync_rows turns a PushResult into rows, and find_external_id looks an id back up. The
 * fixture finds the file through sync_path and lists its folder, which shows that no temporary or
 * stray file is left. Cases cover the written shape, merge rules, corrupt files set aside, missing
 * roots, links leading out of the project, and concurrent writers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "corvantis/core/files.h"
#include "corvantis/trackers/sync_file.h"
#include "fakes/test_support.h"

namespace corvantis::trackers {
namespace {

using core::Json;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds one sync row in the key order sync_rows produces, with kind story, skipped false and a
// null url by default.
Json row(const std::string& id, const Json& external, const Json& error, const Json& url = nullptr) {
  return Json{{"local_id", id}, {"external_id", external}, {"url", url}, {"kind", "story"}, {"skipped", false}, {"error", error}};
}

// Lists the keys in stored order, so tests can pin the order written to the file.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> names;
  for (const auto& [key, value] : object.items()) names.push_back(key);
  return names;
}

class SyncFileTest : public ::testing::Test {
 protected:
  fs::path file() const { return sync_path(project_.path()); }
  void write_file(const std::string& text) const { testing::write_text(file(), text); }
  std::string file_text() const { return core::read_file(file()); }
  // Sorted names in the sync file's folder; a single entry proves no temporary or backup file
  // remained.
  std::vector<fs::path> siblings() const {
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(file().parent_path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir project_;
};

TEST_F(SyncFileTest, TheFirstMergeCreatesTheFileInItsFixedShape) {
  Json written = merge_and_write(project_.path(), "azure-devops", Json::array({row("E-1", "7", nullptr, "https://x/7")}));
  // A fresh file holds version, provider and items, then generated_at as a UTC timestamp.
  EXPECT_THAT(keys(written), ElementsAre("version", "provider", "items", "generated_at"));
  EXPECT_EQ(written["version"], 1);
  EXPECT_EQ(written["provider"], "azure-devops");
  EXPECT_THAT(written["generated_at"].get<std::string>(), HasSubstr("+00:00"));
  EXPECT_EQ(read_sync(project_.path()), written);

  const std::string text = file_text();
  // Written with two-space indentation and ending in a newline.
  EXPECT_THAT(text, StartsWith("{\n  \"version\": 1,\n  \"provider\": \"azure-devops\",\n  \"items\": [\n    {\n      \"local_id\": \"E-1\","));
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.substr(text.size() - 2), "}\n");

  merge_and_write(project_.path(), "github-projects", Json::array({row("S-é", "8", nullptr)}));
  EXPECT_THAT(file_text(), HasSubstr(R"("local_id": "S-\u00e9")"));
  EXPECT_THAT(siblings(), ElementsAre("tracker-sync.json"));  // no temporary file left behind
}

TEST_F(SyncFileTest, MergesKeepEveryKnownTrackerIdAndEveryUnknownKey) {
  // The existing file has an unknown top-level key, a row with its own extra key, a failed row, a
  // non-object entry, a row without local_id, and two rows for D.
  write_file(Json{{"custom", {{"kept", true}}},
                  {"items", Json::array({Json{{"local_id", "A"}, {"external_id", "1"}, {"url", "u1"}, {"note", "mine"}, {"error", nullptr}},
                                         row("B", nullptr, "old failure"), "not a row", Json{{"external_id", "9"}},
                                         Json{{"local_id", "D"}, {"external_id", "4"}}, Json{{"local_id", "D"}, {"external_id", "5"}}})},
                  {"version", 1}}
                 .dump());
  // The incoming 7 and the row whose local_id is a number are dropped.
  Json written = merge_and_write(project_.path(), "azure-devops",
                                 Json::array({row("A", nullptr, "timeout"), row("B", "2", nullptr, "u2"), row("C", "3", nullptr), 7,
                                              Json{{"local_id", 5}}}));
  // Existing top-level keys keep their order, and provider and generated_at are appended after
  // them.
  EXPECT_THAT(keys(written), ElementsAre("custom", "items", "version", "provider", "generated_at"));
  EXPECT_EQ(written["custom"], (Json{{"kept", true}}));
  const Json& items = written["items"];
  // Four rows remain: A, B, the surviving D and the new C. Entries that are not objects or lack a
  // string local_id are gone from both sides.
  ASSERT_EQ(items.size(), 4u);
  // A failed re-push keeps the id and url, takes the error, keeps the row's own keys.
  EXPECT_EQ(items[0], (Json{{"local_id", "A"}, {"external_id", "1"}, {"url", "u1"}, {"note", "mine"}, {"error", "timeout"}}));
  // A success overlays every key, and its null error clears the old one.
  EXPECT_EQ(items[1], row("B", "2", nullptr, "u2"));
  // A later duplicate replaced the earlier one in its place; new ids come last.
  EXPECT_EQ(items[2], (Json{{"local_id", "D"}, {"external_id", "5"}}));
  EXPECT_EQ(items[3], row("C", "3", nullptr));

  // Without an id and without an error, nothing of the known row changes; a later success clears the error.
  written = merge_and_write(project_.path(), "azure-devops", Json::array({row("A", "", nullptr)}));
  EXPECT_EQ(written["items"][0]["error"], "timeout");
  // The row's own note key survives every merge.
  written = merge_and_write(project_.path(), "azure-devops", Json::array({row("A", "1", nullptr, "u1")}));
  EXPECT_EQ(written["items"][0]["error"], nullptr);
  EXPECT_EQ(written["items"][0]["note"], "mine");
}

TEST_F(SyncFileTest, AFileThatCannotBeReadIsKeptAsideBeforeItIsRewritten) {
  // A truncated text, a JSON list, and an object whose items is not a list are all unreadable.
  const char* contents[] = {"{\"items\": [ {\"local_id\": \"E-1\", ", "[1, 2]", R"({"items": "none"})"};
  for (const char* content : contents) {
    SCOPED_TRACE(content);
    // The whole output folder is removed, so each case starts with no backup left over from the
    // one before.
    fs::remove_all(file().parent_path());
    write_file(content);
    EXPECT_EQ(read_sync(project_.path()), empty_sync_document());

    Json written = merge_and_write(project_.path(), "github-projects", Json::array({row("E-1", "12", nullptr)}));
    EXPECT_EQ(written["items"].size(), 1u);
    auto names = siblings();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "tracker-sync.json");
    // The unreadable original is moved aside, bytes unchanged, under a name starting with
    // tracker-sync.json.corrupt-, and a fresh file takes its place.
    EXPECT_THAT(names[1].string(), StartsWith("tracker-sync.json.corrupt-"));
    EXPECT_EQ(core::read_file(file().parent_path() / names[1]), content);
  }
}

TEST_F(SyncFileTest, AProjectRootThatIsGoneIsNeitherReadNorCreated) {
  const fs::path gone = project_.path() / "gone";
  EXPECT_EQ(read_sync(gone), empty_sync_document());
  try {
    // Writing into a missing root fails with 'is not a directory' and must not create the path.
    merge_and_write(gone, "azure-devops", Json::array({row("E-1", "1", nullptr)}));
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("is not a directory"));
  }
  EXPECT_FALSE(fs::exists(gone));
}

TEST_F(SyncFileTest, ReadersGetTheEmptyDocumentForAnythingElse) {
  // The empty document is version 1 with a null provider and an empty items list.
  EXPECT_EQ(read_sync(project_.path()), (Json{{"version", 1}, {"provider", nullptr}, {"items", Json::array()}}));
  fs::create_directories(file());  // a directory where the file should be
  EXPECT_EQ(read_sync(project_.path()), empty_sync_document());
}

TEST_F(SyncFileTest, AnOutputFolderLinkedOutOfTheProjectIsNeitherReadNorWritten) {
  testing::TempDir outside;
  const std::string foreign = Json{{"version", 1}, {"provider", "x"}, {"items", Json::array({row("Z", "1", nullptr)})}}.dump();
  testing::write_text(outside / "tracker-sync.json", foreign);

  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  // There are two ways out of the project: the _bmad-output folder itself links outside, or only
  // the sync file does.
  const Case cases[] = {
      {"folder link", [&] { fs::create_directory_symlink(outside.path(), project_.path() / "_bmad-output"); }},
      {"file link", [&] {
         fs::create_directories(project_.path() / "_bmad-output");
         fs::create_symlink(outside / "tracker-sync.json", file());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(project_.path() / "_bmad-output");
    c.plant();
    // Either link makes reading return the empty document and writing throw, and the outside file
    // keeps its bytes.
    EXPECT_EQ(read_sync(project_.path()), empty_sync_document());
    EXPECT_THROW(merge_and_write(project_.path(), "azure-devops", Json::array({row("E-1", "1", nullptr)})), std::runtime_error);
    EXPECT_EQ(core::read_file(outside / "tracker-sync.json"), foreign);
  }
}

TEST_F(SyncFileTest, ConcurrentMergesOfOneFileLoseNoRow) {
  constexpr int kThreads = 6;
  constexpr int kMerges = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int m = 0; m < kMerges; ++m) {
        const std::string id = "T" + std::to_string(t) + "-" + std::to_string(m);
        // Each thread writes distinct ids whose external id is t*100+m, so T3-7 maps to 307.
        merge_and_write(project_.path(), "azure-devops", Json::array({row(id, std::to_string(t * 100 + m), nullptr)}));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  Json document = read_sync(project_.path());
  // Six threads times twenty merges give 120 rows, so no read-modify-write dropped another
  // thread's row.
  EXPECT_EQ(document["items"].size(), static_cast<std::size_t>(kThreads * kMerges));
  EXPECT_EQ(find_external_id(document, "T3-7"), "307");
  EXPECT_THAT(siblings(), ElementsAre("tracker-sync.json"));
}

TEST(SyncRows, FollowThePushResultAndResolveLocalIds) {
  PushResult result;
  result.provider = "azure-devops";
  result.add({"E-1", "7", "https://x/7", WorkItemKind::Epic, true, std::nullopt});
  result.add({"S-1", std::nullopt, std::nullopt, WorkItemKind::Story, false, "boom"});
  Json rows = sync_rows(result);
  ASSERT_EQ(rows.size(), 2u);
  // Each row keeps the key order local_id, external_id, url, kind, skipped, error.
  EXPECT_THAT(keys(rows[0]), ElementsAre("local_id", "external_id", "url", "kind", "skipped", "error"));
  EXPECT_EQ(rows[1]["error"], "boom");

  // The first A wins, and a non-negative number comes back as its decimal text. An empty string, a
  // negative number, an object or an unknown id give no value.
  Json document{{"items", Json::array({Json{{"local_id", "A"}, {"external_id", "1"}}, Json{{"local_id", "A"}, {"external_id", "2"}},
                                       Json{{"local_id", "B"}, {"external_id", ""}}, Json{{"local_id", "C"}, {"external_id", 3}}, Json{{"local_id", "N"}, {"external_id", -3}},
                                       Json{{"local_id", "O"}, {"external_id", Json::object()}}})}};
  struct Case {
    const char* id;
    std::optional<std::string> external;
  };
  const Case cases[] = {{"A", "1"}, {"B", std::nullopt}, {"C", "3"}, {"N", std::nullopt}, {"O", std::nullopt}, {"Z", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(find_external_id(document, c.id), c.external) << c.id;
}

}  // namespace
}  // namespace corvantis::trackers
