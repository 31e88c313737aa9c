#include "request/send.h"

#include "startup.h"
#include "request/exchange.h"

namespace quorvane {

std::string build_frame(const MachineKey& key, const json::Value& body) {
  const std::string body_text = json::write(body);
  const Signature sig = key.sign(body_text);
  return json::write(json::Value{{"body", body_text}, {"sig", hex_lower(sig)}});
}

boost::asio::awaitable<void> send_task(json::Value line, std::shared_ptr<Vesk> vesk) {
  json::Value id, body;
  std::string ticket;
  double timeout = vesk->settings.send_timeout_default;
  if (line.is_object()) {
    if (auto it = line.find("id"); it != line.end()) id = *it;
    if (auto it = line.find("ticket"); it != line.end() && it->is_string()) ticket = it->get<std::string>();
    if (auto it = line.find("body"); it != line.end()) body = *it;
    if (auto it = line.find("timeout"); it != line.end() && it->is_number()) timeout = it->get<double>();
  }
  const auto limit = answer_limit(timeout, vesk->settings.send_timeout_default, vesk->settings.send_timeout_max);
  const std::string request = build_frame(vesk->key, body);

  const std::string alpn = kRequestAlpn;
  auto answer = co_await vesk->conn_cache.exchange(vesk->endpoint, vesk->settings, ticket, alpn, request, limit);
  if (!answer) {
    vesk->out.put(json::Value{{"error", "the other machine did not answer: " + answer.error().text}, {"id", id}});
    co_return;
  }
  auto value = json::read(*answer);
  if (!value) {
    vesk->out.put(json::Value{{"error", "the other machine's answer was not JSON"}, {"id", id}});
    co_return;
  }
  vesk->out.put(json::Value{{"id", id}, {"result", std::move(*value)}});
}

}  // namespace quorvane
