/*
 * Keeps request ids and appends in two parallel lists, so that flush can match each result of the
 * batch to its id by position.
 */
#include "feed/own_appends.h"

#include <cmath>

namespace quorvane {

void OwnAppends::add(json::Value id, OwnAppend append) {
  ids_.push_back(std::move(id));
  appends_.push_back(std::move(append));
}

void OwnAppends::flush(Store& store, const MachineKey& key, OutQueue& out, ChangeCounter& changes) {
  if (appends_.empty()) return;
  auto results = store.append_own_durably(key, appends_);
  bool stored = false;
  for (std::size_t i = 0; i < results.size(); ++i) {
    Result<json::Value> outcome = json::Value();
    if (auto& r = results[i]) {
      stored = true;
      // JSON has no NaN or infinity, so such a time is answered as null.
      const json::Value at = std::isfinite(r->at) ? json::Value(r->at) : json::Value();
      outcome = json::Value{{"at", at}, {"id", r->id}, {"seq", r->seq}};
    } else {
      outcome = r.error();
    }
    answer(out, ids_[i], std::move(outcome));
  }
  // One bump covers the batch, after the store call, so woken polls find its records.
  if (stored) changes.bump();
  ids_.clear();
  appends_.clear();
}

}  // namespace quorvane
