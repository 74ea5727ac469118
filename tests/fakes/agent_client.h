// A small client of the agent routes for end-to-end tests: posts chat and resume turns to a running
// backend and parses the Server-Sent Events they answer with.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "corvantis/core/json.h"
#include "fakes/backend_process.h"
#include "fakes/fake_model_provider.h"

namespace corvantis::testing {

struct Event {
  std::string name;
  core::Json data;
};

std::vector<Event> parse_events(const std::string& body);
std::vector<std::string> names(const std::vector<Event>& events);
// The event names with consecutive tokens folded into one "token", so the order reads at a glance.
std::vector<std::string> shape(const std::vector<Event>& events);
std::string text_of(const std::vector<Event>& events);
const Event* first(const std::vector<Event>& events, const std::string& name);

ClientResponse post(const BackendProcess& backend, const std::string& path, const core::Json& body);
// A turn: expects 200 with an event stream (a failed expectation otherwise) and returns its events.
std::vector<Event> chat(const BackendProcess& backend, const core::Json& body);
std::vector<Event> resume(const BackendProcess& backend, const core::Json& body);
core::Json get_json(const BackendProcess& backend, const std::string& path);

// The tool results a model request carried, by tool call id, parsed as JSON where they are JSON (the
// content as a string otherwise). Understands both wire formats of the fake provider.
std::map<std::string, core::Json> tool_results_in(const FakeModelRequest& request);

}  // namespace corvantis::testing
