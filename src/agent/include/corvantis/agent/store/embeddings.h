// The embeddings index of the long-term memory store: its configuration from the environment, and
// the client that turns texts into vectors through the provider's embeddings HTTP API.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvantis/net/transport.h"

namespace corvantis::agent {

struct IndexConfig {
  int dims = 1536;
  std::string embed;  // "provider:model", e.g. "openai:text-embedding-3-small"
};

// The configuration from CORVANTIS_EMBEDDINGS_MODEL, the provider's key (OPENAI_API_KEY or
// COHERE_API_KEY) and CORVANTIS_EMBEDDINGS_DIMS; nullopt when there is no index (no model, another
// provider, or no key). Throws std::invalid_argument when CORVANTIS_EMBEDDINGS_DIMS is set to anything
// but a positive integer. Safe from any thread.
std::optional<IndexConfig> index_config_from_env();

// What a text is embedded for; some providers embed documents and queries differently.
enum class EmbedPurpose { Document, Query };

// Turns texts into vectors. Implementations must be safe for concurrent use.
class Embedder {
 public:
  virtual ~Embedder() = default;
  // One vector per text, in order. Throws std::runtime_error on failure.
  virtual std::vector<std::vector<float>> embed(const std::vector<std::string>& texts, EmbedPurpose purpose) = 0;
};

// The provider's HTTP API: OpenAI POST {OPENAI_BASE_URL or https://api.openai.com/v1}/embeddings, or
// Cohere POST {COHERE_BASE_URL or https://api.cohere.com/v1}/embed. Keys and base addresses are read
// at each call. A vector whose length is not `dims` is refused.
class HttpEmbedder : public Embedder {
 public:
  HttpEmbedder(IndexConfig config, net::Transport& transport);
  std::vector<std::vector<float>> embed(const std::vector<std::string>& texts, EmbedPurpose purpose) override;

 private:
  IndexConfig config_;
  net::Transport& transport_;
};

}  // namespace corvantis::agent
