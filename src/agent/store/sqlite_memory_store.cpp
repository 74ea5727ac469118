/*
 * Persists memory items in an SQLite database. One table holds each item's JSON value and
 * timestamps, keyed by encoded namespace and key, and a second table holds the item's optional
 * embedding under the same key. Writes embed the value first, then take the store's mutex and
 * change both tables in one transaction. Reads and namespace listings run entirely under the
 * mutex. Searches select a namespace subtree as a range of encoded prefixes and pass the
 * candidates to rank only after releasing the mutex. All SQL runs through statements that Impl
 * prepares once and caches.
 */
#include "corvantis/agent/store/sqlite_memory_store.h"

#include <cstring>
#include <map>
#include <mutex>

#include "corvantis/agent/store/sqlite.h"
#include "corvantis/core/text.h"
#include "corvantis/core/time.h"
#include "memory_common.h"

namespace corvantis::agent {

using core::Json;

namespace {

// Both tables share the (prefix, key) primary key, so an item has at most one row in each, and an
// upsert on that pair replaces the row.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS store (
  prefix TEXT NOT NULL,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (prefix, key)
);
CREATE TABLE IF NOT EXISTS store_vectors (
  prefix TEXT NOT NULL,
  key TEXT NOT NULL,
  embedding BLOB NOT NULL,
  PRIMARY KEY (prefix, key)
);
)sql";

// Every label followed by the unit separator, so that a namespace prefix is a text prefix and
// ("a", "b") never matches ("a", "bc").
std::string encode_namespace(const Namespace& ns) {
  std::string out;
  for (const std::string& label : ns) out += label + '\x1f';
  return out;
}

// Reverses encode_namespace: "a\x1fb\x1f" splits into "a", "b" and a trailing empty piece, which
// is then dropped.
Namespace decode_namespace(const std::string& text) {
  Namespace ns = core::split(text, '\x1f');
  ns.pop_back();  // the empty piece after the last separator
  return ns;
}

// The exclusive upper bound of the texts that start with `lower`; nullopt for the empty prefix.
std::optional<std::string> upper_bound_of(std::string lower) {
  // An empty prefix selects the whole store, so the query's "?2 IS NULL" branch leaves the range
  // unbounded above.
  if (lower.empty()) return std::nullopt;
  // Example: ("a","b") encodes as "a\x1fb\x1f", and replacing the last byte gives "a\x1fb\x20".
  // Every text starting with "a\x1fb\x1f" sorts below that bound, while "a\x1fc\x1f" sorts above
  // it.
  lower.back() = '\x20';  // the byte after the separator
  return lower;
}

// Copies the blob into whole floats. Trailing bytes that do not fill a float are dropped, and a
// blob shorter than one float gives an empty vector.
std::vector<float> vector_of(std::string_view blob) {
  std::vector<float> out(blob.size() / sizeof(float));
  if (!out.empty()) std::memcpy(out.data(), blob.data(), out.size() * sizeof(float));
  return out;
}

// Stored text that does not parse as JSON comes back as null instead of throwing.
Json parse_value(const std::string& text) {
  Json value = core::parse_json_or_discarded(text);
  return value.is_discarded() ? Json(nullptr) : value;
}

}  // namespace

struct SqliteMemoryStore::Impl {
  explicit Impl(const std::filesystem::path& path) : db(path) {
    // Forces a read at construction, so a file that is not a database throws out of the
    // constructor rather than failing later; open_store catches that and falls back to memory.
    db.scalar("SELECT count(*) FROM sqlite_master");  // fails now when the file is not a database
    try {
      db.enable_wal();
      db.exec(kSchema);
    } catch (const sqlite::SqliteError&) {
      // A store whose tables cannot be made still opens; each operation then reports the problem.
    }
  }

  // The cache is keyed by the SQL text, and the transparent comparator lets a const char* be
  // looked up without building a string. Callers must hold mutex, because the cached statements
  // are shared and reused across calls.
  sqlite::Statement& statement(const char* sql) {
    auto it = statements.find(sql);
    if (it == statements.end()) it = statements.emplace(sql, db.prepare(sql)).first;
    return it->second;
  }

  // Serializes every use of db and of the cached statements.
  std::mutex mutex;
  sqlite::Connection db;
  std::map<std::string, sqlite::Statement, std::less<>> statements;  // prepared on first use
};

// The embedder is kept only when an index config is given; otherwise null is stored and passed to
// each Vectorizer.
SqliteMemoryStore::SqliteMemoryStore(const std::filesystem::path& path, std::optional<IndexConfig> index,
                                     std::shared_ptr<Embedder> embedder)
    : index_(std::move(index)), embedder_(index_ ? std::move(embedder) : nullptr), impl_(std::make_unique<Impl>(path)) {}

SqliteMemoryStore::~SqliteMemoryStore() = default;

