#include "channel/core_channel.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include <unistd.h>

#include "base/log_budget.h"
#include "base/logging.h"
#include "base/utf8.h"

namespace quorvane {

bool OutQueue::put(const json::Value& value) {
  thread_local std::string line;
  line.clear();
  json::write_to(line, value);
  line.push_back('\n');
  bool was_empty = false;
  bool dropped = false;
  bool full_now = false;             // this value is the first dropped since the queue filled
  std::uint64_t dropped_before = 0;  // values dropped while it was full, now that there is room
  {
    std::lock_guard lock(mutex_);
    if (reader_gone_ || closed_) return false;
    // One line always fits an empty queue, however long.
    if (!lines_.empty() && lines_.size() + line.size() > max_bytes_) {
      dropped = true;
      full_now = dropped_++ == 0;
    } else {
      was_empty = lines_.empty();
      lines_ += line;
      dropped_before = std::exchange(dropped_, 0);
    }
  }
  if (dropped) {
    if (full_now) {
      vesk_log().warn("the core is not reading its output: {} bytes of lines wait for it; lines are dropped until it reads",
                      max_bytes_);
    }
    return false;
  }
  if (dropped_before > 0) {
    vesk_log().warn("the core reads its output again; {} lines for it were dropped while it did not", dropped_before);
  }
  // The reader waits only on an empty queue, so only the first value wakes it.
  if (was_empty) ready_.notify_one();
  return true;
}

bool OutQueue::take_all(std::string& out) {
  out.clear();
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return !lines_.empty() || closed_; });
  if (lines_.empty()) return false;
  out.swap(lines_);
  return true;
}

void OutQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

void OutQueue::reader_gone() {
  std::lock_guard lock(mutex_);
  reader_gone_ = true;
  lines_.clear();
  lines_.shrink_to_fit();
}

namespace {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void serve_line(std::string_view line, const CoreDispatch& dispatch) {
  auto value = json::read(line);
  if (!value) {
    warn_ignored(line.empty() ? "it is empty" : "it is not one JSON text", line);
    return;
  }
  json::Value id;
  std::string op;
  if (value->is_object()) {
    if (auto it = value->find("id"); it != value->end()) id = *it;
    if (auto it = value->find("op"); it != value->end() && it->is_string()) op = it->get<std::string>();
  }
  dispatch(op, id, std::move(*value));
}

}  // namespace

void write_lines(OutQueue& queue, int fd) {
  // Every line waiting at one moment goes out in one write: whole lines, in order.
  std::string lines;
  while (queue.take_all(lines)) {
    if (!write_all(fd, lines)) {
      queue.reader_gone();
      return;
    }
  }
}

void read_lines(int fd, const CoreDispatch& dispatch, const std::function<void()>& drained, std::size_t max_line,
                std::size_t buffer_size) {
  // Left uninitialised: only the pages that reads fill become resident.
  auto buffer = std::make_unique_for_overwrite<char[]>(buffer_size);
  std::string pending;  // the start of a line longer than what one read brought
  std::string skipped;  // while a line over `max_line` is skipped: its first bytes, for the warning
  bool skipping = false;
  auto skip_started = [&](std::string_view head) {
    skipping = true;
    skipped.assign(head.substr(0, 120));
    // Only its first bytes are shown; bytes that are not UTF-8 are not written to the log.
    if (!is_valid_utf8(utf8_prefix(skipped, 80))) skipped = "(bytes that are not UTF-8)";
    pending.clear();
    pending.shrink_to_fit();
  };
  auto skip_ended = [&] {
    skipping = false;
    warn_ignored("it is over " + std::to_string(max_line) + " bytes long", skipped);
  };
  for (;;) {
    const ssize_t n = ::read(fd, buffer.get(), buffer_size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buffer.get(), static_cast<std::size_t>(n));
    for (;;) {
      const std::size_t lf = chunk.find('\n');
      const std::size_t length = lf == std::string_view::npos ? chunk.size() : lf;
      if (!skipping && pending.size() + length > max_line) {
        skip_started(pending.empty() ? chunk : std::string_view(pending));
      }
      if (lf == std::string_view::npos) {
        if (!skipping) pending.append(chunk);
        break;
      }
      std::string_view line = chunk.substr(0, lf);
      chunk.remove_prefix(lf + 1);
      if (skipping) {
        skip_ended();
        continue;
      }
      if (!pending.empty()) {
        pending.append(line);
        line = pending;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // Bytes that are not UTF-8 end the input like its end does.
      if (!is_valid_utf8(line)) {
        if (drained) drained();
        return;
      }
      serve_line(line, dispatch);
      pending.clear();
    }
    if (drained) drained();
  }
  if (skipping) skip_ended();
  if (!pending.empty() && is_valid_utf8(pending)) serve_line(pending, dispatch);
  if (drained) drained();
}

void warn_ignored(std::string_view why, std::string_view line) {
  static LogBudget budget(10, std::chrono::minutes(1));
  std::uint64_t skipped = 0;
  if (!budget.allow(skipped)) return;
  const std::string_view shown = utf8_prefix(line, 80);
  const char* more = shown.size() < line.size() ? "…" : "";
  if (skipped == 0) {
    vesk_log().warn("ignored a line from the core ({}; no answer is written): {}{}", why, shown, more);
  } else {
    vesk_log().warn("ignored a line from the core ({}; no answer is written): {}{} ({} more ignored lines were not logged)",
                    why, shown, more, skipped);
  }
}

void answer(OutQueue& queue, const json::Value& id, Result<json::Value> outcome) {
  if (outcome) {
    queue.put(json::Value{{"id", id}, {"result", std::move(*outcome)}});
  } else {
    queue.put(json::Value{{"error", outcome.error().text}, {"id", id}});
  }
}

}  // namespace quorvane
