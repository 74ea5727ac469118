/*
 * Reads a "provider:model" spec from CORVANTIS_EMBEDDINGS_MODEL and turns it into an IndexConfig.
 * It then embeds batches of texts through the OpenAI or Cohere HTTP API over an injected
 * transport. index_config_from_env decides whether embedding is available and which vector width
 * to expect. HttpEmbedder::embed builds the provider's request, rejects non-2xx or non-JSON
 * answers, and parses the vectors back into input order. It checks every vector against the
 * configured width before returning.
 */
#include "corvantis/agent/store/embeddings.h"

#include <charconv>
#include <map>
#include <stdexcept>

#include "corvantis/core/env.h"
#include "corvantis/core/text.h"

namespace corvantis::agent {

using core::Json;

namespace {

// Widths for known specs, consulted only when CORVANTIS_EMBEDDINGS_DIMS is unset. Lookup uses the
// whole spec, provider prefix included, with exact case.
const std::map<std::string, int, std::less<>>& known_dims() {
  static const std::map<std::string, int, std::less<>> table{
      {"openai:text-embedding-3-small", 1536}, {"openai:text-embedding-3-large", 3072},
      {"openai:text-embedding-ada-002", 1536}, {"cohere:embed-english-v3.0", 1024},
      {"cohere:embed-multilingual-v3.0", 1024}};
  return table;
}

// Accepts surrounding whitespace and one leading '+', which from_chars would not take. For
// example, " +768 " gives 768, while "0", "-5" or "12abc" throw.
int dims_setting(const std::string& text) {
  std::string_view trimmed = core::trim(text);
  if (!trimmed.empty() && trimmed.front() == '+') trimmed.remove_prefix(1);
  int value = 0;
  auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  if (trimmed.empty() || ec != std::errc() || end != trimmed.data() + trimmed.size() || value <= 0) {
    throw std::invalid_argument("CORVANTIS_EMBEDDINGS_DIMS must be a positive integer, got '" + text + "'");
  }
  return value;
}

// Example: "OpenAI:text-embedding-3-small" gives provider "openai" and model
// "text-embedding-3-small". A spec without a colon is used whole for both.
std::string provider_of(const std::string& spec) { return core::to_lower(spec.substr(0, spec.find(':'))); }
std::string model_of(const std::string& spec) {
  auto colon = spec.find(':');
  return colon == std::string::npos ? spec : spec.substr(colon + 1);
}

std::string base_url(const char* variable, const char* fallback) {
  std::string url = core::Env::get_or(variable, fallback);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::vector<float> to_vector(const Json& value) {
  if (!value.is_array()) throw std::runtime_error("embeddings answer holds no vector");
  std::vector<float> out;
  out.reserve(value.size());
  for (const Json& number : value) out.push_back(number.get<float>());
  return out;
}

net::HttpRequest openai_request(const std::string& model, int dims, const std::vector<std::string>& texts) {
  Json body{{"model", model}, {"input", texts}};
  // Only text-embedding-3 models are sent "dimensions". Other models, such as ada-002, must
  // already return the configured width or embed rejects their vectors.
  if (model.starts_with("text-embedding-3")) body["dimensions"] = dims;
  net::HttpRequest request;
  request.method = "POST";
  request.url = base_url("OPENAI_BASE_URL", "https://api.openai.com/v1") + "/embeddings";
  request.json(body).header("Authorization", "Bearer " + core::Env::get_or("OPENAI_API_KEY", ""));
  return request;
}

std::vector<std::vector<float>> openai_vectors(const Json& answer, std::size_t count) {
  std::vector<std::vector<float>> out(count);
  // Each vector is placed by the answer's "index" (0 when absent), so answers in any order land in
  // the right slot. Indexes at or past `count` are ignored. Slots that are never filled stay empty
  // and then fail embed's width check.
  for (const Json& item : answer.at("data")) {
    std::size_t index = item.value("index", std::size_t{0});
    if (index < count) out[index] = to_vector(item.at("embedding"));
  }
  return out;
}

net::HttpRequest cohere_request(const std::string& model, EmbedPurpose purpose, const std::vector<std::string>& texts) {
  Json body{{"model", model},
            {"texts", texts},
            {"input_type", purpose == EmbedPurpose::Query ? "search_query" : "search_document"},
            {"embedding_types", Json::array({"float"})}};
  net::HttpRequest request;
  request.method = "POST";
  request.url = base_url("COHERE_BASE_URL", "https://api.cohere.com/v1") + "/embed";
  request.json(body).header("Authorization", "Bearer " + core::Env::get_or("COHERE_API_KEY", ""));
  return request;
}

// Cohere answers {"embeddings": {"float": [...]}} when types are asked for, else {"embeddings": [...]}.
std::vector<std::vector<float>> cohere_vectors(const Json& answer) {
  const Json& embeddings = answer.at("embeddings");
  const Json& list = embeddings.is_object() ? embeddings.at("float") : embeddings;
  std::vector<std::vector<float>> out;
  for (const Json& vector : list) out.push_back(to_vector(vector));
  return out;
}

}  // namespace

// Returns nullopt when the model is unset, when the provider is neither openai nor cohere, or when
// that provider's API key variable is unset. An explicit DIMS overrides the table, and a malformed
// DIMS throws instead of returning nullopt. An unknown spec with no DIMS keeps IndexConfig's
// default width.
std::optional<IndexConfig> index_config_from_env() {
  std::optional<std::string> spec = core::Env::get("CORVANTIS_EMBEDDINGS_MODEL");
  if (!spec) return std::nullopt;
  std::string provider = provider_of(*spec);
  if (provider == "openai" && !core::Env::is_set("OPENAI_API_KEY")) return std::nullopt;
  if (provider == "cohere" && !core::Env::is_set("COHERE_API_KEY")) return std::nullopt;
  if (provider != "openai" && provider != "cohere") return std::nullopt;
  IndexConfig config;
  config.embed = *spec;
  if (auto dims = core::Env::get("CORVANTIS_EMBEDDINGS_DIMS")) {
    config.dims = dims_setting(*dims);
  } else if (auto known = known_dims().find(*spec); known != known_dims().end()) {
    config.dims = known->second;
  }
  return config;
}

HttpEmbedder::HttpEmbedder(IndexConfig config, net::Transport& transport)
    : config_(std::move(config)), transport_(transport) {}

std::vector<std::vector<float>> HttpEmbedder::embed(const std::vector<std::string>& texts, EmbedPurpose purpose) {
  // An empty batch returns at once, without any request.
  if (texts.empty()) return {};
  bool openai = provider_of(config_.embed) == "openai";
  std::string model = model_of(config_.embed);
  // Any provider other than "openai" takes the Cohere path.
  net::HttpRequest request = openai ? openai_request(model, config_.dims, texts) : cohere_request(model, purpose, texts);
  request.timeout = std::chrono::seconds(30);
  net::HttpResponse response = transport_.send(request);
  if (response.status < 200 || response.status >= 300) {
    // The error carries only a prefix of the body, cut by core::utf8_prefix at 200.
    throw std::runtime_error("embeddings request failed with HTTP " + std::to_string(response.status) + ": " +
                             core::utf8_prefix(response.body, 200));
  }
  Json answer = response.json();
  if (answer.is_discarded()) throw std::runtime_error("embeddings answer is not JSON");
  std::vector<std::vector<float>> vectors = openai ? openai_vectors(answer, texts.size()) : cohere_vectors(answer);
  // This mostly guards Cohere, whose vectors are appended in answer order. OpenAI's list is
  // pre-sized to the input count.
  if (vectors.size() != texts.size()) throw std::runtime_error("embeddings answer has the wrong number of vectors");
  for (const auto& vector : vectors) {
    if (vector.size() != static_cast<std::size_t>(config_.dims)) {
      throw std::runtime_error("embedding has " + std::to_string(vector.size()) + " dimensions, expected " +
                               std::to_string(config_.dims));
    }
  }
  return vectors;
}

}  // namespace corvantis::agent
