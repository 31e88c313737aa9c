// Two machines on loopback, each a real quorvane-vesk with this program as its core:
// a signed request from one core to the other and its answer, then a feed written on
// one machine and followed by the other. Prints every line that crosses a pipe; what
// each vesk logs goes to a.log and b.log beside the homes.
//
// Usage: two_machines <directory for the two homes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "json/json.h"

extern char** environ;

namespace {

using quorvane::json::Value;

// A vesk process as its core sees it: a pipe to its standard input, one from its
// standard output, one JSON object a line each way.
class VeskPipes {
 public:
  VeskPipes(const std::filesystem::path& home, const std::filesystem::path& log) {
    int to_vesk[2], from_vesk[2];
    if (::pipe2(to_vesk, O_CLOEXEC) != 0 || ::pipe2(from_vesk, O_CLOEXEC) != 0) fail("no pipes");
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, to_vesk[0], 0);
    posix_spawn_file_actions_adddup2(&files, from_vesk[1], 1);
    posix_spawn_file_actions_addopen(&files, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string program = VESK_BINARY_DIR "/src/quorvane-vesk", home_text = home.string();
    char* argv[] = {program.data(), home_text.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &files, nullptr, argv, environ) != 0) fail("cannot start " + program);
    posix_spawn_file_actions_destroy(&files);
    ::close(to_vesk[0]);
    ::close(from_vesk[1]);
    in_ = to_vesk[1];
    out_ = from_vesk[0];
  }

  void write_line(const std::string& line) {
    const std::string bytes = line + "\n";
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) fail("the vesk's input is closed");
      done += static_cast<std::size_t>(n);
    }
  }

  // The next line, without its LF; nullopt when none comes within `seconds`.
  std::optional<std::string> read_line(int seconds) {
    std::size_t lf;
    while ((lf = buffer_.find('\n')) == std::string::npos) {
      pollfd ready{out_, POLLIN, 0};
      char chunk[4096];
      if (::poll(&ready, 1, seconds * 1000) <= 0) return std::nullopt;
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    std::string line = buffer_.substr(0, lf);
    buffer_.erase(0, lf + 1);
    return line;
  }

  // Closes the vesk's input, which ends it, and returns its exit status.
  int close_and_wait() {
    ::close(in_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(out_);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  [[noreturn]] static void fail(const std::string& why) {
    std::fprintf(stderr, "two_machines: %s\n", why.c_str());
    std::exit(1);
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

struct Machine {
  Machine(const char* name, const std::filesystem::path& home, const std::filesystem::path& log)
      : name(name), process(home, log) {}

  Value read() {
    auto line = process.read_line(30);
    if (!line) {
      std::fprintf(stderr, "%s: no line came\n", name);
      std::exit(1);
    }
    std::printf("%s -> core: %s\n", name, line->c_str());
    return *quorvane::json::read(*line);
  }

  void write(const Value& v) {
    const std::string line = quorvane::json::write(v);
    std::printf("core -> %s: %s\n", name, line.c_str());
    process.write_line(line);
  }

  const char* name;
  VeskPipes process;
};

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path dir = argc > 1 ? argv[1] : "demo-home";
  std::filesystem::create_directories(dir);
  ::setenv("QUORVANE_VESK_RELAY", "0", 1);  // loopback only: no relay
  Machine a("A", dir / "a", dir / "a.log"), b("B", dir / "b", dir / "b.log");
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  std::puts("== both machines start and announce themselves");
  const Value ready_a = a.read(), ready_b = b.read();

  std::puts("\n== A's core sends a request to B; B's core answers it");
  a.write(Value{{"id", 1}, {"op", "send"}, {"ticket", ready_b["ticket"]}, {"body", {{"hello", "B"}}}});
  const Value request = b.read();
  b.write(Value{{"id", request["id"]}, {"result", {{"hi", "A"}, {"seen", request["body"]}}}});
  a.read();

  std::puts("\n== B's core writes three records into its feed of quorvane \"demo\"");
  for (int i = 1; i <= 3; ++i) {
    b.write(Value{
        {"id", i}, {"op", "feed.append"}, {"m", "demo"}, {"k", "value"}, {"node", "list"}, {"body", {{"item", i}}}});
    b.read();
  }

  std::puts("\n== A follows B's feeds of \"demo\"; B's core is asked whether A may read them");
  a.write(Value{{"id", 2}, {"op", "feed.follow"}, {"m", "demo"}, {"ticket", ready_b["ticket"]}});
  a.read();
  const Value allow = b.read();
  b.write(Value{{"id", allow["id"]}, {"result", {{"ok", true}}}});
  a.read();  // feed.new

  std::puts("\n== a fourth record on B reaches A at once, while A's poll is held");
  b.write(Value{
      {"id", 4}, {"op", "feed.append"}, {"m", "demo"}, {"k", "value"}, {"node", "list"}, {"body", {{"item", 4}}}});
  b.read();
  a.read();  // feed.new

  a.write(Value{{"id", 3}, {"op", "feed.status"}});
  a.read();

  std::puts("\n== both cores close their pipes; the machines stop");
  const int status = a.process.close_and_wait() | b.process.close_and_wait();
  std::printf("exit statuses: %d\n", status);
  return status;
}
