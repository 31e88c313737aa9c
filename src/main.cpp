// quorvane-vesk <home>: the bridge between one local core and other machines.
// Start-up in order (logging, home, key, store, endpoint, "ready"), then the core
// channel until standard input ends, then the endpoint's close.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>

#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "base/logging.h"
#include "base/task_end.h"
#include "base/utf8.h"
#include "channel/core_channel.h"
#include "core_ops.h"
#include "identity/key.h"
#include "incoming.h"
#include "json/json.h"
#include "startup.h"
#include "store/store.h"
#include "vesk.h"

namespace {

using quorvane::json::Value;

constexpr char kUsage[] = "quorvane-vesk <home>";
// Threads of the asynchronous runtime: the network, and tasks' signing, checking and
// JSON. Two let one task's long JSON work overlap the network; more only add hand-offs
// between threads to every packet and answer. Store calls have threads of their own.
constexpr unsigned kRuntimeThreads = 2;
// Threads for tasks' store calls, which may wait for the store's lock: a poll's
// selection can then queue behind an ingest without holding a runtime thread. A
// follower checks one batch while it stores the one before; the third thread keeps
// polls and reads from waiting behind both.
constexpr unsigned kStoreCallThreads = 3;
// Allocations from this size up get pages of their own, returned when freed.
constexpr int kMmapThreshold = 256 * 1024;
// How long the end of input waits for the endpoint's close, and then for lines already
// queued to be written.
constexpr std::chrono::seconds kCloseLimit{3};
constexpr std::chrono::seconds kDrainLimit{2};

std::string help_text() {
  std::string text = std::string("usage: ") + kUsage + R"(

The core (your application) starts the vesk with its home directory, which holds
vesk.key (this machine's key) and feeds.sqlite (the records), and talks to it in JSON
lines over standard input and output. The first line out is {"id":…,"op":"ready",
"ticket":…}. Each request is {"id":…,"op":…,…}; its answer is {"id":…,"result":…} or
{"error":…,"id":…}, not always in the order asked. A line whose op the vesk does not
know gets no answer (a warning goes to standard error).

Ops:
)";
  for (const quorvane::CoreOp& op : quorvane::core_ops()) {
    text += "  " + std::string(op.name) + std::string(op.name.size() < 15 ? 15 - op.name.size() : 1, ' ') +
            std::string(op.summary) + "\n";
  }
  text += R"(
Environment:
  QUORVANE_VESK_RELAY       0 turns relay servers off
  QUORVANE_VESK_RELAY_URLS  the relays, comma-separated https:// URLs; the first is home
  QUORVANE_VESK_RELAY_CA    PEM certificates that vouch for the relays
  SPDLOG_LEVEL              more logging, e.g. debug or quorvane_net=debug
  NO_COLOR                  non-empty: no colour in the log

The guide: docs/ in the source tree (installed in /usr/share/doc/quorvane-vesk);
man quorvane-vesk.
)";
  return text;
}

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
  // Poll answers pass through in buffers of megabytes on several threads: with an
  // arena per thread and a growing mmap threshold, freed buffers would stay resident.
  // A few arenas and big buffers always mapped keep the resident set near what is in
  // use. Four, one per thread that allocates at once while a batch is checked (the two
  // runtime threads and the two check threads); with fewer they wait on each other's
  // arena locks, and following a feed runs about 5% slower.
  mallopt(M_ARENA_MAX, 4);
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  // Writing to a core that closed its end fails with an error instead of ending us.
  std::signal(SIGPIPE, SIG_IGN);
  quorvane::setup_logging(std::getenv("SPDLOG_LEVEL"), std::getenv("NO_COLOR"));

  if (argc < 2) return fail(quorvane::Error(kUsage));
  const std::string home = argv[1];
  if (argc == 2 && home == "--help") {
    std::printf("%s", help_text().c_str());
    return 0;
  }
  if (argc == 2 && home == "--version") {
    std::printf("quorvane-vesk %s\n", VESK_VERSION);
    return 0;
  }
  if (!quorvane::is_valid_utf8(home)) return fail(quorvane::Error("the home directory is not UTF-8 text"));
  auto relays = quorvane::relay_config(std::getenv("QUORVANE_VESK_RELAY"), std::getenv("QUORVANE_VESK_RELAY_URLS"),
                                       std::getenv("QUORVANE_VESK_RELAY_CA"));
  if (!relays) return fail(relays.error());

  auto key = quorvane::load_key(home);
  if (!key) return fail(key.error());
  if (auto locked = quorvane::lock_home(home); !locked) return fail(locked.error());
  auto store = quorvane::open_store(home);
  if (!store) return fail(store.error());

  boost::asio::io_context runtime;
  auto work = boost::asio::make_work_guard(runtime);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < kRuntimeThreads; ++i) threads.emplace_back([&runtime] { runtime.run(); });
  for (auto& t : threads) t.detach();

  static boost::asio::thread_pool store_calls(kStoreCallThreads);

  auto endpoint = quorvane::bind_endpoint(runtime.get_executor(), *key, *relays);
  if (!endpoint) return fail(endpoint.error());

  // The output queue and the shared state live until the process ends.
  static quorvane::OutQueue out;
  auto peers = std::make_shared<quorvane::Peers>(runtime.get_executor(), std::move(*key), std::move(*endpoint), out);
  auto vesk = std::make_shared<quorvane::Vesk>(
      quorvane::Vesk{peers, std::make_shared<quorvane::Requests>(quorvane::Requests{peers, {}}),
                     std::make_shared<quorvane::Feeds>(peers, store_calls.get_executor(), std::move(*store))});

  std::promise<void> writer_done;
  auto written = writer_done.get_future();
  std::thread writer([done = std::move(writer_done)]() mutable {
    quorvane::write_lines(out, STDOUT_FILENO);
    done.set_value();
  });
  writer.detach();
  out.put(Value{{"id", peers->id_text}, {"op", "ready"}, {"ticket", peers->own_ticket()}});
  boost::asio::co_spawn(runtime, quorvane::accept_loop(vesk), quorvane::task_end("the accept loop"));

  quorvane::read_lines(
      STDIN_FILENO,
      [&](const std::string& op, const Value& id, Value request) {
        quorvane::dispatch_core_line(vesk, op, id, std::move(request));
      },
      [&] { quorvane::flush_gathered(vesk); });

  // Close the endpoint so other machines see us go, within a limit.
  auto closed = boost::asio::co_spawn(runtime.get_executor(), peers->endpoint.close(), boost::asio::use_future);
  closed.wait_for(kCloseLimit);
  // Answers already queued still reach a core that is reading, but a core that has
  // stopped reading cannot hold the exit up for longer than the drain limit.
  out.close();
  written.wait_for(kDrainLimit);
  std::_Exit(0);
}
