#include "feed/messages.h"

#include <cmath>
#include <limits>

namespace quorvane {
namespace {

bool read_have(const json::Value& value, std::map<std::string, std::int64_t>& have) {
  if (!value.is_object()) return false;
  for (const auto& [feed, seq] : value.items()) {
    if (seq.is_number_integer() && !seq.is_number_unsigned()) {
      have[feed] = seq.get<std::int64_t>();
    } else if (seq.is_number_unsigned() &&
               seq.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      have[feed] = static_cast<std::int64_t>(seq.get<std::uint64_t>());
    } else {
      return false;
    }
  }
  return true;
}

bool read_wait(const json::Value& value, double& wait) {
  if (!value.is_number()) return false;
  wait = value.get<double>();
  return true;
}

Result<Poll> read_poll_fields(std::string_view bytes) {
  // A poll is a fixed structure: a name given twice is refused, not overwritten.
  auto value = json::read(bytes, json::RepeatedNames::kRefuse);
  if (!value) return Error(kBadPoll);
  Poll poll;
  if (value->is_object()) {
    auto m = value->find("m");
    if (m == value->end() || !m->is_string()) return Error(kBadPoll);
    poll.m = m->get<std::string>();
    if (auto have = value->find("have"); have != value->end() && !read_have(*have, poll.have)) return Error(kBadPoll);
    if (auto wait = value->find("wait"); wait != value->end() && !read_wait(*wait, poll.wait)) return Error(kBadPoll);
    return poll;
  }
  if (value->is_array()) {
    const auto& items = *value;
    if (items.empty() || items.size() > 3 || !items[0].is_string()) return Error(kBadPoll);
    poll.m = items[0].get<std::string>();
    if (items.size() > 1 && !read_have(items[1], poll.have)) return Error(kBadPoll);
    if (items.size() > 2 && !read_wait(items[2], poll.wait)) return Error(kBadPoll);
    return poll;
  }
  return Error(kBadPoll);
}

}  // namespace

Result<Poll> read_poll(std::string_view bytes) {
  auto poll = read_poll_fields(bytes);
  if (poll && poll->m.size() > kMaxPolledQuorvane) return Error(kPolledQuorvaneTooLong);
  return poll;
}

std::string write_poll(const Poll& poll) {
  json::Value have = json::Value::object();
  for (const auto& [feed, seq] : poll.have) have[feed] = seq;
  return json::write(json::Value{{"have", std::move(have)}, {"m", poll.m}, {"wait", poll.wait}});
}

std::string write_records_answer(const std::vector<SignedText>& records,
                                 const std::map<std::string, std::int64_t>& heads, bool more) {
  // Written by hand in the one JSON form: an answer can hold 1.5 MB of record text, and
  // building a value tree first would copy every text once more. The room is taken at
  // once: record texts are JSON, so escapes add about a tenth.
  std::size_t room = 64 + heads.size() * 96;
  for (const auto& r : records) room += 16 + r.sig.size() + r.text.size() + r.text.size() / 8;
  std::string out;
  out.reserve(room);
  out += "{\"heads\":{";
  bool first = true;
  for (const auto& [feed, seq] : heads) {
    if (!first) out.push_back(',');
    first = false;
    json::write_string(out, feed);
    out.push_back(':');
    out += std::to_string(seq);
  }
  out += "},\"more\":";
  out += more ? "true" : "false";
  out += ",\"ok\":true,\"records\":[";
  first = true;
  for (const auto& r : records) {
    if (!first) out.push_back(',');
    first = false;
    out += "{\"s\":";
    json::write_string(out, r.sig);
    out += ",\"t\":";
    json::write_string(out, r.text);
    out.push_back('}');
  }
  out += "]}";
  return out;
}

std::string write_refusal() { return json::write(json::Value{{"ok", false}, {"text", kNoSuchQuorvane}}); }

std::string write_failure(std::string_view reason) {
  return json::write(json::Value{{"ok", false}, {"text", std::string(kPollFailurePrefix) + std::string(reason)}});
}

Result<std::vector<SignedText>> read_wires(json::Value&& value) {
  if (!value.is_array()) return Error("records are not a list");
  std::vector<SignedText> wires;
  wires.reserve(value.size());
  for (auto& item : value) {
    json::Value* t = nullptr;
    json::Value* s = nullptr;
    if (item.is_object()) {
      if (auto it = item.find("t"); it != item.end()) t = &*it;
      if (auto it = item.find("s"); it != item.end()) s = &*it;
    } else if (item.is_array() && item.size() == 2) {
      t = &item[0];
      s = &item[1];
    }
    if (!t || !s || !t->is_string() || !s->is_string()) return Error("a record is not {t, s}");
    wires.push_back(SignedText{std::move(t->get_ref<std::string&>()), std::move(s->get_ref<std::string&>())});
  }
  return wires;
}

Result<PollReply> read_poll_reply(std::string_view bytes) {
  auto value = json::read(bytes);
  if (!value) return Error("not JSON");
  PollReply reply;
  const auto ok = value->is_object() ? value->find("ok") : value->end();
  if (!value->is_object() || ok == value->end() || !ok->is_boolean() || !ok->get<bool>()) {
    const auto text = value->is_object() ? value->find("text") : value->end();
    reply.text = value->is_object() && text != value->end() && text->is_string() ? text->get<std::string>() : "refused";
    return reply;
  }
  reply.served = true;
  if (auto more = value->find("more"); more != value->end() && more->is_boolean()) reply.more = more->get<bool>();
  if (auto records = value->find("records"); records != value->end()) {
    if (auto wires = read_wires(std::move(*records))) reply.records = std::move(*wires);
  }
  return reply;
}

}  // namespace quorvane
