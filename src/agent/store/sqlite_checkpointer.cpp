/*
 * Persists per-thread agent state snapshots in SQLite. Messages are stored once per position and
 * shared by all snapshots of a thread. The context and scope channels get a new versioned row only
 * when their text changes. Each checkpoint row records a message count and the two channel
 * versions, plus the summarized and budget JSON and the metadata. A per-thread cache, filled from
 * the database on first use, lets save write only what changed. One mutex serializes every call on
 * the single connection.
 */
#include "corvantis/agent/store/sqlite_checkpointer.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "corvantis/agent/store/checkpoint_id.h"
#include "corvantis/agent/store/sqlite.h"
#include "corvantis/agent/store/store_paths.h"
#include "summarized_refs.h"

namespace corvantis::agent {

using core::Json;

namespace {

// Every statement below uses the empty checkpoint_ns. Messages are keyed by seq alone, so a
// snapshot reads the first message_count rows of its thread.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS checkpoints (
  thread_id TEXT NOT NULL,
  checkpoint_ns TEXT NOT NULL DEFAULT '',
  checkpoint_id TEXT NOT NULL,
  message_count INTEGER NOT NULL,
  context_version INTEGER NOT NULL,
  scope_version INTEGER NOT NULL,
  channels TEXT NOT NULL,
  metadata TEXT NOT NULL,
  PRIMARY KEY (thread_id, checkpoint_ns, checkpoint_id)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS writes (
  thread_id TEXT NOT NULL,
  checkpoint_ns TEXT NOT NULL DEFAULT '',
  checkpoint_id TEXT NOT NULL,
  task_id TEXT NOT NULL,
  idx INTEGER NOT NULL,
  channel TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY (thread_id, checkpoint_ns, checkpoint_id, task_id, idx)
);
CREATE TABLE IF NOT EXISTS messages (
  thread_id TEXT NOT NULL,
  checkpoint_ns TEXT NOT NULL DEFAULT '',
  seq INTEGER NOT NULL,
  message_id TEXT NOT NULL,
  body TEXT NOT NULL,
  PRIMARY KEY (thread_id, checkpoint_ns, seq)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS channel_values (
  thread_id TEXT NOT NULL,
  checkpoint_ns TEXT NOT NULL DEFAULT '',
  channel TEXT NOT NULL,
  version INTEGER NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY (thread_id, checkpoint_ns, channel, version)
) WITHOUT ROWID;
)sql";

// A channel stored apart from the snapshots, written again only when its value changes.
struct Versioned {
  long long version = 0;  // 0: never stored
  std::string text;
};

// Example: {3,"A"} given "A" stays {3,"A"}, and given "B" becomes {4,"B"}. A never-stored {0,""}
// becomes {1,text} for any text, empty included.
Versioned next_version(const Versioned& current, std::string text) {
  if (current.version > 0 && current.text == text) return current;
  return {current.version + 1, std::move(text)};
}

// What this connection knows a thread's rows hold, so that a save writes only what changed.
struct ThreadCache {
  std::string last_id;
  // The index is the message's seq.
  std::vector<std::string> message_ids;  // message_id of rows seq 0..n-1
  Versioned context;
  Versioned scope;
};

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }
std::optional<std::string> text_or_null(const Json& value) {
  return value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
}

std::string scope_text(const AgentState& state) {
  return core::dump_json(Json{{"project_id", optional_text(state.project_id)},
                              {"project_root", optional_text(state.project_root)},
                              {"language", optional_text(state.language)}});
}

// Searches from the end, so the last occurrence wins. Returns npos when the id is absent.
std::size_t position_of(const std::vector<Message>& messages, const std::string& id) {
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (messages[i].id == id) return i;
  }
  return std::string::npos;
}

// How far back from the end of what was stored a save compares message ids. Another turn on the same
// thread can only have diverged near the end (both grew from the same snapshot), and comparing the
// whole conversation would cost a cache miss per message on every save of a long thread.
constexpr std::size_t kRecheckedTail = 64;

