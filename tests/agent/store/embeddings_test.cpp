/*
 * Tests index_config_from_env and SqliteMemoryStore search through HttpEmbedder. A loopback server
 * answers in either the OpenAI or the Cohere embeddings format. The config resolves a
 * provider-prefixed model spec, the matching API key and optional dims into an IndexConfig. The
 * store embeds each item on put and each query on search, ranks by the returned vectors, and keeps
 * items even when the embedding service cannot be reached.
 */
#include "corvantis/agent/store/embeddings.h"

#include <gtest/gtest.h>

#include "core/scoped_env.h"
#include "corvantis/agent/store/in_memory_store.h"
#include "corvantis/agent/store/sqlite_memory_store.h"
#include "corvantis/net/http_client.h"
#include "fakes/net_fake_server.h"
#include "fakes/test_support.h"

namespace corvantis::agent {
namespace {

using core::Json;

// A config needs a model spec and the key of its provider. The prefix ignores case, and unknown
// OpenAI models get 1536 dims. An unsupported provider gives none, and a trimmed
// CORVANTIS_EMBEDDINGS_DIMS overrides the model's size. The spec is kept exactly as given.
TEST(EmbeddingsConfig, FromTheEnvironment) {
  struct Case {
    const char* model;
    const char* openai_key;
    const char* cohere_key;
    const char* dims;
    std::optional<int> expected;
  };
  const Case cases[] = {
      {"", "sk", "", "", std::nullopt},
      {"openai:text-embedding-3-large", "sk", "", "", 3072},
      {"openai:text-embedding-3-large", "", "", "", std::nullopt},
      {"OpenAI:text-embedding-3-small", "sk", "", "", 1536},
      {"openai:text-embedding-ada-002", "sk", "", "", 1536},
      {"openai:some-new-model", "sk", "", "", 1536},
      {"cohere:embed-english-v3.0", "", "co", "", 1024},
      {"cohere:embed-multilingual-v3.0", "", "co", "", 1024},
      {"cohere:embed-english-v3.0", "sk", "", "", std::nullopt},
      {"voyage:voyage-3", "sk", "co", "", std::nullopt},
      {"openai:text-embedding-3-large", "sk", "", " 256 ", 256},
  };
  testing::ScopedEnv env;
  for (const Case& c : cases) {
    env.set("CORVANTIS_EMBEDDINGS_MODEL", c.model);
    env.set("OPENAI_API_KEY", c.openai_key);
    env.set("COHERE_API_KEY", c.cohere_key);
    env.set("CORVANTIS_EMBEDDINGS_DIMS", c.dims);
    std::optional<IndexConfig> config = index_config_from_env();
    ASSERT_EQ(config.has_value(), c.expected.has_value()) << c.model;
    if (config) {
      EXPECT_EQ(config->dims, *c.expected) << c.model;
      EXPECT_EQ(config->embed, c.model);
    }
  }
  env.set("CORVANTIS_EMBEDDINGS_MODEL", "openai:text-embedding-3-small");
  env.set("OPENAI_API_KEY", "sk");
  // Dims that are not a whole number, or are zero, throw instead of falling back.
  for (const char* bad : {"abc", "1.5", "0"}) {
    env.set("CORVANTIS_EMBEDDINGS_DIMS", bad);
    EXPECT_THROW(index_config_from_env(), std::invalid_argument) << bad;
  }
}

// A loopback embeddings service: the vector of a text counts the words "cat" and "dog" in it.
class FakeEmbeddings {
 public:
  // Requests ending in /embeddings get the OpenAI shape: input texts, and data entries with index
  // and embedding. Anything else is treated as Cohere: texts in, embeddings.float out.
  FakeEmbeddings()
      : server([](const testing::NetFakeRequest& request, testing::NetFakeConnection& connection) {
          Json body = Json::parse(request.body);
          bool openai = request.target.ends_with("/embeddings");
          Json texts = openai ? body["input"] : body["texts"];
          Json vectors = Json::array();
          for (std::size_t i = 0; i < texts.size(); ++i) vectors.push_back(vector_of(texts[i].get<std::string>()));
          Json answer;
          if (openai) {
            answer["data"] = Json::array();
            for (std::size_t i = 0; i < vectors.size(); ++i)
              answer["data"].push_back(Json{{"index", i}, {"embedding", vectors[i]}});
          } else {
            answer["embeddings"] = Json{{"float", vectors}};
          }
          connection.respond(200, {{"Content-Type", "application/json"}}, answer.dump());
        }) {}

