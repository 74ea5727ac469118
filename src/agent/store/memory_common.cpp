/*
 * Gathers helpers shared by the memory stores: JSON output of items, namespace checks, and turning
 * values and queries into vectors through an optional embedder. It also ranks and pages search
 * results. An embedding failure is logged and becomes an empty vector. rank then scores that item
 * as having no vector, or, for a query, falls back to counting matching words.
 */
#include "memory_common.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>

#include "corvantis/core/log.h"
#include "corvantis/core/text.h"

namespace corvantis::agent {

using core::Json;

Json to_json(const MemoryItem& item) {
  Json out{{"namespace", item.ns},
           {"key", item.key},
           {"value", item.value},
           {"created_at", item.created_at},
           {"updated_at", item.updated_at}};
  // score is present only on items returned by a search with a query.
  if (item.score) out["score"] = *item.score;
  return out;
}

void check_namespace(const Namespace& ns, bool allow_empty) {
  if (ns.empty() && !allow_empty) throw std::invalid_argument("namespace must have at least one label");
  for (const std::string& label : ns) {
    if (label.empty() || label.find('\x1f') != std::string::npos) {
      throw std::invalid_argument("namespace labels must be non-empty text without control separators");
    }
  }
}

bool has_prefix(const Namespace& ns, const Namespace& prefix) {
  // An empty prefix matches every namespace, and a namespace counts as its own prefix.
  return prefix.size() <= ns.size() && std::equal(prefix.begin(), prefix.end(), ns.begin());
}

std::vector<float> Vectorizer::for_value(const Json& value) const {
  if (!embedder_) return {};
  try {
    // Embeds the value's JSON text as a one-element batch. .at(0) throws on an empty answer, which
    // the handler below catches.
    return embedder_->embed({core::dump_json(value)}, EmbedPurpose::Document).at(0);
  } catch (const std::exception& e) {
    core::log_line(std::string("[checkpoint] memory item stored without embedding: ") + e.what());
    return {};
  }
}

std::vector<float> Vectorizer::for_query(const std::string& query) const {
  if (!embedder_) return {};
  try {
    return embedder_->embed({query}, EmbedPurpose::Query).at(0);
  } catch (const std::exception& e) {
    core::log_line(std::string("[checkpoint] memory search falls back to word matching: ") + e.what());
    return {};
  }
}

namespace {

// nullopt when the item has no vector of the query's size.
std::optional<double> cosine(const std::vector<float>& a, const std::vector<float>& b) {
  // Example: a=(1,0) and b=(1,1) give dot 1, na 1 and nb 2, so the result is about 0.707. A
  // zero-length vector on either side scores 0.0 instead of dividing by zero.
  if (a.size() != b.size() || a.empty()) return std::nullopt;
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += double(a[i]) * b[i];
    na += double(a[i]) * a[i];
    nb += double(b[i]) * b[i];
  }
  return na == 0 || nb == 0 ? 0.0 : dot / (std::sqrt(na) * std::sqrt(nb));
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::string current;
  // The appended space flushes the last word. Bytes from 0x80 upward count as word characters, so
  // UTF-8 letters stay inside words. Repeats are dropped: "Deploy the deploy-key" gives deploy,
  // the, key.
  for (char c : core::to_lower(text) + " ") {
    if (std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80) {
      current += c;
    } else if (!current.empty()) {
      if (std::find(words.begin(), words.end(), current) == words.end()) words.push_back(current);
      current.clear();
    }
  }
  return words;
}

double word_score(const MemoryItem& item, const std::vector<std::string>& words) {
  // This is a substring test over the key and the whole JSON text, field names included, so "log"
  // also matches "catalog". Each distinct query word adds at most 1.
  std::string haystack = core::to_lower(item.key + " " + core::dump_json(item.value));
  double found = 0;
  for (const std::string& word : words) found += haystack.find(word) != std::string::npos ? 1 : 0;
  return found;
}

void score_items(std::vector<StoredItem>& candidates, const std::string& query, const std::vector<float>& query_vector) {
  // With a query vector every candidate stays. Those without a vector of matching size get a
  // nullopt score and sort last.
  if (!query_vector.empty()) {
    for (StoredItem& c : candidates) c.item.score = cosine(c.vector, query_vector);
    return;
  }
  std::vector<std::string> words = words_of(query);
  for (StoredItem& c : candidates) c.item.score = word_score(c.item, words);
  // Every candidate was scored just above, so dereferencing is valid. A query with no words at
  // all, such as only punctuation, removes every candidate.
  std::erase_if(candidates, [](const StoredItem& c) { return *c.item.score <= 0; });
}

}  // namespace

std::vector<MemoryItem> rank(std::vector<StoredItem> candidates, const MemorySearch& search,
                             const std::vector<float>& query_vector) {
  if (search.query) score_items(candidates, *search.query, query_vector);
  // Scored items first, best score first; then the most recently updated.
  std::stable_sort(candidates.begin(), candidates.end(), [](const StoredItem& a, const StoredItem& b) {
    const auto& x = a.item.score;
    const auto& y = b.item.score;
    // Scored items go before unscored ones, then higher scores first. Ties fall to the newer
    // updated_at, compared as ISO text. The stable sort keeps the input order for full ties.
    if (x.has_value() != y.has_value()) return x.has_value();
    if (x && *x != *y) return *x > *y;
    return a.item.updated_at > b.item.updated_at;
  });
  std::vector<MemoryItem> out;
  // An offset at or past the end gives an empty page.
  for (std::size_t i = search.offset; i < candidates.size() && out.size() < search.limit; ++i) {
    out.push_back(std::move(candidates[i].item));
  }
  return out;
}

std::vector<Namespace> page_namespaces(std::vector<Namespace> all, std::size_t limit, std::size_t offset) {
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  if (offset >= all.size()) return {};
  auto first = all.begin() + static_cast<std::ptrdiff_t>(offset);
  // Example: with 5 distinct namespaces, offset 3 and limit 10, the last two are returned. With
  // limit 1, only the fourth is returned.
  auto last = all.size() - offset > limit ? first + static_cast<std::ptrdiff_t>(limit) : all.end();
  return std::vector<Namespace>(first, last);
}

}  // namespace corvantis::agent