// Positions whose row must be (re)written: the changed messages, new positions, and recent positions
// whose stored message is not the one the state holds there (rows another turn left).
std::vector<std::size_t> rows_to_write(const std::vector<std::string>& stored_ids, const std::vector<Message>& messages,
                                       const std::vector<Message>& changed) {
  std::size_t common = std::min(stored_ids.size(), messages.size());
  std::vector<std::size_t> rows;
  // Example: with 100 stored ids and 102 messages, positions 36 to 101 are checked, and 100 and
  // 101 are new. When the state is shorter (10 stored, 8 held), rows 8 and 9 stay in the table,
  // but the snapshot's count of 8 leaves them out.
  for (std::size_t i = common > kRecheckedTail ? common - kRecheckedTail : 0; i < messages.size(); ++i) {
    if (i >= stored_ids.size() || stored_ids[i] != messages[i].id) rows.push_back(i);
  }
  for (const Message& message : changed) {
    std::size_t pos = position_of(messages, message.id);
    // Changed messages that the state no longer holds are ignored.
    if (pos != std::string::npos) rows.push_back(pos);
  }
  std::sort(rows.begin(), rows.end());
  // Sorted and made unique so that each row is written once.
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

Json parse_stored(const std::string& text) {
  Json value = core::parse_json_or_discarded(text);
  // Malformed stored JSON throws instead of loading a partial state.
  if (value.is_discarded()) throw std::runtime_error("checkpoint database holds a malformed value");
  return value;
}

}  // namespace

struct SqliteCheckpointer::Impl {
  explicit Impl(const std::filesystem::path& path) : db(path) {}

  std::mutex mutex;
  sqlite::Connection db;
  // Members initialize in declaration order, so the schema is created after db opens and before
  // the statements below are prepared against its tables.
  bool schema_ready = (db.enable_wal(), db.exec(kSchema), true);
  // LIMIT 2: the newest row is the snapshot, and the second supplies latest's parent_id.
  sqlite::Statement newest_ids = db.prepare(
      "SELECT checkpoint_id, message_count, context_version, scope_version, channels, metadata FROM checkpoints "
      "WHERE thread_id = ?1 AND checkpoint_ns = '' ORDER BY checkpoint_id DESC LIMIT 2");
  sqlite::Statement stored_ids =
      db.prepare("SELECT message_id FROM messages WHERE thread_id = ?1 AND checkpoint_ns = '' ORDER BY seq");
  sqlite::Statement newest_channel = db.prepare(
      "SELECT version, value FROM channel_values WHERE thread_id = ?1 AND checkpoint_ns = '' AND channel = ?2 "
      "ORDER BY version DESC LIMIT 1");
  sqlite::Statement channel_at = db.prepare(
      "SELECT value FROM channel_values WHERE thread_id = ?1 AND checkpoint_ns = '' AND channel = ?2 AND version = ?3");
  sqlite::Statement put_message = db.prepare(
      "INSERT OR REPLACE INTO messages (thread_id, checkpoint_ns, seq, message_id, body) VALUES (?1, '', ?2, ?3, ?4)");
  sqlite::Statement put_channel = db.prepare(
      "INSERT OR REPLACE INTO channel_values (thread_id, checkpoint_ns, channel, version, value) "
      "VALUES (?1, '', ?2, ?3, ?4)");
  sqlite::Statement put_checkpoint = db.prepare(
      "INSERT INTO checkpoints (thread_id, checkpoint_ns, checkpoint_id, message_count, context_version, "
      "scope_version, channels, metadata) VALUES (?1, '', ?2, ?3, ?4, ?5, ?6, ?7)");
  sqlite::Statement load_messages = db.prepare(
      "SELECT body FROM messages WHERE thread_id = ?1 AND checkpoint_ns = '' AND seq < ?2 ORDER BY seq");
  sqlite::Statement load_writes = db.prepare(
      "SELECT task_id, channel, value FROM writes WHERE thread_id = ?1 AND checkpoint_ns = '' AND checkpoint_id = ?2 "
      "ORDER BY idx");
  // One query returns whether the snapshot exists and the next idx: max+1, or 0 when the snapshot
  // has no writes.
  sqlite::Statement next_write_idx = db.prepare(
      "SELECT (SELECT count(*) FROM checkpoints WHERE thread_id = ?1 AND checkpoint_ns = '' AND checkpoint_id = ?2), "
      "(SELECT coalesce(max(idx) + 1, 0) FROM writes WHERE thread_id = ?1 AND checkpoint_ns = '' AND "
      "checkpoint_id = ?2)");
  sqlite::Statement put_write = db.prepare(
      "INSERT INTO writes (thread_id, checkpoint_ns, checkpoint_id, task_id, idx, channel, value) "
      "VALUES (?1, '', ?2, ?3, ?4, ?5, ?6)");
  sqlite::Statement list_rows = db.prepare(
      "SELECT checkpoint_id, metadata FROM checkpoints WHERE thread_id = ?1 AND checkpoint_ns = '' "
      "ORDER BY checkpoint_id DESC");
  // An entry lives until delete_thread removes it.
  std::unordered_map<std::string, ThreadCache> threads;

