// The process that store_crash_test kills: it opens the store in the home directory
// given as its argument and ingests batch after batch until it is killed or the last
// batch is stored. Batch b extends each of kFeeds feeds of quorvane "crash" by
// kPerFeed records (seq b*kPerFeed+1 ..), shuffled, together with copies of the
// records of the batch before and one record with a broken signature. Records are signed with fixed
// keys at a fixed time, so every run writes exactly the same records.
//
// It writes "B <b>" before and "D <b>" after each ingest to standard output.
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include <unistd.h>

#include "support/store_chains.h"

namespace {

using namespace quorvane;

constexpr int kFeeds = 3;
constexpr int kPerFeed = 20;
constexpr int kBatches = 400;
constexpr std::size_t kBodyBytes = 300;

void say(const char* what, std::int64_t b) {
  const std::string line = std::string(what) + " " + std::to_string(b) + "\n";
  if (write(1, line.data(), line.size()) < 0) _exit(4);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto opened = open_store(argv[1], StoreOptions{2});
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().text.c_str());
    return 1;
  }
  Store& store = **opened;
  std::mt19937 rng(static_cast<unsigned>(getpid()));

  std::vector<MachineKey> keys;
  for (int f = 0; f < kFeeds; ++f) keys.push_back(testing::test_key(static_cast<std::uint8_t>(100 + f)));

  for (;;) {
    auto heads = store.heads("crash");
    if (!heads) return 1;
    const std::int64_t held = heads->empty() ? 0 : heads->begin()->second;
    const std::int64_t b = held / kPerFeed;
    if (b >= kBatches) return 0;

    std::vector<SignedText> batch;
    for (const MachineKey& key : keys) {
      std::string prev;
      if (held > 0) {
        // The previous batch's records of this feed, sent again as copies; the last
        // one links the next record.
        auto have = *heads;
        have[key.id_text()] = held - kPerFeed;
        auto copies = store.records_after("crash", have, SIZE_MAX);
        if (!copies || copies->records.size() != kPerFeed) return 1;
        prev = record_id(copies->records.back().text);
        batch.insert(batch.end(), copies->records.begin(), copies->records.end());
      }
      auto next = testing::chain(key, "crash", held + 1, held + kPerFeed, prev, kBodyBytes);
      batch.insert(batch.end(), next.begin(), next.end());
    }
    SignedText broken = batch[batch.size() / 2];
    broken.sig[0] = broken.sig[0] == 'a' ? 'b' : 'a';
    batch.push_back(broken);
    std::shuffle(batch.begin(), batch.end(), rng);

    say("B", b);
    auto report = store.ingest(std::move(batch));
    if (!report || report->took != static_cast<std::uint64_t>(kFeeds * kPerFeed) || report->bad != 1) return 3;
    say("D", b);
  }
}
