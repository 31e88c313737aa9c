// Random batches into ingest, checked against a model of the feed rules after each.
// The records are the feeds of three machines in two quorvanes, plus rival records
// signed for some positions. Input bytes pick the records of each batch, their order
// and repeats (a byte below 0xf0), corrupt the record picked last (0xf0 to 0xfe,
// then a position byte), or end the batch (0xff). After each batch the report must
// match the model's, the store must hold exactly the model's chains, and every
// stored record must pass its check.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "identity/key.h"
#include "store/record.h"
#include "store/store.h"

namespace {

using namespace quorvane;
namespace fs = std::filesystem;

constexpr int kMachines = 3;
constexpr std::int64_t kFeedLength = 8;
constexpr std::size_t kMaxBatch = 64;
const char* const kQuorvanes[] = {"q", ""};

void require(bool ok) {
  if (!ok) std::abort();
}

// Every machine's chain in each quorvane, and for seq 2 and 6 a rival record that
// links to the same predecessor.
const std::vector<SignedText>& pool() {
  static const std::vector<SignedText> records = [] {
    std::vector<SignedText> out;
    for (int n = 0; n < kMachines; ++n) {
      std::array<std::uint8_t, 32> seed{};
      seed[0] = static_cast<std::uint8_t>(n + 1);
      const MachineKey key(seed);
      for (const char* m : kQuorvanes) {
        std::string prev;
        for (std::int64_t seq = 1; seq <= kFeedLength; ++seq) {
          if (seq % 4 == 2) out.push_back(*write_record(key, key.id_text(), m, "type", "rival", seq, seq, prev, 2.5));
          auto w = *write_record(key, key.id_text(), m, "value", "n", seq, seq, prev, 1.5);
          prev = record_id(w.text);
          out.push_back(std::move(w));
        }
      }
    }
    return out;
  }();
  return records;
}

// The feed rules on plain containers: feed label -> ids in seq order.
using Model = std::map<std::string, std::vector<std::string>>;

IngestReport model_ingest(Model& model, const std::vector<SignedText>& batch) {
  IngestReport report;
  std::vector<Record> records;
  for (const SignedText& pair : batch) {
    auto r = check_record(pair.text, pair.sig);
    if (r) {
      records.push_back(std::move(*r));
    } else {
      ++report.bad;
    }
  }
  std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
    return std::tie(a.by, a.m, a.seq) < std::tie(b.by, b.m, b.seq);
  });
  for (const Record& r : records) {
    const std::string label = feed_label(r.by, r.m);
    auto& ids = model[label];
    const auto held = static_cast<std::int64_t>(ids.size());
    if (r.seq <= held) {
      if (ids[static_cast<std::size_t>(r.seq - 1)] != r.id) ++report.bad;
    } else if (r.seq == held + 1 && r.prev == (ids.empty() ? "" : ids.back())) {
      ids.push_back(r.id);
      report.feeds[label] = r.seq;
      ++report.took;
    }
  }
  return report;
}

void compare(Store& store, const Model& model) {
  Model held;
  std::int64_t count = 0;
  for (const char* m : kQuorvanes) {
    auto all = store.records_after(m, {}, SIZE_MAX);
    require(all.ok() && !all->more);
    for (const SignedText& pair : all->records) {
      auto r = check_record(pair.text, pair.sig);
      require(r.ok());
      auto& ids = held[feed_label(r->by, r->m)];
      require(r->seq == static_cast<std::int64_t>(ids.size()) + 1);
      require(r->prev == (ids.empty() ? "" : ids.back()));
      ids.push_back(r->id);
      ++count;
    }
  }
  Model expected;
  for (const auto& [label, ids] : model) {
    if (!ids.empty()) expected[label] = ids;
  }
  require(held == expected);
  require(store.count_records().ok() && *store.count_records() == count);
}

fs::path home() {
  static const fs::path dir = [] {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    return base / ("vesk-ingest-fuzz-" + std::to_string(getpid()));
  }();
  // Removes the directory when the fuzzer exits.
  static const struct Cleanup {
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup;
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& records = pool();
  std::error_code ec;
  fs::remove_all(home(), ec);
  fs::create_directories(home(), ec);
  auto opened = open_store(home(), StoreOptions{2});
  require(opened.ok());
  Store& store = **opened;
  Model model;

  std::vector<SignedText> batch;
  const auto run = [&] {
    const IngestReport expected = model_ingest(model, batch);
    auto report = store.ingest(batch);
    require(report.ok());
    require(report->took == expected.took && report->bad == expected.bad && report->feeds == expected.feeds);
    compare(store, model);
    batch.clear();
  };

  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t op = data[i];
    if (op == 0xff) {
      run();
    } else if (op >= 0xf0) {
      if (batch.empty() || i + 1 >= size) continue;
      const std::uint8_t at = data[++i];
      std::string& target = (op & 1) ? batch.back().sig : batch.back().text;
      if (target.empty()) continue;
      target[at % target.size()] ^= static_cast<char>(op & 0x0e ? op & 0x0e : 1);
    } else if (batch.size() < kMaxBatch) {
      batch.push_back(records[op % records.size()]);
    }
  }
  run();
  return 0;
}
