#include "feed/messages.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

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

RecordsAnswer::RecordsAnswer(const std::map<std::string, std::int64_t>& heads, std::size_t room) : room_(room) {
  out_.reserve(64 + heads.size() * 96);
  out_ += "{\"heads\":{";
  bool first = true;
  for (const auto& [feed, seq] : heads) {
    if (!first) out_.push_back(',');
    first = false;
    json::write_string(out_, feed);
    out_.push_back(':');
    out_ += std::to_string(seq);
  }
  out_ += "},\"more\":";
  more_at_ = out_.size();
  out_ += "false,\"ok\":true,\"records\":[";
}

void RecordsAnswer::add(std::string_view text, std::string_view sig) {
  if (any_) out_.push_back(',');
  any_ = true;
  // The room is taken once the answer has grown past a small one: most answers (a held
  // poll's, one new record) stay small, and an allocation of megabytes for each of them
  // would cost more than it saves; a large one grows once, not a dozen times.
  if (!roomy_ && out_.size() >= kSmallAnswer) {
    out_.reserve(std::max(out_.size() + room_, 2 * out_.size()));
    roomy_ = true;
  }
  out_ += "{\"s\":";
  json::write_string(out_, sig);
  out_ += ",\"t\":";
  json::write_string(out_, text);
  out_.push_back('}');
}

std::string RecordsAnswer::finish(bool more) && {
  // "more" is known only once the records are read; it is written false and put right
  // here, which moves the rest of the answer by one byte in place.
  if (more) out_.replace(more_at_, 5, "true");
  out_ += "]}";
  // Answers are kept for the polls that ask the same: one much shorter than its room
  // keeps only what it holds.
  if (out_.capacity() > out_.size() + out_.size() / 4 + 4096) out_.shrink_to_fit();
  return std::move(out_);
}

std::size_t RecordsAnswer::room_for(std::size_t text_bytes, std::size_t records) {
  // Record texts are JSON, so escapes add about a tenth; a signature is 128 hex digits.
  return text_bytes + text_bytes / 8 + records * 160;
}

std::string write_records_answer(const std::vector<SignedText>& records,
                                 const std::map<std::string, std::int64_t>& heads, bool more) {
  std::size_t text = 0;
  for (const auto& r : records) text += r.text.size();
  RecordsAnswer answer(heads, RecordsAnswer::room_for(text, records.size()));
  for (const auto& r : records) answer.add(r.text, r.sig);
  return std::move(answer).finish(more);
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

namespace {

// A record as it travels: {"t": .., "s": ..} in either order, or [t, s].
bool take_wire(json::Cursor& in, SignedText& out) {
  if (in.take('[')) return in.string(out.text) && in.take(',') && in.string(out.sig) && in.take(']');
  if (!in.take('{')) return false;
  bool t = false, s = false;
  std::string name;
  do {
    if (!in.string(name) || !in.take(':')) return false;
    if (name == "t" && !t) {
      t = in.string(out.text);
      if (!t) return false;
    } else if (name == "s" && !s) {
      s = in.string(out.sig);
      if (!s) return false;
    } else {
      return false;
    }
  } while (in.take(','));
  return t && s && in.take('}');
}

// The answer of a served poll as it is written, read without a tree of values for its
// records: their texts are taken straight out of the bytes. Anything else (a refusal,
// "ok", "more" or "records" given twice or of another type, a record of another form)
// is left to the general reading: none then, and that reading decides.
std::optional<PollReply> read_served_reply(std::string_view bytes) {
  json::Cursor in(bytes);
  PollReply reply;
  bool ok = false, more = false, records = false;
  std::string name;
  json::Value ignored;
  if (!in.take('{')) return std::nullopt;
  do {
    if (!in.string(name) || !in.take(':')) return std::nullopt;
    if (name == "ok" && !ok) {
      if (!in.boolean(ok) || !ok) return std::nullopt;
    } else if (name == "more" && !more) {
      more = true;
      if (!in.boolean(reply.more)) return std::nullopt;
    } else if (name == "records" && !records) {
      records = true;
      if (!in.take('[')) return std::nullopt;
      if (!in.take(']')) {
        do {
          if (!take_wire(in, reply.records.emplace_back())) return std::nullopt;
        } while (in.take(','));
        if (!in.take(']')) return std::nullopt;
      }
    } else if (name == "ok" || name == "more" || name == "records" || !in.value(ignored, 2)) {
      return std::nullopt;
    }
  } while (in.take(','));
  if (!ok || !in.take('}') || !in.at_end()) return std::nullopt;
  reply.served = true;
  return reply;
}

}  // namespace

Result<PollReply> read_poll_reply(std::string_view bytes) {
  if (auto served = read_served_reply(bytes)) return std::move(*served);
  return read_poll_reply_as_tree(bytes);
}

Result<PollReply> read_poll_reply_as_tree(std::string_view bytes) {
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