void SqliteMemoryStore::put(const Namespace& ns, const std::string& key, const Json& value) {
  check_namespace(ns, false);
  // The embedding is computed before the lock is taken, so a slow embedder does not block other
  // store calls.
  std::vector<float> vector = Vectorizer(embedder_).for_value(value);
  std::string prefix = encode_namespace(ns);
  std::string now = core::iso_utc(core::now());
  std::lock_guard lock(impl_->mutex);
  sqlite::Transaction transaction(impl_->db);
  // ?4 fills both timestamps on insert. The conflict branch updates only value and updated_at, so
  // created_at keeps the time of the first write.
  impl_->statement(
           "INSERT INTO store (prefix, key, value, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4) "
           "ON CONFLICT (prefix, key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at")
      .bind(1, prefix).bind(2, key).bind(3, core::dump_json(value)).bind(4, now).run();
  // A value with no vector deletes any embedding left by an earlier put, so search never ranks the
  // item by an outdated one.
  if (vector.empty()) {
    impl_->statement("DELETE FROM store_vectors WHERE prefix = ?1 AND key = ?2").bind(1, prefix).bind(2, key).run();
  } else {
    impl_->statement("INSERT OR REPLACE INTO store_vectors (prefix, key, embedding) VALUES (?1, ?2, ?3)")
        .bind(1, prefix).bind(2, key).bind_blob(3, vector.data(), vector.size() * sizeof(float)).run();
  }
  // The item row and its embedding change are committed together.
  transaction.commit();
}

std::optional<MemoryItem> SqliteMemoryStore::get(const Namespace& ns, const std::string& key) {
  std::lock_guard lock(impl_->mutex);
  sqlite::Statement& query =
      impl_->statement("SELECT value, created_at, updated_at FROM store WHERE prefix = ?1 AND key = ?2");
  sqlite::StatementScope scope(query);
  query.bind(1, encode_namespace(ns)).bind(2, key);
  // Returns nullopt when there is no row for this exact prefix and key.
  if (!query.step()) return std::nullopt;
  return MemoryItem{ns, key, parse_value(query.text(0)), query.text(1), query.text(2), std::nullopt};
}

void SqliteMemoryStore::remove(const Namespace& ns, const std::string& key) {
  std::string prefix = encode_namespace(ns);
  std::lock_guard lock(impl_->mutex);
  sqlite::Transaction transaction(impl_->db);
  impl_->statement("DELETE FROM store WHERE prefix = ?1 AND key = ?2").bind(1, prefix).bind(2, key).run();
  // Both deletes run in one transaction; removing an absent key changes nothing.
  impl_->statement("DELETE FROM store_vectors WHERE prefix = ?1 AND key = ?2").bind(1, prefix).bind(2, key).run();
  transaction.commit();
}

std::vector<MemoryItem> SqliteMemoryStore::search(const MemorySearch& search) {
  check_namespace(search.prefix, true);
  // Without query text, no vector is computed and an empty vector is passed to rank.
  std::vector<float> query_vector =
      search.query ? Vectorizer(embedder_).for_query(*search.query) : std::vector<float>();
  std::string lower = encode_namespace(search.prefix);
  std::vector<StoredItem> candidates;
  {
    std::lock_guard lock(impl_->mutex);
    // The LEFT JOIN keeps items that have no embedding. The prefix bounds select the namespace and
    // every namespace beneath it.
    sqlite::Statement& query = impl_->statement(
        "SELECT s.prefix, s.key, s.value, s.created_at, s.updated_at, v.embedding FROM store s "
        "LEFT JOIN store_vectors v ON v.prefix = s.prefix AND v.key = s.key "
        "WHERE s.prefix >= ?1 AND (?2 IS NULL OR s.prefix < ?2)");
    sqlite::StatementScope scope(query);
    query.bind(1, lower).bind(2, upper_bound_of(lower));
    while (query.step()) {
      MemoryItem item{decode_namespace(query.text(0)), query.text(1), parse_value(query.text(2)), query.text(3),
                      query.text(4), std::nullopt};
      candidates.push_back({std::move(item), vector_of(query.blob(5))});
    }
  }
  // Ranking, filtering and limits all happen in rank, which runs after the mutex is released.
  return rank(std::move(candidates), search, query_vector);
}

std::vector<Namespace> SqliteMemoryStore::list_namespaces(const Namespace& prefix, std::size_t limit,
                                                          std::size_t offset) {
  std::string lower = encode_namespace(prefix);
  std::vector<Namespace> all;
  std::lock_guard lock(impl_->mutex);
  // DISTINCT returns each stored namespace once. Every match is read before page_namespaces
  // applies offset and limit, so the cost grows with the size of the subtree, not the size of the
  // page.
  sqlite::Statement& query =
      impl_->statement("SELECT DISTINCT prefix FROM store WHERE prefix >= ?1 AND (?2 IS NULL OR prefix < ?2)");
  sqlite::StatementScope scope(query);
  query.bind(1, lower).bind(2, upper_bound_of(lower));
  while (query.step()) all.push_back(decode_namespace(query.text(0)));
  return page_namespaces(std::move(all), limit, offset);
}

}  // namespace corvantis::agent