  ThreadCache& cache_for(const std::string& thread_id);
  Versioned newest_value(const std::string& thread_id, const char* channel);
  void write_channel(const std::string& thread_id, const char* channel, const Versioned& before, const Versioned& after);
  std::vector<Message> messages_below(const std::string& thread_id, long long count);
  Json channel_value(const std::string& thread_id, const char* channel, long long version);
  std::vector<PendingWrite> writes_of(const std::string& thread_id, const std::string& checkpoint_id);
};

Versioned SqliteCheckpointer::Impl::newest_value(const std::string& thread_id, const char* channel) {
  sqlite::StatementScope scope(newest_channel);
  newest_channel.bind(1, thread_id).bind(2, channel);
  // No row gives {0,""}, meaning the channel was never stored.
  if (!newest_channel.step()) return {};
  return {newest_channel.integer(0), newest_channel.text(1)};
}

// A thread's first use loads its newest id, all of its message ids, and the newest context and
// scope versions.
ThreadCache& SqliteCheckpointer::Impl::cache_for(const std::string& thread_id) {
  auto found = threads.find(thread_id);
  if (found != threads.end()) return found->second;
  ThreadCache cache;
  {
    sqlite::StatementScope scope(newest_ids);
    newest_ids.bind(1, thread_id);
    if (newest_ids.step()) cache.last_id = newest_ids.text(0);
  }
  {
    sqlite::StatementScope scope(stored_ids);
    stored_ids.bind(1, thread_id);
    while (stored_ids.step()) cache.message_ids.push_back(stored_ids.text(0));
  }
  cache.context = newest_value(thread_id, "context");
  cache.scope = newest_value(thread_id, "scope");
  return threads.emplace(thread_id, std::move(cache)).first->second;
}

void SqliteCheckpointer::Impl::write_channel(const std::string& thread_id, const char* channel, const Versioned& before,
                                             const Versioned& after) {
  // Equal versions mean next_version kept the stored value, so there is nothing to write.
  if (after.version == before.version) return;
  put_channel.bind(1, thread_id).bind(2, channel).bind(3, after.version).bind(4, after.text);
  put_channel.run();
}

std::vector<Message> SqliteCheckpointer::Impl::messages_below(const std::string& thread_id, long long count) {
  std::vector<Message> messages;
  messages.reserve(static_cast<std::size_t>(count));
  sqlite::StatementScope scope(load_messages);
  load_messages.bind(1, thread_id).bind(2, count);
  while (load_messages.step()) messages.push_back(message_from_json(parse_stored(load_messages.text(0))));
  // Fewer rows than the snapshot's count means the tables disagree, and loading throws.
  if (static_cast<long long>(messages.size()) != count) {
    throw std::runtime_error("checkpoint database lacks messages of thread " + thread_id);
  }
  return messages;
}

