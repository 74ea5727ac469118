#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "corvantis/agent/tools/shell_tools.h"
#include "corvantis/core/ids.h"
#include "corvantis/core/log.h"
#include "corvantis/core/text.h"
#include "shell_logs.h"
#include "shell_process.h"
#include "shell_text.h"

namespace corvantis::agent {

namespace {

using namespace std::chrono_literals;

// How long stop_job lets a job's shell honour SIGTERM before its group gets SIGKILL.
constexpr auto kJobStopGrace = 2s;
// How long terminate_all() waits for the readers of the killed jobs.
constexpr auto kJobReadersWait = 5s;
constexpr std::size_t kJobIdDigits = 12;

}  // namespace

struct ShellJobs::Job {
  std::string id;
  core::Process process;
  mutable std::mutex mutex;
  // Guarded by mutex:
  LineWindow window{kShellWindowLines, kShellWindowBytes};
  ShellLogFile log;
  std::string log_path;
  bool recording = true;  // false once stopped: output is drained, neither kept nor logged
  bool ended = false;     // output ended and process reaped
  std::optional<int> exit_code;
};

struct ShellJobs::Readers {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t count = 0;

  void finished() {
    {
      std::lock_guard lock(mutex);
      --count;
    }
    idle.notify_all();
  }
};

ShellJobs::ShellJobs() : readers_(std::make_shared<Readers>()) {}

ShellJobs::~ShellJobs() { terminate_all(); }

// The reader of one job, on a thread of its own that holds the job and the reader count, never the
// registry. It blocks in the kernel while the job is quiet.
void ShellJobs::read_output(const std::shared_ptr<Job>& job, const std::shared_ptr<Readers>& readers) {
  std::optional<int> exit_code;
  try {
    while (auto raw = job->process.read_line()) {
      std::string line = core::utf8_replace(*raw);
      std::lock_guard lock(job->mutex);
      if (!job->recording) continue;
      job->log.write_line(line);
      job->window.push(std::move(line));
    }
    exit_code = shell_exit_code(job->process.wait());
  } catch (...) {
    std::string reason = "unknown error";
    try {
      throw;
    } catch (const std::exception& e) {
      reason = e.what();
    } catch (...) {
    }
    core::log_line("[shell] reader of job " + job->id + " failed: " + reason);
    job->process.kill();
    try {
      exit_code = shell_exit_code(job->process.wait());
    } catch (...) {
      // Reaped when the record goes; the job counts as ended without a known status.
    }
  }
  {
    std::lock_guard lock(job->mutex);
    job->exit_code = exit_code;
    job->ended = true;
    job->log.close();
  }
  readers->finished();
}

std::string ShellJobs::start(const std::string& command, const std::filesystem::path& cwd, ShellLogFile&& log) {
  auto job = std::make_shared<Job>();
  job->log_path = log.path();
  job->log = std::move(log);
  if (!job->process.start(shell_process_options(command, cwd))) throw std::runtime_error(job->process.error());
  {
    std::lock_guard lock(mutex_);
    do {
      job->id = core::uuid4_hex().substr(0, kJobIdDigits);
    } while (jobs_.count(job->id) != 0);
  }
  {
    std::lock_guard lock(readers_->mutex);
    ++readers_->count;
  }
  try {
    std::thread(read_output, job, readers_).detach();
  } catch (...) {
    readers_->finished();
    job->process.kill();
    job->process.wait();
    throw;
  }
  std::lock_guard lock(mutex_);
  jobs_.emplace(job->id, job);
  return job->id;
}

std::shared_ptr<ShellJobs::Job> ShellJobs::find(const std::string& job_id) const {
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(job_id);
  return it == jobs_.end() ? nullptr : it->second;
}

std::optional<ShellJobStatus> ShellJobs::status(const std::string& job_id, long long lines) const {
  auto job = find(job_id);
  if (!job) return std::nullopt;
  std::lock_guard lock(job->mutex);
  return ShellJobStatus{!job->ended, job->exit_code, job->window.tail(lines), job->window.total(), job->log_path};
}

std::optional<std::optional<int>> ShellJobs::stop(const std::string& job_id) {
  auto job = find(job_id);
  if (!job) return std::nullopt;
  std::optional<int> exit_code;
  {
    std::lock_guard lock(job->mutex);
    exit_code = job->exit_code;
    job->recording = false;
    job->log.close();
  }
  if (!exit_code) job->process.kill(kJobStopGrace);
  return exit_code;
}

void ShellJobs::terminate_all() {
  std::vector<std::shared_ptr<Job>> all;
  {
    std::lock_guard lock(mutex_);
    for (const auto& entry : jobs_) all.push_back(entry.second);
  }
  for (const auto& job : all) job->process.kill();
  std::unique_lock lock(readers_->mutex);
  readers_->idle.wait_for(lock, kJobReadersWait, [this] { return readers_->count == 0; });
}

std::size_t ShellJobs::running() const {
  std::lock_guard lock(readers_->mutex);
  return readers_->count;
}

ShellJobs& shell_jobs() {
  static ShellJobs* jobs = new ShellJobs();
  return *jobs;
}

}  // namespace corvantis::agent
