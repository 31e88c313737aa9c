// Two machines on loopback, each a real quorvane-vesk with this program as its core:
// a signed request from one core to the other and its answer, then a feed written on
// one machine and followed by the other. Prints every line that crosses a pipe.
//
// Usage: two_machines <directory for the two homes>
#include <cstdio>
#include <filesystem>
#include <string>

#include "json/json.h"
#include "../tests/vesk_process.h"

namespace {

using quorvane::json::Value;
using quorvane::testing::VeskProcess;
using namespace std::chrono_literals;

struct Machine {
  Machine(const char* name, const std::filesystem::path& home)
      : name(name), process(std::vector<std::string>{home.string()}, {{"QUORVANE_VESK_RELAY", "0"}}) {}

  Value read() {
    auto line = process.read_line(30s);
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
  VeskProcess process;
};

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path dir = argc > 1 ? argv[1] : "demo-home";
  Machine a("A", dir / "a"), b("B", dir / "b");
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
    b.write(Value{{"id", i}, {"op", "feed.append"}, {"m", "demo"}, {"k", "value"}, {"node", "list"},
                  {"body", {{"item", i}}}});
    b.read();
  }

  std::puts("\n== A follows B's feeds of \"demo\"; B's core is asked whether A may read them");
  a.write(Value{{"id", 2}, {"op", "feed.follow"}, {"m", "demo"}, {"ticket", ready_b["ticket"]}});
  a.read();
  const Value allow = b.read();
  b.write(Value{{"id", allow["id"]}, {"result", {{"ok", true}}}});
  a.read();  // feed.new

  std::puts("\n== a fourth record on B reaches A at once, while A's poll is held");
  b.write(Value{{"id", 4}, {"op", "feed.append"}, {"m", "demo"}, {"k", "value"}, {"node", "list"},
                {"body", {{"item", 4}}}});
  b.read();
  a.read();  // feed.new

  a.write(Value{{"id", 3}, {"op", "feed.status"}});
  a.read();

  std::puts("\n== both cores close their pipes; the machines stop");
  a.process.close_stdin();
  b.process.close_stdin();
  const int status = a.process.wait_exit() | b.process.wait_exit();
  std::printf("exit statuses: %d\n", status);
  return status;
}