Json SqliteCheckpointer::Impl::channel_value(const std::string& thread_id, const char* channel, long long version) {
  sqlite::StatementScope scope(channel_at);
  channel_at.bind(1, thread_id).bind(2, channel).bind(3, version);
  if (!channel_at.step()) throw std::runtime_error(std::string("checkpoint database lacks the ") + channel + " value");
  return parse_stored(channel_at.text(0));
}

std::vector<PendingWrite> SqliteCheckpointer::Impl::writes_of(const std::string& thread_id,
                                                              const std::string& checkpoint_id) {
  std::vector<PendingWrite> writes;
  sqlite::StatementScope scope(load_writes);
  load_writes.bind(1, thread_id).bind(2, checkpoint_id);
  while (load_writes.step()) {
    writes.push_back({load_writes.text(0), load_writes.text(1), parse_stored(load_writes.text(2))});
  }
  return writes;
}

SqliteCheckpointer::SqliteCheckpointer(const std::filesystem::path& path) : impl_(std::make_unique<Impl>(path)) {}
SqliteCheckpointer::~SqliteCheckpointer() = default;

std::string SqliteCheckpointer::save(const std::string& thread_id, const AgentState& state,
                                     const std::vector<Message>& changed, const Json& metadata) {
  std::lock_guard lock(impl_->mutex);
  ThreadCache& cache = impl_->cache_for(thread_id);
  std::vector<std::size_t> rows = rows_to_write(cache.message_ids, state.messages, changed);
  Versioned context = next_version(cache.context, core::dump_json(state.context));
  Versioned scope = next_version(cache.scope, scope_text(state));
  // Passing last_id keeps this id ordered after the thread's previous one. newest_ids and list
  // rely on that order.
  std::string id = new_checkpoint_id(cache.last_id);
  Json channels{{"summarized", encode_summarized(state.summarized_messages, state.messages)}, {"budget", state.budget}};

  // Message rows, channel rows and the checkpoint row commit together. A throw rolls all of them
  // back before the cache is touched, so the cache keeps matching the database.
  sqlite::Transaction transaction(impl_->db);
  for (std::size_t seq : rows) {
    const Message& message = state.messages[seq];
    impl_->put_message.bind(1, thread_id).bind(2, static_cast<long long>(seq)).bind(3, message.id);
    impl_->put_message.bind(4, core::dump_json(to_json(message)));
    impl_->put_message.run();
  }
  impl_->write_channel(thread_id, "context", cache.context, context);
  impl_->write_channel(thread_id, "scope", cache.scope, scope);
  impl_->put_checkpoint.bind(1, thread_id).bind(2, id).bind(3, static_cast<long long>(state.messages.size()));
  impl_->put_checkpoint.bind(4, context.version).bind(5, scope.version);
  impl_->put_checkpoint.bind(6, core::dump_json(channels)).bind(7, core::dump_json(metadata));
  impl_->put_checkpoint.run();
  transaction.commit();

  // The cache grows but never shrinks, matching rows past the state's length that stay in the
  // table.
  if (cache.message_ids.size() < state.messages.size()) cache.message_ids.resize(state.messages.size());
  for (std::size_t seq : rows) cache.message_ids[seq] = state.messages[seq].id;
  cache.context = std::move(context);
  cache.scope = std::move(scope);
  cache.last_id = id;
  return id;
}

void SqliteCheckpointer::save_writes(const std::string& thread_id, const std::string& checkpoint_id,
                                     const std::vector<PendingWrite>& writes) {
  std::lock_guard lock(impl_->mutex);
  sqlite::Transaction transaction(impl_->db);
  long long idx = 0;
  {
    sqlite::StatementScope scope(impl_->next_write_idx);
    impl_->next_write_idx.bind(1, thread_id).bind(2, checkpoint_id);
    impl_->next_write_idx.step();
    // A count of 0 means the snapshot does not exist. The throw leaves the transaction to roll
    // back in its destructor.
    if (impl_->next_write_idx.integer(0) == 0) {
      throw std::invalid_argument("thread " + thread_id + " has no snapshot " + checkpoint_id);
    }
    // New writes follow the existing ones: with idx 0 to 2 stored, this batch starts at 3.
    idx = impl_->next_write_idx.integer(1);
  }
  for (const PendingWrite& write : writes) {
    impl_->put_write.bind(1, thread_id).bind(2, checkpoint_id).bind(3, write.task_id).bind(4, idx++);
    impl_->put_write.bind(5, write.channel).bind(6, core::dump_json(write.value));
    impl_->put_write.run();
  }
  transaction.commit();
}

