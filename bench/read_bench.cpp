// "feed.read" pages against the size of the store: the time of the first, a middle and
// the last page of 100 records (and of a kind-and-node page) in a quorvane of 100,000
// records and of 1,000,000, each the median of many reads; the ratio of the large store
// to the small one is the figure (1.0: a page costs the same whatever the store holds).
// A page here is the store's read and the JSON of the answer, as the op builds it.
//   bench_read [largest store in records, default 1000000]
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "feed/feed_read.h"
#include "identity/key.h"
#include "json/json.h"
#include "store/store.h"

namespace {

using Clock = std::chrono::steady_clock;
using quorvane::ReadQuery;

constexpr int kFeeds = 4;

struct Timings {
  double first = 0, middle = 0, last = 0, kind = 0;
};

quorvane::MachineKey key(int n) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = static_cast<std::uint8_t>(n + 1);
  seed[31] = 0x77;
  return quorvane::MachineKey(seed);
}

// Median microseconds of one page of `q`, page JSON included.
double page_micros(quorvane::Store& store, const ReadQuery& q) {
  std::vector<double> runs;
  for (int i = 0; i < 41; ++i) {
    const auto start = Clock::now();
    auto page = store.read_page(q);
    if (!page || page->records.empty()) {
      std::fprintf(stderr, "a page came back empty or failed\n");
      std::exit(1);
    }
    const auto json = quorvane::json::write(quorvane::page_result(*page));
    runs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (json.empty()) std::exit(1);
  }
  std::nth_element(runs.begin(), runs.begin() + runs.size() / 2, runs.end());
  return runs[runs.size() / 2];
}

// Fills a store with `records` records of quorvane "q" over kFeeds own feeds (nodes
// "item/0".."item/99"), then times its pages.
Timings measure(const std::filesystem::path& home, long records) {
  std::filesystem::create_directories(home);
  auto opened = quorvane::open_store(home);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().text.c_str());
    std::exit(1);
  }
  auto& store = **opened;
  std::vector<std::string> feeds;
  const long per_feed = records / kFeeds;
  for (int f = 0; f < kFeeds; ++f) {
    const auto writer = key(f);
    feeds.push_back(writer.id_text());
    std::vector<quorvane::OwnAppend> batch;
    for (long i = 0; i < per_feed; ++i) {
      batch.push_back({"q", "value", "item/" + std::to_string(i % 100),
                       quorvane::json::Value{{"n", i}, {"text", "an item of a shared list"}}});
      if (batch.size() == 5000 || i + 1 == per_feed) {
        for (const auto& r : store.append_own_durably(writer, batch)) {
          if (!r) {
            std::fprintf(stderr, "%s\n", r.error().text.c_str());
            std::exit(1);
          }
        }
        batch.clear();
      }
    }
  }
  std::sort(feeds.begin(), feeds.end());
  const auto query = [](quorvane::ReadPosition after) {
    ReadQuery q;
    q.m = "q";
    q.after = std::move(after);
    q.limit = quorvane::kReadDefaultLimit;
    q.byte_limit = quorvane::kReadPageBytes;
    q.examine_limit = 10 * q.limit + 64;
    return q;
  };
  Timings t;
  t.first = page_micros(store, query({}));
  t.middle = page_micros(store, query({feeds[kFeeds / 2], per_feed / 2}));
  t.last = page_micros(store, query({feeds.back(), per_feed - 100}));
  ReadQuery kind = query({feeds[kFeeds / 2], per_feed / 2});
  kind.k = "value";
  kind.node = "item/7";
  t.kind = page_micros(store, kind);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const long largest = argc > 1 ? std::atol(argv[1]) : 1'000'000;
  const long smallest = largest / 10;
  char tmpl[] = "/tmp/vesk-bench-read-XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  std::printf("writing stores of %ld and %ld records...\n", smallest, largest);
  std::fflush(stdout);
  const Timings small = measure(dir / "small", smallest);
  const Timings large = measure(dir / "large", largest);
  std::filesystem::remove_all(dir);

  std::printf("page of 100 records, median µs   %9ld records  %9ld records   ratio\n", smallest, largest);
  const auto row = [](const char* name, double a, double b) {
    std::printf("  %-31s %15.0f  %15.0f   %5.2f\n", name, a, b, b / a);
  };
  row("first page", small.first, large.first);
  row("middle page", small.middle, large.middle);
  row("last page", small.last, large.last);
  row("middle page, one kind and node", small.kind, large.kind);
  return 0;
}
