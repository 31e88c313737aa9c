// A vesk process driven by a test core on its own thread, as the tests of machines
// talking to each other need it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "support/vesk_process.h"

namespace quorvane::testing {

// A vesk process with a test core on its pipes. The core answers "feed.allow"
// questions at once by `allow`, on a thread of its own, and keeps every other line for
// the test. Arguments as VeskProcess takes them.
struct TestCore {
  explicit TestCore(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                    const std::string& program = vesk_binary(),
                    std::chrono::milliseconds ready_limit = std::chrono::seconds(10))
      : process(args, env, "", program), ready(process.read_json(ready_limit)) {
    reader = std::thread([this] { read_lines(); });
  }
  ~TestCore() {
    process.close_stdin();
    process.wait_exit();
    reader.join();
  }

  std::string id() const { return ready.is_object() ? ready["id"].get<std::string>() : ""; }
  std::string ready_ticket() const { return ready.is_object() ? ready["ticket"].get<std::string>() : ""; }

  // Sends an op and returns its answer.
  json::Value op(json::Value request) {
    const int id = ++next_id;
    request["id"] = id;
    process.write_line(json::write(request));
    return next([id](const json::Value& line) { return line.contains("id") && line["id"] == id; });
  }

  // The next kept line that `want` accepts, waiting up to `limit`; null when none came.
  json::Value next(const std::function<bool(const json::Value&)>& want,
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu);
    json::Value found;
    changed.wait_for(lock, limit, [&] {
      for (auto it = kept.begin(); it != kept.end(); ++it) {
        if (want(*it)) {
          found = std::move(*it);
          kept.erase(it);
          return true;
        }
      }
      return false;
    });
    return found;
  }

  json::Value event(const char* op, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return next([op](const json::Value& line) { return line.contains("op") && line["op"] == op; }, limit);
  }

  int questions() {
    std::lock_guard lock(mu);
    return asked;
  }

  void read_lines() {
    while (auto text = process.read_line(std::chrono::hours(1))) {
      auto read = json::read(*text);
      if (!read) continue;
      json::Value line = std::move(*read);
      if (line.contains("op") && line["op"] == "request") {
        auto body = json::read(line["body"].get<std::string>());
        if (body && body->is_object() && body->contains("op") && (*body)["op"] == "feed.allow") {
          {
            std::lock_guard lock(mu);
            ++asked;
          }
          process.write_line(json::write(json::Value{{"id", line["id"]}, {"result", {{"ok", allow.load()}}}}));
          continue;
        }
        if (answer_requests) {
          process.write_line(json::write(json::Value{{"id", line["id"]}, {"result", {{"ok", true}}}}));
          continue;
        }
      }
      std::lock_guard lock(mu);
      kept.push_back(std::move(line));
      changed.notify_all();
    }
  }

  VeskProcess process;
  json::Value ready;
  int next_id = 0;
  std::atomic<bool> allow = true;
  // Every other request is answered at once with {"ok": true} instead of being kept.
  std::atomic<bool> answer_requests = false;
  std::mutex mu;
  std::condition_variable changed;
  std::vector<json::Value> kept;
  int asked = 0;
  std::thread reader;
};

}  // namespace quorvane::testing
