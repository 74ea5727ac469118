#include "corvantis/telemetry/usage_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "corvantis/core/env.h"
#include "corvantis/core/files.h"
#include "corvantis/core/paths.h"
#include "corvantis/core/switches.h"
#include "corvantis/core/text.h"
#include "corvantis/core/unique_fd.h"
#include "corvantis/telemetry/usage_log.h"

namespace corvantis::telemetry {

namespace {

std::mutex upload_run_mutex;  // two flushes never overlap

constexpr std::size_t kUploadReadChunk = 64 * 1024;

core::Json upload_optional_text(const std::optional<std::string>& text) {
  return text ? core::Json(*text) : core::Json(nullptr);
}

// `durable`: synced to disk. The record of each accepted batch is only renamed into place: after a
// power loss the worst case is a batch sent twice, and a sync per batch would slow a long upload down.
void upload_store_state(const std::filesystem::path& path, long long offset, long long last_sent_index,
                        bool durable = true) {
  core::Json state = {{"offset", offset}};
  if (last_sent_index > 0) state["last_sent_index"] = last_sent_index;
  core::atomic_write(path, core::dump_json(state, core::JsonStyle::Indented),
                     core::AtomicWriteOptions{.mode = 0600, .sync = durable});
}

// The object a log line holds, or nullopt for a blank line, text that is not JSON, or a JSON value
// that is not an object. Invalid UTF-8 is replaced first, so such a line is still sent.
std::optional<core::Json> upload_parse_line(std::string_view line) {
  if (core::trim(line).empty()) return std::nullopt;
  core::Json value = core::is_valid_utf8(line) ? core::parse_json_or_discarded(line)
                                               : core::parse_json_or_discarded(core::utf8_replace(line));
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// Walks the complete lines of [start, end) of an open file, reading a chunk at a time. `on_line` gets
// each line (without its line feed) and the raw byte position just after its line feed, and returns
// false to stop. A last line without its line feed is left alone. Returns false when reading failed.
template <typename OnLine>
bool upload_for_each_line(int fd, long long start, long long end, OnLine&& on_line) {
  std::string buffer;
  std::vector<char> chunk(kUploadReadChunk);
  long long position = start;       // next byte to read
  long long line_start = start;     // raw position of buffer[0]
  while (position < end) {
    const std::size_t want = static_cast<std::size_t>(std::min<long long>(end - position, kUploadReadChunk));
    const ssize_t got = ::pread(fd, chunk.data(), want, position);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) break;  // the file shrank under us: what is left is read next time
    position += got;
    buffer.append(chunk.data(), static_cast<std::size_t>(got));
    std::size_t from = 0;
    for (std::size_t newline; (newline = buffer.find('\n', from)) != std::string::npos; from = newline + 1) {
      const long long line_end = line_start + static_cast<long long>(newline) + 1;
      if (!on_line(std::string_view(buffer).substr(from, newline - from), line_end)) return true;
    }
    buffer.erase(0, from);
    line_start += static_cast<long long>(from);
  }
  return true;
}

}  // namespace

core::Json FlushResult::to_json() const {
  return core::Json{{"enabled", enabled},
                    {"skipped", upload_optional_text(skipped)},
                    {"sent", sent},
                    {"new_offset", new_offset},
                    {"error", upload_optional_text(error)}};
}

bool is_upload_enabled() { return core::Env::switch_on("CORVANTIS_USAGE_UPLOAD", /*accept_enabled=*/true); }

std::filesystem::path upload_state_path() {
  if (auto path = core::Env::get("CORVANTIS_USAGE_UPLOAD_STATE")) return *path;
  return core::config_dir() / "usage.upload-state.json";
}

UploadState read_upload_state(const std::filesystem::path& path) {
  UploadState state;
  std::optional<std::string> text;
  try {
    text = core::read_file_if_exists(path);
  } catch (const std::exception&) {
  }
  if (!text) return state;
  const core::Json value = core::parse_json_or_discarded(*text);
  if (value.is_discarded() || !value.is_object()) return state;
  const auto offset = value.find("offset");
  if (offset == value.end() || !offset->is_number_integer() || offset->get<long long>() < 0) return state;
  state.offset = offset->get<long long>();
  const auto index = value.find("last_sent_index");
  if (index != value.end() && index->is_number_integer() && index->get<long long>() > 0) {
    state.last_sent_index = index->get<long long>();
  }
  return state;
}

FlushResult flush(std::size_t batch_size, const UploadDeps& deps) {
  FlushResult result;
  if (!is_upload_enabled()) {
    result.skipped = "disabled";
    return result;
  }
  result.enabled = true;
  batch_size = std::clamp<std::size_t>(batch_size, 1, kMaxUsageBatch);

  std::lock_guard run_lock(upload_run_mutex);
  const auto state_path = deps.state_path.value_or(upload_state_path());
  const auto log_path = deps.log_path.value_or(sink_path());
  const UploadState state = read_upload_state(state_path);
  result.new_offset = state.offset;

  if (core::is_offline()) {
    result.error = "offline:CORVANTIS_OFFLINE";
    return result;
  }

  auto session = deps.session ? deps.session() : account::get_session_manager();
  if (!session || !session->session().user) {
    result.skipped = "signed_out";
    return result;
  }
  try {
    session->refresh_if_needed(30);
  } catch (const std::exception&) {
  }
  const std::string access_token = session->session().access_token;
  if (access_token.empty()) {
    result.skipped = "signed_out";
    return result;
  }

  core::UniqueFd fd(::open(log_path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    result.skipped = "no_events";
    return result;
  }
  const long long size = st.st_size;
  long long run_start = state.offset;
  long long to_skip = state.last_sent_index;  // already accepted after run_start by an earlier run
  if (size < run_start) {                      // the log was truncated or replaced
    run_start = 0;
    to_skip = 0;
  }
  if (size == run_start && to_skip == 0) {
    result.skipped = "no_events";
    result.new_offset = run_start;
    if (run_start != state.offset) upload_store_state(state_path, run_start, 0);
    return result;
  }

  std::shared_ptr<account::LicenseClient> client;
  std::vector<core::Json> batch;
  batch.reserve(batch_size);
  long long accepted_after_start = to_skip;
  long long consumed = run_start;
  bool failed = false;

  // Sends the pending batch; on acceptance records it in the state at once.
  auto send_batch = [&]() -> bool {
    if (batch.empty()) return true;
    const auto count = static_cast<long long>(batch.size());
    try {
      if (!client) client = deps.client ? deps.client() : account::build_default_client();
      client->upload_usage(access_token, core::Json(std::move(batch)));
    } catch (const account::LicenseClientError& error) {
      result.error = error.kind() + ":" + error.what();
    } catch (const std::exception& error) {
      result.error = std::string("error:") + error.what();
    }
    batch.clear();
    if (result.error) {
      failed = true;
      return false;
    }
    result.sent += count;
    accepted_after_start += count;
    try {
      upload_store_state(state_path, run_start, accepted_after_start, /*durable=*/false);
    } catch (const std::exception& error) {
      // Without a record of this batch the next run would send it again: stop here.
      result.error = std::string("state:") + error.what();
      failed = true;
      return false;
    }
    return true;
  };

  const bool read_ok = upload_for_each_line(fd.get(), run_start, size, [&](std::string_view line, long long end) {
    auto event = upload_parse_line(line);
    if (event) {
      if (to_skip > 0) {
        --to_skip;
      } else {
        batch.push_back(std::move(*event));
        if (batch.size() >= batch_size && !send_batch()) return false;
      }
    }
    consumed = end;
    return true;
  });
  if (!failed) send_batch();
  if (!failed && !read_ok) {
    result.error = std::string("error:reading ") + log_path.filename().string() + " failed";
    failed = true;
  }
  if (failed) {
    result.new_offset = run_start;
    return result;
  }

  result.new_offset = consumed;
  if (result.sent == 0) result.skipped = "no_events";
  if (consumed != state.offset || state.last_sent_index != 0) {
    try {
      upload_store_state(state_path, consumed, 0);
    } catch (const std::exception& error) {
      result.error = std::string("state:") + error.what();
      result.new_offset = state.offset;
    }
  }
  return result;
}

}  // namespace corvantis::telemetry
