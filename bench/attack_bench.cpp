// Runs the registered attacks (all, or those named on the command line) and prints one
// row each. --quick shortens how long each attack presses.
#include "attack.h"

#include <boost/asio/co_spawn.hpp>

#include "base/task_end.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <set>

namespace quorvane::bench {

std::vector<Attack>& attacks() {
  static std::vector<Attack> all;
  return all;
}

bool register_attack(Attack attack) {
  attacks().push_back(std::move(attack));
  return true;
}

long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double cpu_seconds(pid_t pid) {
  // utime and stime of every thread, in clock ticks: the 14th and 15th fields of
  // /proc/<pid>/stat, counted after the command name in parentheses.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto paren = all.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(all.substr(paren + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

Watch::Watch(pid_t pid)
    : pid_(pid),
      before_(rss_kb(pid)),
      cpu_start_(cpu_seconds(pid)),
      start_(std::chrono::steady_clock::now()),
      peak_(before_) {
  sampler_ = std::thread([this] {
    while (!done_) {
      const long now = rss_kb(pid_);
      if (now > peak_) peak_ = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
}

Watch::~Watch() {
  done_ = true;
  if (sampler_.joinable()) sampler_.join();
}

void Watch::stop(AttackReport& report) {
  done_ = true;
  if (sampler_.joinable()) sampler_.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  report.rss_before_kb = before_;
  report.rss_peak_kb = peak_;
  report.cpu_cores = seconds > 0 ? (cpu_seconds(pid_) - cpu_start_) / seconds : 0;
}

namespace {
std::string program_from(const char* variable) {
  const char* set = std::getenv(variable);
  return set && *set ? std::string(set) : quorvane::testing::vesk_binary();
}
}  // namespace

std::string victim_program() { return program_from("QUORVANE_VICTIM_BIN"); }
std::string attacker_program() { return program_from("QUORVANE_ATTACKER_BIN"); }

LoopbackVesk::LoopbackVesk(const std::filesystem::path& home, const std::string& program)
    : TestCore({home.string()}, {{"QUORVANE_VESK_RELAY", "0"}}, program) {
  answer_requests = true;
}

void close_and_finish(quorvane::testing::IoThread& io, net::Endpoint endpoint) {
  boost::asio::co_spawn(
      io.context(), [](net::Endpoint ep) -> boost::asio::awaitable<void> { co_await ep.close(); }(std::move(endpoint)),
      task_end("closing a hostile machine"));
  io.finish();
}

bool honest_send(const std::filesystem::path& home, const std::string& victim_ticket, int timeout_s,
                 std::string& seen) {
  LoopbackVesk honest(home);
  const auto start = std::chrono::steady_clock::now();
  const json::Value answer = honest.op(json::Value{
      {"op", "send"}, {"ticket", victim_ticket}, {"body", json::Value{{"hello", 1}}}, {"timeout", timeout_s}});
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (answer.is_object() && answer.contains("result")) {
    seen = "send answered in " + std::to_string(ms) + " ms";
    return true;
  }
  seen = "send failed after " + std::to_string(ms) + " ms: " +
         (answer.is_null() ? std::string("no answer") : json::write(answer));
  return false;
}

}  // namespace quorvane::bench

int main(int argc, char** argv) {
  using namespace quorvane::bench;
  AttackArgs args;
  std::set<std::string> wanted;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      args.press = std::chrono::seconds(5);
    } else {
      wanted.insert(argv[i]);
    }
  }
  std::printf("%-22s %-6s %10s %10s %10s %8s  %-7s %s\n", "attack", "victim", "rss before", "rss peak",
              "rss after", "cores", "honest", "what the honest machine saw / bound");
  int failed = 0;
  for (const Attack& attack : attacks()) {
    if (!wanted.empty() && !wanted.count(attack.name)) continue;
    char tmpl[] = "/tmp/vesk-attack-XXXXXX";
    args.dir = ::mkdtemp(tmpl);
    std::fprintf(stderr, "%s: %s\n", attack.name.c_str(), attack.what.c_str());
    const AttackReport r = attack.run(args);
    std::filesystem::remove_all(args.dir);
    auto mb = [](long kb) { return kb < 0 ? std::string("-") : std::to_string(kb / 1024) + " MB"; };
    std::printf("%-22s %-6s %10s %10s %10s %8.2f  %-7s %s%s%s\n", attack.name.c_str(), r.victim.c_str(),
                mb(r.rss_before_kb).c_str(), mb(r.rss_peak_kb).c_str(), mb(r.rss_after_kb).c_str(), r.cpu_cores,
                r.honest_served ? "served" : "NOT", r.honest.c_str(), r.bound.empty() ? "" : "; bound ",
                r.bound.c_str());
    std::fflush(stdout);
    if (!r.honest_served) ++failed;
  }
  return failed == 0 ? 0 : 1;
}
