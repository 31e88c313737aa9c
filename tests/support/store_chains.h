// Helpers for store tests: writing chains of records for test machines, and checking
// what a store holds against the feed rules.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "identity/key.h"
#include "store/record.h"
#include "store/store.h"

namespace quorvane::testing {

// A machine key from a one-byte seed, so tests name their machines by number.
inline MachineKey test_key(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = n;
  seed[31] = 0x5a;
  return MachineKey(seed);
}

// Records seq `from`..`to` of `key`'s feed in `m`, each linked to the one before;
// the record before `from` is `prev_id`. The body carries `body_bytes` letters.
inline std::vector<SignedText> chain(const MachineKey& key, const std::string& m, std::int64_t from, std::int64_t to,
                                     std::string prev_id = "", std::size_t body_bytes = 16, double at = 1765890000.5) {
  std::vector<SignedText> out;
  for (std::int64_t seq = from; seq <= to; ++seq) {
    const json::Value body = {{"n", seq}, {"pad", std::string(body_bytes, 'x')}};
    auto w = write_record(key, key.id_text(), m, "value", "node/" + std::to_string(seq), body, seq, prev_id, at);
    if (!w) return {};
    prev_id = record_id(w->text);
    out.push_back(std::move(*w));
  }
  return out;
}

// What a store holds, feed by feed, or the first broken rule.
struct Holdings {
  std::string fault;                          // empty when every rule holds
  std::map<std::string, std::int64_t> heads;  // feed id -> highest seq
  std::int64_t count = 0;
};

// Reads every record of quorvane `m` and checks: each passes check_record; each
// feed runs 1, 2, 3, ... without gaps; each "prev" is the id of the record before
// (empty for the first); the record count matches.
inline Holdings holdings(Store& store, const std::string& m) {
  Holdings h;
  auto all = store.records_after(m, {}, SIZE_MAX);
  if (!all) return {"records_after: " + all.error().text, {}, 0};
  std::map<std::string, std::string> last_id;
  for (auto& pair : all->records) {
    auto r = check_record(pair.text, pair.sig);
    if (!r) return {"stored record fails its check: " + r.error().text, {}, 0};
    auto& head = h.heads[r->by];
    if (r->seq != head + 1) {
      return {"feed " + r->by.substr(0, 8) + " jumps from " + std::to_string(head) + " to " + std::to_string(r->seq),
              {},
              0};
    }
    if (r->prev != last_id[r->by]) return {"broken prev link at seq " + std::to_string(r->seq), {}, 0};
    head = r->seq;
    last_id[r->by] = r->id;
    ++h.count;
  }
  auto heads = store.heads(m);
  if (!heads) return {"heads: " + heads.error().text, {}, 0};
  if (*heads != h.heads) return {"heads disagree with the records", {}, 0};
  return h;
}

}  // namespace quorvane::testing
