// quorvane-vesk <home>: the bridge between one local core and other machines.
// Start-up in order (logging, home, key, "ready"), then the core channel until
// standard input ends.
#include <chrono>
#include <csignal>
#include <future>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <unistd.h>

#include "core_channel.h"
#include "endpoint/ticket.h"
#include "identity/key.h"
#include "json/json.h"
#include "logging.h"
#include "utf8.h"

namespace {

using quorvane::json::Value;

constexpr char kUsage[] = "quorvane-vesk <home>";
// How long the end of input waits for lines already queued to be written.
constexpr std::chrono::seconds kDrainLimit{2};

// The start-up failure report: "Error: " and the message, then the causes.
int fail(const quorvane::Error& e) {
  std::string report = "Error: " + e.text + "\n";
  if (!e.causes.empty()) {
    report += "\nCaused by:\n";
    for (std::size_t i = 0; i < e.causes.size(); ++i) {
      report += "    ";
      if (e.causes.size() > 1) report += std::to_string(i) + ": ";
      report += e.causes[i] + "\n";
    }
  }
  std::fputs(report.c_str(), stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a core that closed its end fails with an error instead of ending us.
  std::signal(SIGPIPE, SIG_IGN);
  quorvane::setup_logging(std::getenv("SPDLOG_LEVEL"), std::getenv("NO_COLOR"));

  if (argc < 2) return fail(quorvane::Error(kUsage));
  const std::string home = argv[1];
  if (argc == 2 && home == "--help") {
    std::printf("usage: %s\n\nThe core starts the vesk with its home directory and talks to it in JSON lines\n"
                "over standard input and output. See README.md.\n", kUsage);
    return 0;
  }
  if (argc == 2 && home == "--version") {
    std::printf("quorvane-vesk %s\n", VESK_VERSION);
    return 0;
  }
  if (!quorvane::is_valid_utf8(home)) return fail(quorvane::Error("the home directory is not UTF-8 text"));

  auto key = quorvane::load_key(home);
  if (!key) return fail(key.error());
  const std::string id = key->id_text();

  // The endpoint's own address; its direct addresses come with the network layer.
  quorvane::net::EndpointAddress own;
  own.id = key->public_key();

  quorvane::OutQueue out;
  std::promise<void> writer_done;
  auto written = writer_done.get_future();
  std::thread writer([&out, done = std::move(writer_done)]() mutable {
    quorvane::write_lines(out, STDOUT_FILENO);
    done.set_value();
  });
  writer.detach();
  out.put(Value{{"id", id}, {"op", "ready"}, {"ticket", quorvane::write_ticket(own)}});

  quorvane::read_lines(STDIN_FILENO, [&](const std::string& op, const Value& request_id, Value) {
    if (op == "ticket") {
      quorvane::answer(out, request_id, Value{{"id", id}, {"ticket", quorvane::write_ticket(own)}});
    }
    // Other ops arrive with the parts of the vesk that serve them; unknown ops get no answer.
  });
  // Answers already queued still reach a core that is reading, but a core that has
  // stopped reading cannot hold the exit up for longer than the drain limit.
  out.close();
  written.wait_for(kDrainLimit);
  std::_Exit(0);
}