std::optional<Snapshot> SqliteCheckpointer::latest(const std::string& thread_id) {
  std::lock_guard lock(impl_->mutex);
  Snapshot snapshot;
  long long count = 0, context_version = 0, scope_version = 0;
  Json channels;
  {
    sqlite::Statement& rows = impl_->newest_ids;
    sqlite::StatementScope scope(rows);
    rows.bind(1, thread_id);
    // A thread with no checkpoint has no snapshot.
    if (!rows.step()) return std::nullopt;
    snapshot.info.checkpoint_id = rows.text(0);
    count = rows.integer(1);
    context_version = rows.integer(2);
    scope_version = rows.integer(3);
    channels = parse_stored(rows.text(4));
    snapshot.info.metadata = parse_stored(rows.text(5));
    // The second-newest row is the parent.
    if (rows.step()) snapshot.info.parent_id = rows.text(0);
  }
  AgentState& state = snapshot.state;
  state.messages = impl_->messages_below(thread_id, count);
  state.summarized_messages = decode_summarized(channels.value("summarized", Json::array()), state.messages);
  state.budget = channels.value("budget", Json::object());
  state.context = impl_->channel_value(thread_id, "context", context_version);
  Json scope = impl_->channel_value(thread_id, "scope", scope_version);
  // Values that are not strings, null included, become nullopt.
  state.project_id = text_or_null(scope.value("project_id", Json()));
  state.project_root = text_or_null(scope.value("project_root", Json()));
  state.language = text_or_null(scope.value("language", Json()));
  snapshot.pending_writes = impl_->writes_of(thread_id, snapshot.info.checkpoint_id);
  return snapshot;
}

std::vector<SnapshotInfo> SqliteCheckpointer::list(const std::string& thread_id) {
  std::lock_guard lock(impl_->mutex);
  std::vector<SnapshotInfo> out;
  sqlite::StatementScope scope(impl_->list_rows);
  impl_->list_rows.bind(1, thread_id);
  while (impl_->list_rows.step()) {
    // Rows come newest first, so each row's parent is the row after it, and the oldest row has
    // none.
    if (!out.empty()) out.back().parent_id = impl_->list_rows.text(0);
    out.push_back({impl_->list_rows.text(0), std::nullopt, parse_stored(impl_->list_rows.text(1))});
  }
  return out;
}

void SqliteCheckpointer::delete_thread(const std::string& thread_id) {
  std::lock_guard lock(impl_->mutex);
  sqlite::Transaction transaction(impl_->db);
  for (const char* table : {"checkpoints", "writes", "messages", "channel_values"}) {
    // All four deletes share one transaction. The cache entry is dropped only after the commit, so
    // a failure leaves both the database and the cache unchanged.
    sqlite::Statement statement = impl_->db.prepare(std::string("DELETE FROM ") + table + " WHERE thread_id = ?1");
    statement.bind(1, thread_id);
    statement.run();
  }
  transaction.commit();
  impl_->threads.erase(thread_id);
}

Checkpointer& get_checkpointer() {
  static std::mutex mutex;
  static SqliteCheckpointer* instance = nullptr;  // never destroyed: threads may use it until exit
  std::lock_guard lock(mutex);
  // The first call opens the database at checkpoint_path. The mutex makes sure only one instance
  // is ever created.
  if (!instance) instance = new SqliteCheckpointer(checkpoint_path());
  return *instance;
}

}  // namespace corvantis::agent
