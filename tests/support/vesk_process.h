// A real quorvane-vesk process driven over its pipes, as a core drives it.
#pragma once

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "json/json.h"

extern char** environ;

namespace quorvane::testing {

inline std::string vesk_binary() { return std::string(VESK_BINARY_DIR) + "/src/quorvane-vesk"; }

class VeskProcess {
 public:
  // Starts the vesk with `args` (after the program name) and extra environment entries.
  // With `cwd`, the process starts in that directory.
  // `program` runs in place of the vesk (benchmarks compare against other programs).
  explicit VeskProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                       const std::string& cwd = "", const std::string& program = vesk_binary()) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (!env.count(name) && name != "SPDLOG_LEVEL" && name.rfind("QUORVANE_VESK_RELAY", 0) != 0)
        env_s.push_back(entry);
    }
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
  }

  ~VeskProcess() {
    close_stdin();
    close_stdout();
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stderr_ >= 0) ::close(stderr_);
  }

  VeskProcess(const VeskProcess&) = delete;
  VeskProcess& operator=(const VeskProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writing and closing standard input may come from different threads (a test core
  // answers on its reader thread while the test ends the process).
  void write(const std::string& bytes) {
    std::lock_guard lock(stdin_mu_);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(stdin_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  void write_line(const std::string& line) { write(line + "\n"); }

  // The next line on standard output, without its LF; nullopt at the end of output or
  // when none comes within `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto lf = out_buf_.find('\n'); lf != std::string::npos) {
        std::string line = out_buf_.substr(0, lf);
        out_buf_.erase(0, lf + 1);
        return line;
      }
      if (stdout_ < 0 || !fill(stdout_, out_buf_, deadline)) return std::nullopt;
    }
  }

  // The next line read as JSON (null when it is missing or unreadable).
  json::Value read_json(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto line = read_line(limit);
    if (!line) return json::Value();
    auto v = json::read(*line);
    return v ? *v : json::Value();
  }

  void close_stdin() {
    std::lock_guard lock(stdin_mu_);
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void close_stdout() {
    if (stdout_ >= 0) ::close(stdout_);
    stdout_ = -1;
  }

  // Waits for the exit; the exit status, or -1 for a signal or a time-out.
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exited_) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      ::usleep(2000);
    }
    return status_;
  }

  // The process's peak resident memory in kB, from /proc; -1 once it has gone.
  long peak_rss_kb() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }

  bool running() {
    if (exited_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return false;
    }
    return true;
  }

  // Everything written to standard error so far (reads until the process has exited
  // or `limit` passes without more).
  std::string stderr_text(std::chrono::milliseconds limit = std::chrono::milliseconds(200)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (stderr_ >= 0 && fill(stderr_, err_buf_, deadline)) {
    }
    return err_buf_;
  }

  // What standard output holds beyond the lines read so far (until its end or `limit`).
  std::string rest_of_stdout(std::chrono::milliseconds limit = std::chrono::milliseconds(200)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (stdout_ >= 0 && fill(stdout_, out_buf_, deadline)) {
    }
    return out_buf_;
  }

 private:
  // Reads what `fd` has into `buf`; false at its end or at the deadline.
  static bool fill(int fd, std::string& buf, std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  std::mutex stdin_mu_;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  std::string out_buf_, err_buf_;
  bool exited_ = false;
  int status_ = -1;
};

}  // namespace quorvane::testing
