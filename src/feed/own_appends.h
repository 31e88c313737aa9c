// OwnAppends: the core's "feed.append" lines gathered while the core channel reads a run
// of lines, stored together in one durable transaction (one sync to disk for the run)
// when the run has been read or before any other op runs, and answered in order. An
// append is answered, and served to other machines, only once it is on disk.
//
// The core-channel thread only.
#pragma once

#include <vector>

#include "channel/core_channel.h"
#include "feed/change_counter.h"
#include "identity/key.h"
#include "json/json.h"
#include "store/store.h"

namespace quorvane {

class OwnAppends {
 public:
  // Gathers one append, to be answered under `id`.
  void add(json::Value id, OwnAppend append);

  // Stores every gathered append in one transaction, puts each answer ({"at","id","seq"}
  // or the error) on `out` in the order they came, and wakes held polls when any was
  // stored. Nothing to do when none is gathered.
  void flush(Store& store, const MachineKey& key, OutQueue& out, ChangeCounter& changes);

  bool empty() const { return appends_.empty(); }

 private:
  std::vector<json::Value> ids_;
  std::vector<OwnAppend> appends_;
};

}  // namespace quorvane
