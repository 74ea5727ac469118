/*
 * Frames SSE records and buffers them for a connection. Producers append under the mutex and wake
 * the connection at most once per take(). The connection swaps out the pending bytes, writes them,
 * and calls wrote(), which releases producers blocked on the backlog bound. The response head is
 * placed in front by the first append() or by finish(), whichever comes first.
 */
#include "sse_channel.h"

#include <cstdio>

#include "corvantis/core/json.h"
#include "response_head.h"

namespace corvantis::http {

std::string format_sse_record(std::string_view event, const core::Json& data) {
  std::string record;
  if (!event.empty()) {
    record += "event: ";
    append_without_line_breaks(record, event);
    record += '\n';
  }
  record += "data: ";
  record += core::dump_json(data);
  record += "\n\n";
  return record;
}

SseChannel::SseChannel(Headers headers, unsigned version, std::size_t max_backlog, std::function<void()> wake)
    : version_(version), chunked_(version >= 11), max_backlog_(max_backlog), wake_(std::move(wake)) {
  headers_.set("Content-Type", "text/event-stream");
  headers_.set("Cache-Control", "no-cache");
  headers_.set("X-Accel-Buffering", "no");
  // The caller's headers are added after the three defaults are set.
  for (const auto& [name, value] : headers.entries()) headers_.add(name, value);
}

void SseChannel::set_header(std::string_view name, std::string_view value) {
  if (is_framing_header(name)) return;
  std::lock_guard lock(mutex_);
  if (!started_) headers_.set(name, value);
}

bool SseChannel::send(std::string_view event, const core::Json& data) { return append(format_sse_record(event, data)); }

bool SseChannel::send_raw(std::string_view record) { return append(record); }

bool SseChannel::append(std::string_view record) {
  bool wake = false;
  {
    std::unique_lock lock(mutex_);
    // The bound is checked before the new record is added, so one record may push the backlog past
    // it. Example: with max_backlog_ 1000, 600 pending and 500 in flight, this waits until wrote()
    // clears in_flight_.
    changed_.wait(lock, [&] { return closed_ || ended_ || pending_.size() + in_flight_ <= max_backlog_; });
    if (closed_ || ended_) return false;
    start_locked();
    if (record.empty()) return true;  // an empty chunk would end a chunked response
    if (chunked_) {
      char size[20];
      // The chunk size line is in hex: a 26-byte record gives "1a\r\n".
      int n = std::snprintf(size, sizeof size, "%zx\r\n", record.size());
      pending_.append(size, static_cast<std::size_t>(n));
    }
    pending_.append(record);
    if (chunked_) pending_ += "\r\n";
    // Only an append that finds no outstanding request calls wake_; take() clears the flag, so the
    // next append wakes the connection again.
    wake = !wake_requested_;
    wake_requested_ = true;
  }
  if (wake) wake_();
  return true;
}

void SseChannel::start_locked() {
  if (started_) return;
  started_ = true;
  std::string head;
  ResponseHead fields;
  fields.version = version_;
  fields.headers = &headers_;
  fields.chunked = chunked_;
  fields.keep_alive = chunked_;
  format_response_head(fields, head);
  pending_.insert(0, head);
}

bool SseChannel::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool SseChannel::wait_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return closed_; });
}

bool SseChannel::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

bool SseChannel::take(std::string& out) {
  std::lock_guard lock(mutex_);
  wake_requested_ = false;
  if (pending_.empty()) return false;
  out.clear();
  out.swap(pending_);
  // The taken bytes still count against the backlog until wrote() zeroes this.
  in_flight_ = out.size();
  return true;
}

void SseChannel::wrote() {
  std::lock_guard lock(mutex_);
  in_flight_ = 0;
  changed_.notify_all();
}

void SseChannel::finish() {
  std::lock_guard lock(mutex_);
  if (ended_) return;
  start_locked();
  // A zero-size chunk ends a chunked response; an unchunked one ends when the connection closes.
  if (chunked_) pending_ += "0\r\n\r\n";
  ended_ = true;
  changed_.notify_all();
}

void SseChannel::fail() {
  std::lock_guard lock(mutex_);
  // No end marker is queued. Producers waiting in append() wake up and get false.
  ended_ = true;
  changed_.notify_all();
}

bool SseChannel::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

void SseChannel::mark_closed() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

}  // namespace corvantis::http