  // Counts occurrences from every position, so "the dog and the other dog" gives [0, 2, 0.1]. The
  // constant third element means no text maps to the zero vector.
  static Json vector_of(const std::string& text) {
    auto count = [&](const std::string& word) {
      double n = 0;
      for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
      return n;
    };
    return Json::array({count("cat"), count("dog"), 0.1});
  }

  testing::NetFakeServer server;
};

class EmbeddingSearchTest : public ::testing::Test {
 protected:
  // Three dims match the fake's three-element vectors.
  std::unique_ptr<MemoryStore> open(const std::string& spec) {
    IndexConfig config{3, spec};
    return std::make_unique<SqliteMemoryStore>(dir / "memory.db", config,
                                               std::make_shared<HttpEmbedder>(config, net::CurlTransport::shared()));
  }
  testing::TempDir dir;
  FakeEmbeddings fake;
  testing::ScopedEnv env;
};

TEST_F(EmbeddingSearchTest, OpenAiVectorsRankByCosineSimilarity) {
  env.set("OPENAI_BASE_URL", fake.server.url("/v1/"));
  env.set("OPENAI_API_KEY", "sk-test");
  // "which cat" and "a cat person" both give [1, 0, 0.1], a cosine of 1.0, while the dog text
  // scores about 0.05.
  auto store = open("openai:text-embedding-3-small");
  store->put({"m"}, "pets", Json{{"text", "the dog and the other dog"}});
  store->put({"m"}, "cats", Json{{"text", "a cat person"}});
  std::vector<MemoryItem> found = store->search({.prefix = {"m"}, .query = "which cat"});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].key, "cats");
  EXPECT_GT(*found[0].score, 0.9);

  std::vector<testing::NetFakeRequest> requests = fake.server.requests();
  // Three requests: one for each put and one for the query.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/v1/embeddings");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-test");
  Json body = Json::parse(requests[0].body);
  EXPECT_EQ(body["model"], "text-embedding-3-small");
  EXPECT_EQ(body["dimensions"], 3);
}

TEST_F(EmbeddingSearchTest, CohereMarksQueriesAndDocuments) {
  // The base URL has no trailing slash here, yet the target is still /v1/embed.
  env.set("COHERE_BASE_URL", fake.server.url("/v1"));
  env.set("COHERE_API_KEY", "co-test");
  auto store = open("cohere:embed-english-v3.0");
  store->put({"m"}, "pets", Json{{"text", "dog"}});
  EXPECT_EQ(store->search({.prefix = {"m"}, .query = "dog"})[0].key, "pets");
  std::vector<testing::NetFakeRequest> requests = fake.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/embed");
  // Stored items are sent as search_document and queries as search_query.
  EXPECT_EQ(Json::parse(requests[0].body)["input_type"], "search_document");
  EXPECT_EQ(Json::parse(requests[1].body)["input_type"], "search_query");
}

TEST_F(EmbeddingSearchTest, AnUnreachableServiceLosesNoItemAndFallsBackToWords) {
  // A free port with nothing listening, so every embedding request fails.
  env.set("OPENAI_BASE_URL", "http://127.0.0.1:" + std::to_string(testing::free_port()) + "/v1");
  env.set("OPENAI_API_KEY", "sk-test");
  auto store = open("openai:text-embedding-3-small");
  ::testing::internal::CaptureStdout();
  store->put({"m"}, "cats", Json{{"text", "a cat person"}});
  std::vector<MemoryItem> found = store->search({.prefix = {"m"}, .query = "cat"});
  std::string out = ::testing::internal::GetCapturedStdout();
  // The item is still stored without a vector, and search finds it by its words.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].key, "cats");
  EXPECT_NE(out.find("[checkpoint] memory item stored without embedding"), std::string::npos);
  // The API key does not appear in the captured log output.
  EXPECT_EQ(out.find("sk-test"), std::string::npos);
}

}  // namespace
}  // namespace corvantis::agent
