/*
 * Runs one shared set of behaviour tests against both memory-store implementations, the
 * SQLite-backed one and the in-memory one, through a value-parameterised gtest suite. Each
 * parameter supplies a factory that opens a store for a path inside a fresh temporary directory.
 * SetUp calls it before every test, so each test starts empty. The tests check put, get, replace
 * and remove by namespace and key, prefix-scoped search with word ranking and paging, and
 * namespace listing. A final plain test checks that SQLite items persist when the file is
 * reopened.
 */
#include "corvantis/agent/store/memory_store.h"

#include <gtest/gtest.h>

#include <functional>

#include "corvantis/agent/store/in_memory_store.h"
#include "corvantis/agent/store/sqlite_memory_store.h"
#include "fakes/test_support.h"

namespace corvantis::agent {
namespace {

using core::Json;

struct StoreKind {
  const char* name;
  // Receives the database path; the in-memory factory ignores it.
  std::function<std::unique_ptr<MemoryStore>(const std::filesystem::path&)> open;
};

class MemoryStoreTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  // A new TempDir per test means the SQLite file never carries rows from an earlier case.
  void SetUp() override { store = GetParam().open(dir / "memory.db"); }
  std::vector<std::string> keys_of(const std::vector<MemoryItem>& items) {
    std::vector<std::string> keys;
    for (const MemoryItem& item : items) keys.push_back(item.key);
    return keys;
  }
  testing::TempDir dir;
  std::unique_ptr<MemoryStore> store;
};

TEST_P(MemoryStoreTest, PutGetReplaceAndRemove) {
  Namespace ns{"memories", "user-1"};
  store->put(ns, "editor", Json{{"text", "uses tabs"}});
  MemoryItem first = *store->get(ns, "editor");
  EXPECT_EQ(first.value["text"], "uses tabs");
  // On first insert both timestamps are equal; a replace keeps created_at and leaves updated_at
  // equal or later.
  EXPECT_EQ(first.created_at, first.updated_at);

  store->put(ns, "editor", Json{{"text", "uses spaces"}});
  MemoryItem second = *store->get(ns, "editor");
  EXPECT_EQ(second.value["text"], "uses spaces");
  EXPECT_EQ(second.created_at, first.created_at);
  EXPECT_GE(second.updated_at, first.updated_at);
  // Lookups match the namespace exactly, so the parent namespace {"memories"} does not see the
  // item.
  EXPECT_FALSE(store->get({"memories"}, "editor"));

  store->remove(ns, "editor");
  EXPECT_FALSE(store->get(ns, "editor"));
  // Removing a key that is already gone is expected not to throw.
  store->remove(ns, "editor");
  // An empty namespace and a namespace with an empty label are both rejected with
  // invalid_argument.
  EXPECT_THROW(store->put({}, "k", 1), std::invalid_argument);
  EXPECT_THROW(store->put({"a", ""}, "k", 1), std::invalid_argument);
}

TEST_P(MemoryStoreTest, SearchStaysWithinThePrefixAndRanksByMatchingWords) {
  store->put({"a", "b"}, "k1", Json{{"text", "The user prefers dark themes"}});
  store->put({"a", "b", "c"}, "k2", Json{{"text", "Dark roast coffee, dark mode everywhere"}});
  store->put({"a", "bc"}, "k3", Json{{"text", "dark themes too"}});
  store->put({"z"}, "k4", Json{{"text", "dark themes"}});

  // Prefixes match whole labels: {"a","b"} includes {"a","b","c"} but not {"a","bc"} or {"z"}. k1
  // matches both query words while k2 matches only dark, so k1 ranks first.
  EXPECT_EQ(keys_of(store->search({.prefix = {"a", "b"}, .query = "dark themes"})),
            (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(store->search({.prefix = {"a", "b"}, .query = "coffee"}).size(), 1u);
  EXPECT_TRUE(store->search({.prefix = {"a", "b"}, .query = "nothing"}).empty());
  // With an empty prefix and no query all four items match; limit 2 returns two, and offset 3
  // leaves one.
  EXPECT_EQ(keys_of(store->search({.prefix = {}, .limit = 2, .offset = 0})).size(), 2u);
  EXPECT_EQ(keys_of(store->search({.prefix = {}, .limit = 10, .offset = 3})).size(), 1u);
  // Without a query, the most recently updated come first.
  store->put({"a", "b"}, "k1", Json{{"text", "changed"}});
  // Rewriting k1 makes it the most recently updated, so it heads a search without a query.
  EXPECT_EQ(keys_of(store->search({.prefix = {"a"}}))[0], "k1");
}

TEST_P(MemoryStoreTest, ListsNamespacesUnderAPrefix) {
  store->put({"memories", "u1"}, "a", 1);
  store->put({"memories", "u1"}, "b", 2);
  store->put({"memories", "u2", "x"}, "a", 3);
  store->put({"other"}, "a", 4);
  // A namespace holding two items appears once, deeper namespaces come back whole, and {"other"}
  // lies outside the prefix.
  EXPECT_EQ(store->list_namespaces({"memories"}),
            (std::vector<Namespace>{{"memories", "u1"}, {"memories", "u2", "x"}}));
  // With both trailing numbers at 1, one namespace is returned after skipping the first of the
  // three: {"memories","u2","x"}.
  EXPECT_EQ(store->list_namespaces({}, 1, 1), (std::vector<Namespace>{{"memories", "u2", "x"}}));
  // A prefix label must match whole, so "u" matches neither "u1" nor "u2".
  EXPECT_TRUE(store->list_namespaces({"memories", "u"}).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Stores, MemoryStoreTest,
    ::testing::Values(StoreKind{"Sqlite",
                                [](const std::filesystem::path& path) -> std::unique_ptr<MemoryStore> {
                                  return std::make_unique<SqliteMemoryStore>(path, std::nullopt, nullptr);
                                }},
                      StoreKind{"InMemory",
                                [](const std::filesystem::path&) -> std::unique_ptr<MemoryStore> {
                                  return std::make_unique<InMemoryStore>(std::nullopt, nullptr);
                                }}),
    [](const ::testing::TestParamInfo<StoreKind>& info) { return std::string(info.param.name); });

TEST(SqliteMemoryStore, ItemsSurviveReopening) {
  testing::TempDir dir;
  // The first store is a temporary destroyed at the end of this statement, so the next line opens
  // the file afresh.
  SqliteMemoryStore(dir / "memory.db", std::nullopt, nullptr).put({"m"}, "k", Json{{"v", 1}});
  EXPECT_EQ(SqliteMemoryStore(dir / "memory.db", std::nullopt, nullptr).get({"m"}, "k")->value["v"], 1);
}

}  // namespace
}  // namespace corvantis::agent
