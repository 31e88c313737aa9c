/*
 * Carries out one send line from the core: takes its fields, signs the body into a frame,
 * exchanges it with the ticket's machine and queues the outcome. Each path through the task puts
 * one line on the output queue, a result or an error, with the id it was given.
 */
#include "request/send.h"

#include <algorithm>
#include <cmath>

#include "request/frame.h"

namespace quorvane {
namespace {

// The error of a request of `size` bytes as sent, beyond the `limit` a machine reads.
std::string too_big(std::size_t size, std::size_t limit) {
  return "the other machine did not answer: the request is " + std::to_string(size) +
         " bytes as sent (the body's JSON text, escaped, and its signature); a machine reads at most " +
         std::to_string(limit) + " bytes of a request";
}

}  // namespace

std::chrono::milliseconds answer_limit(double timeout, double default_seconds, double max_seconds) {
  // NaN and infinities are replaced first, and clamping precedes the cast, so the cast gets a
  // bounded number. With a maximum of 60, 2.5 gives 2500 ms and -3 gives 0.
  double s = std::isfinite(timeout) ? timeout : default_seconds;
  s = std::clamp(s, 0.0, max_seconds);
  return std::chrono::milliseconds(static_cast<std::int64_t>(s * 1000.0));
}

boost::asio::awaitable<void> send_task(json::Value line, std::shared_ptr<Requests> requests) {
  Peers& peers = *requests->peers;
  const RequestSettings& settings = requests->settings;
  // Fields that are missing or of the wrong type keep these defaults, and the line is still
  // answered.
  json::Value id, body;
  std::string ticket;
  double timeout = settings.send_timeout_default;
  if (line.is_object()) {
    if (auto it = line.find("id"); it != line.end()) id = *it;
    if (auto it = line.find("ticket"); it != line.end() && it->is_string()) ticket = it->get<std::string>();
    if (auto it = line.find("body"); it != line.end()) body = *it;
    if (auto it = line.find("timeout"); it != line.end() && it->is_number()) timeout = it->get<double>();
  }
  const auto limit = answer_limit(timeout, settings.send_timeout_default, settings.send_timeout_max);
  const std::string request = build_frame(peers.key, body);
  // Measured on the finished frame: escaping adds a byte for each quote in the body, so a body
  // just under the limit can still be too big.
  if (request.size() > settings.max_request) {
    // The other machine would stop reading at its limit and never see the request.
    peers.out.put(json::Value{{"error", too_big(request.size(), settings.max_request)}, {"id", id}});
    co_return;
  }

  const std::string alpn = kRequestAlpn;
  auto answer = co_await peers.connections.exchange(peers.endpoint, peers.settings, ticket, alpn, request, limit);
  if (!answer) {
    peers.out.put(json::Value{{"error", "the other machine did not answer: " + answer.error().text}, {"id", id}});
    co_return;
  }
  auto value = json::read(net::as_text(*answer));
  if (!value) {
    peers.out.put(json::Value{{"error", "the other machine's answer was not JSON"}, {"id", id}});
    co_return;
  }
  peers.out.put(json::Value{{"id", id}, {"result", std::move(*value)}});
}

}  // namespace quorvane
