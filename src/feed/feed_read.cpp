/*
 * Turns a request for records into a store query, and the page found into JSON. The request is
 * checked first, in the calling task, and a bad one is answered without touching the store. The
 * read and the building of the answer then run together on the store's threads. The position a
 * page ended at goes out as text and comes back in the next request, where it is parsed strictly.
 */
#include "feed/feed_read.h"

#include <charconv>

namespace quorvane {
namespace {

using json::Value;

// The text of "next": the feed id and the seq of the last record passed, "{feed}:{seq}".
std::string cursor_text(const ReadPosition& at) { return at.feed + ":" + std::to_string(at.seq); }

std::optional<ReadPosition> read_cursor(std::string_view text) {
  // Split at the last colon, so that a feed id may hold colons itself: "a:b:7" gives feed "a:b"
  // and seq 7.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  ReadPosition at{std::string(text.substr(0, colon)), 0};
  const std::string_view seq = text.substr(colon + 1);
  const auto [end, ec] = std::from_chars(seq.data(), seq.data() + seq.size(), at.seq);
  // The number must fill the rest of the text: "a:7x", "a:", "a:-1" and a value too large for seq
  // are all refused.
  if (ec != std::errc() || end != seq.data() + seq.size() || seq.empty() || at.seq < 0) return std::nullopt;
  return at;
}

// The request must be an object, and the pointer is good only while it lives unchanged. A key set
// to JSON null counts as present and does not give nullptr.
const Value* member(const Value& request, const char* key) {
  auto it = request.find(key);
  return it == request.end() ? nullptr : &*it;
}

}  // namespace

Result<ReadQuery> read_query(const Value& request) {
  ReadQuery q;
  q.limit = kReadDefaultLimit;
  q.byte_limit = kReadPageBytes;
  if (!request.is_object()) return q;
  // Unlike the keys below, an "m" of the wrong type is passed over without an error.
  if (const Value* m = member(request, "m"); m != nullptr && m->is_string()) q.m = m->get<std::string>();
  if (const Value* k = member(request, "k"); k != nullptr) {
    if (!k->is_string() || (*k != "layout" && *k != "value" && *k != "type")) {
      return Error("\"k\" is not a record kind (\"layout\", \"value\" or \"type\")");
    }
    q.k = k->get<std::string>();
  }
  if (const Value* node = member(request, "node"); node != nullptr) {
    if (!node->is_string()) return Error("\"node\" is not a string");
    // Relies on "k" having been read above, so the order of these two blocks matters.
    if (q.k.empty()) return Error("\"node\" is read only together with \"k\"");
    q.node = node->get<std::string>();
  }
  if (const Value* feed = member(request, "feed"); feed != nullptr) {
    if (!feed->is_string() || feed->get<std::string>().empty()) return Error("\"feed\" is not a machine id");
    q.feed = feed->get<std::string>();
  }
  if (const Value* after = member(request, "after"); after != nullptr && !after->is_null()) {
    auto at = after->is_string() ? read_cursor(after->get<std::string>()) : std::nullopt;
    if (!at) return Error("\"after\" is not the \"next\" of a page");
    q.after = std::move(*at);
  }
  if (const Value* limit = member(request, "limit"); limit != nullptr) {
    // The range is tested on the JSON number before the conversion to size_t, where a negative
    // value would wrap to a huge one. A float such as 10.0 is refused too.
    if (!limit->is_number_integer() || *limit < 1 || *limit > kReadMaxLimit) {
      return Error("\"limit\" is not a whole number from 1 to 1000");
    }
    q.limit = limit->get<std::size_t>();
  }
  // Grows with the page but keeps a floor for small ones: a limit of 1 gives 74, the default 100
  // gives 1064.
  q.examine_limit = 10 * q.limit + 64;
  return q;
}

Value page_result(const RecordPage& page) {
  Value records = Value::array();
  for (const StoredRecord& r : page.records) {
    // The store holds only texts that passed the record checks: an object with "body"
    // and "prev". A text that no longer reads shows null for both.
    Value body, prev;
    if (auto parsed = json::read(r.text); parsed && parsed->is_object()) {
      if (auto it = parsed->find("body"); it != parsed->end()) body = std::move(*it);
      if (auto it = parsed->find("prev"); it != parsed->end()) prev = std::move(*it);
    }
    records.push_back(Value{{"at", r.at},
                            {"body", std::move(body)},
                            {"by", r.feed},
                            {"id", r.id},
                            {"k", r.k},
                            {"node", r.node},
                            {"prev", std::move(prev)},
                            {"seq", r.seq},
                            {"sig", r.sig},
                            {"text", r.text}});
  }
  return Value{{"next", page.next ? Value(cursor_text(*page.next)) : Value()}, {"records", std::move(records)}};
}

boost::asio::awaitable<Result<Value>> feed_read(Value request, std::shared_ptr<Feeds> feeds) {
  auto query = read_query(request);
  if (!query) co_return query.error();
  auto read = feeds->on_store([&]() -> Result<Value> {
    auto page = feeds->store->read_page(*query);
    if (!page) return page.error();
    return page_result(*page);
  });
  co_return co_await std::move(read);
}

}  // namespace quorvane
