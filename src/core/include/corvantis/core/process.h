// Child processes: an argument vector (never a shell command line), an explicit environment, a working
// directory, optional standard-input text, captured or line-streamed output, a time limit, and kill of
// the whole process group. The child always runs in its own process group, so killing it leaves no
// grandchildren behind.
//
// A Process object is used by one thread at a time, except kill(), which any thread may call. A child
// started with keep_stdin_open is a long-lived peer: any thread may also call write_stdin(),
// close_stdin(), stderr_tail() and interrupt_reads() while one thread reads its output.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "corvantis/core/line_buffer.h"

namespace corvantis::core {

struct ProcessOptions {
  std::vector<std::string> argv;                      // argv[0] is looked up on PATH when it has no '/'
  std::optional<std::vector<std::string>> env;        // "NAME=value"; nullopt = Env::snapshot_entries()
  std::filesystem::path cwd;                          // empty = inherit
  std::optional<std::string> stdin_data;              // written then closed; nullopt = /dev/null
  std::chrono::milliseconds timeout{0};               // 0 = no limit
  bool merge_stderr = false;                          // standard error joins standard output
  // Each stream keeps only its first `max_output` bytes (0 = all); the rest is read and dropped, so a
  // child that writes without end neither blocks nor fills memory.
  std::size_t max_output = 0;
  // read_line() returns a line longer than this in pieces of at most this many bytes, cut before a
  // UTF-8 continuation byte where it can (0 = whole lines), so a line without end never fills memory.
  std::size_t max_line = 0;
  // false: the child stays in the caller's process group, so whoever kills the caller's group (a
  // tool run by the backend) takes the child along instead of leaving it running.
  bool own_group = true;
  // Standard input is a pipe that stays open for write_stdin() until close_stdin() (stdin_data is then
  // ignored): a peer that speaks a protocol over the child's standard streams.
  bool keep_stdin_open = false;
  // > 0: standard error keeps only its last this many bytes (see stderr_tail()) instead of its first
  // max_output; it is drained whenever output is read, so a chatty child never blocks on it.
  std::size_t stderr_tail = 0;
};

struct ProcessResult {
  int exit_code = -1;        // the exit status, or -1 when killed by a signal or not started
  int signal = 0;            // the terminating signal, or 0
  bool timed_out = false;    // the time limit ran out and the group was killed
  bool started = true;       // false when the program could not be executed (see error)
  std::string error;         // why it could not be started ("No such file or directory: 'bmad'")
  std::string out;
  std::string err;
};

// Runs to completion, capturing both streams. Never throws for a child's failure.
ProcessResult run_process(const ProcessOptions& options);

class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills the group and reaps the child if it is still running.
  ~Process();

  // Starts the child with standard output (and standard error when merged) on a pipe to read with
  // read_line(). Returns false with error() set when it could not be started.
  bool start(const ProcessOptions& options);
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }

  // The next line of output without its line ending ("\n" or "\r\n"), or nullopt at end of output or
  // when the time limit ran out. A last line without a line ending is returned too. Blocks.
  // Returns nullopt too once interrupt_reads() was called.
  std::optional<std::string> read_line();
  // True when the text read_line() returned last is a piece of a longer line (max_line) and more of
  // that line follows; false when it ended its line.
  bool line_continues() const { return out_.line_continues(); }
  // Everything still unread on standard output, up to end of output or the time limit. Blocks.
  std::string read_all();
  // Everything still unread on standard error (only when not merged), up to its end or the time
  // limit. Standard error is collected while standard output is read, so a child that writes much
  // to both never blocks.
  std::string drain_stderr();
  // The same, giving up at `until`: a process outside the group (one that called setsid) may hold
  // standard error open long after the child is gone.
  std::string drain_stderr(std::chrono::steady_clock::time_point until);

  // For a child started with keep_stdin_open. Writes all of `data` to its standard input, waiting
  // while the pipe is full; false when the pipe is closed, the child is gone or `deadline` passed
  // (part of the data may then have been written). Writers are serialised, so the data of two calls
  // never interleave.
  bool write_stdin(std::string_view data, std::chrono::steady_clock::time_point deadline);
  // Closes standard input (the child sees end of input). Idempotent.
  void close_stdin();
  // The last bytes of standard error collected so far (with ProcessOptions::stderr_tail).
  std::string stderr_tail() const;
  // Makes the reading calls (read_line, read_all, drain_stderr) return at once from now on, even when
  // something outside the process group still holds the output pipes open. With keep_stdin_open only.
  void interrupt_reads();

  // With a zero grace, SIGKILL to the group. Otherwise SIGTERM to the group, then SIGKILL once the
  // child has exited or `grace` has passed, whichever comes first. Safe from any thread; no-op
  // before start() and once reaped.
  void kill(std::chrono::milliseconds grace = std::chrono::milliseconds(0));
  // Waits for the child (killing its group when the time limit runs out) and returns its result.
  // out/err are empty: they were streamed. Output not read yet is discarded.
  ProcessResult wait();

 private:
  enum class Wake { Io, Exited, Deadline };
  // Moves data between the pipes and the buffers until something happened; with `watch_exit` also
  // returns when the child exits.
  // `until` bounds this one wait (the time limit of the options still applies).
  Wake pump(bool watch_exit, std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);
  bool child_exited();
  void on_deadline();
  void reap();
  void close_pipes();

  pid_t pid_ = -1;
  pid_t kill_target_ = -1;  // -pid_ for a child leading its own group, else pid_
  int pid_fd_ = -1;  // polled for the child's exit; -1 when the kernel offers none
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int input_fd_ = -1;      // keep_stdin_open: guarded by input_mutex_
  int interrupt_fd_ = -1;  // keep_stdin_open: an eventfd that interrupt_reads() signals; guarded by wake_mutex_
  std::mutex wake_mutex_;
  std::atomic<bool> interrupted_{false};
  std::size_t stderr_tail_ = 0;
  std::mutex input_mutex_;
  mutable std::mutex err_mutex_;  // guards err_buffer_ against stderr_tail() from other threads
  std::string stdin_data_;
  std::size_t stdin_written_ = 0;
  LineBuffer out_;  // standard output read and not yet returned
  std::string err_buffer_;
  std::size_t out_room_ = 0;  // bytes each stream may still keep (see ProcessOptions::max_output)
  std::size_t err_room_ = 0;
  std::string error_;
  std::chrono::steady_clock::time_point deadline_{};
  bool has_deadline_ = false;
  bool timed_out_ = false;
  std::mutex reap_mutex_;  // held while signalling and while reaping, so kill() never hits a reused pid
  bool reaped_ = false;    // guarded by reap_mutex_
  ProcessResult result_;
};

// Looks `program` up on the PATH of the current environment; nullopt when not found.
std::optional<std::filesystem::path> which(const std::string& program);

}  // namespace corvantis::core
