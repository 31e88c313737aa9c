// The cost of taking in records next to the cost of their signatures: bare Ed25519
// verifications of a 300-byte message (the yardstick) and of a batch's own records
// (each signature different, which verifies more slowly than one signature again and
// again), check_record on 300-byte records, ingest of 4,500-record batches (one
// 1.5 MB poll answer) into a file database on one check thread and on several (one
// batch at a time, and two followers' batches at once), and append_own. Each rate is
// printed with its share of the verification rate measured in the same run.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sodium.h>
#include <unistd.h>

#include "bench_clock.h"
#include "identity/key.h"
#include "store/record.h"
#include "store/store.h"

namespace bench = quorvane::bench;
namespace fs = std::filesystem;
using namespace quorvane;

namespace {

constexpr int kFeeds = 15;
constexpr int kPerFeed = 300;  // 15 x 300 = 4,500 records per batch
constexpr int kBatches = 4;    // per measured ingest run
constexpr unsigned kThreads = 2;
constexpr int kRounds = 3;

MachineKey key_no(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = n;
  return MachineKey(seed);
}

// A body that brings the record text to about 300 bytes.
json::Value body_of(std::int64_t seq) {
  return {{"done", false}, {"n", seq}, {"t", "bread and milk, eggs for the weekend"}};
}

// kBatches batches, each extending every feed by kPerFeed records, feed by feed as a
// poll answer would carry them.
std::vector<std::vector<SignedText>> make_batches(const std::vector<MachineKey>& keys, const std::string& m) {
  std::vector<std::vector<SignedText>> batches(kBatches);
  for (const MachineKey& key : keys) {
    std::string prev;
    std::int64_t seq = 0;
    for (auto& batch : batches) {
      for (int i = 0; i < kPerFeed; ++i) {
        ++seq;
        auto w = write_record(key, key.id_text(), m, "value", "list/42", body_of(seq), seq, prev, 1765890000.125 + seq);
        prev = record_id(w->text);
        batch.push_back(std::move(*w));
      }
    }
  }
  return batches;
}

// Records per second of ingest of every batch into a fresh store, best batch.
double ingest_rate(const std::vector<std::vector<SignedText>>& batches, unsigned threads, const fs::path& home) {
  fs::remove_all(home);
  fs::create_directories(home);
  auto store = open_store(home, StoreOptions{threads});
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().text.c_str());
    std::exit(1);
  }
  double best = 1e300;
  for (const auto& batch : batches) {
    std::vector<SignedText> copy = batch;
    const auto start = std::chrono::steady_clock::now();
    auto report = (*store)->ingest(std::move(copy));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!report || report->took != batch.size()) {
      std::fprintf(stderr, "ingest failed\n");
      std::exit(1);
    }
    best = std::min(best, took.count());
  }
  return static_cast<double>(batches[0].size()) / best;
}

// Records per second of two streams of batches ingested at once into one store, as
// two followers would: each stream its own feeds, the store on `threads` check threads.
double concurrent_ingest_rate(const std::vector<std::vector<SignedText>>& a,
                              const std::vector<std::vector<SignedText>>& b, unsigned threads, const fs::path& home) {
  fs::remove_all(home);
  fs::create_directories(home);
  auto store = open_store(home, StoreOptions{threads});
  if (!store) std::exit(1);
  std::size_t records = 0;
  for (const auto* stream : {&a, &b}) {
    for (const auto& batch : *stream) records += batch.size();
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> followers;
  for (const auto* stream : {&a, &b}) {
    followers.emplace_back([&store, stream] {
      for (const auto& batch : *stream) {
        auto report = (*store)->ingest(batch);
        if (!report || report->took != batch.size()) std::exit(1);
      }
    });
  }
  for (auto& t : followers) t.join();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return static_cast<double>(records) / took.count();
}

// Bare verifications per second on `threads` threads at once.
double parallel_verify_rate(const Signature& sig, const std::string& message, const PublicKey& pk, unsigned threads) {
  constexpr int kCalls = 4000;
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> pool;
    const auto start = std::chrono::steady_clock::now();
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        for (int i = 0; i < kCalls; ++i) {
          bench::keep(crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                                  message.size(), pk.data()));
        }
      });
    }
    for (auto& t : pool) t.join();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::max(best, threads * kCalls / took.count());
  }
  return best;
}

// A batch's records as libsodium verifies them: the signed bytes, the key and the
// signature, decoded once.
struct Signed {
  std::string message;
  std::array<unsigned char, 64> sig;
  std::array<unsigned char, 32> key;
};

std::vector<Signed> signed_forms(const std::vector<SignedText>& batch) {
  std::vector<Signed> out;
  for (const SignedText& r : batch) {
    auto record = read_record(r.text, r.sig);
    if (!record) std::exit(1);
    Signed s;
    s.message = std::string(kRecordSigningPrefix) + r.text;
    if (sodium_hex2bin(s.sig.data(), s.sig.size(), r.sig.data(), r.sig.size(), nullptr, nullptr, nullptr) != 0 ||
        sodium_hex2bin(s.key.data(), s.key.size(), record->by.data(), record->by.size(), nullptr, nullptr, nullptr) !=
            0) {
      std::exit(1);
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Bare verifications per second of every record of a batch in turn, on one thread:
// each signature differs, unlike the yardstick's one signature verified again and again.
double distinct_verify_rate(const std::vector<Signed>& records) {
  const auto start = std::chrono::steady_clock::now();
  for (const Signed& s : records) {
    bench::keep(crypto_sign_verify_detached(s.sig.data(), reinterpret_cast<const unsigned char*>(s.message.data()),
                                            s.message.size(), s.key.data()));
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return static_cast<double>(records.size()) / took.count();
}

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  std::vector<MachineKey> keys, other_keys;
  for (int f = 0; f < kFeeds; ++f) keys.push_back(key_no(static_cast<std::uint8_t>(f + 1)));
  for (int f = 0; f < kFeeds; ++f) other_keys.push_back(key_no(static_cast<std::uint8_t>(f + 101)));
  const auto batches = make_batches(keys, "family-notes");
  const auto other_batches = make_batches(other_keys, "family-notes");
  const SignedText& sample = batches[1][kPerFeed / 2];
  std::size_t text_bytes = 0;
  for (const auto& r : batches[1]) text_bytes += r.text.size();

  // The yardstick: one strict verification of a message of a record's size.
  const std::string message(sample.text.size(), 'r');
  const Signature sig = keys[0].sign(message);
  const auto verify_once = [&] {
    bench::keep(crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                            message.size(), keys[0].public_key().data()));
  };

  const std::vector<Signed> distinct = signed_forms(batches[1]);

  char tmpl[] = "/tmp/vesk-ingest-bench-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);

  // Rounds take turns so that a busy neighbour on the machine weighs on every figure
  // alike; each figure is its best round.
  double verify = 0, verify_distinct = 0, check = 0, ingest_one = 0, verify_many = 0, ingest_many = 0, ingest_two = 0;
  for (int round = 0; round < kRounds; ++round) {
    verify = std::max(verify, 1 / bench::seconds_per_call(verify_once, 2000, 2));
    verify_distinct = std::max(verify_distinct, distinct_verify_rate(distinct));
    check = std::max(
        check, 1 / bench::seconds_per_call([&] { bench::keep(check_record(sample.text, sample.sig)->seq); }, 2000, 2));
    ingest_one = std::max(ingest_one, ingest_rate(batches, 1, dir / "one"));
    verify_many = std::max(verify_many, parallel_verify_rate(sig, message, keys[0].public_key(), kThreads));
    ingest_many = std::max(ingest_many, ingest_rate(batches, kThreads, dir / "many"));
    ingest_two = std::max(ingest_two, concurrent_ingest_rate(batches, other_batches, kThreads, dir / "two"));
  }

  fs::create_directories(dir / "own");
  auto own = open_store(dir / "own");
  if (!own) return 1;
  std::int64_t n = 0;
  const double append =
      1 / bench::seconds_per_call(
              [&] { bench::keep((*own)->append_own(keys[0], "family-notes", "value", "list/42", body_of(++n))->seq); },
              2000, 3);
  own->reset();
  fs::remove_all(dir);

  std::printf("record text: %zu bytes; ingest batch: %zu records, %zu bytes of text\n", sample.text.size(),
              batches[1].size(), text_bytes);
  std::printf("bare verification (libsodium, 1 thread):   %9.0f /s\n", verify);
  std::printf(
      "bare verification of a batch's records:    %9.0f /s  = %5.1f%% of bare verification (each signature differs)\n",
      verify_distinct, 100 * verify_distinct / verify);
  std::printf("check_record (1 thread):                   %9.0f /s  = %5.1f%% of bare verification (target >= 90%%)\n",
              check, 100 * check / verify);
  std::printf("ingest, 1 check thread:                    %9.0f /s  = %5.1f%% of bare verification (target >= 80%%)\n",
              ingest_one, 100 * ingest_one / verify);
  std::printf("bare verification (libsodium, %u threads):  %9.0f /s  = %5.2fx one thread\n", kThreads, verify_many,
              verify_many / verify);
  std::printf(
      "ingest, %u check threads:                   %9.0f /s  = %5.1f%% of bare verification on %u threads (target >= "
      "85%%)\n",
      kThreads, ingest_many, 100 * ingest_many / verify_many, kThreads);
  std::printf("ingest, %u check threads, two at once:      %9.0f /s  = %5.1f%% of bare verification on %u threads\n",
              kThreads, ingest_two, 100 * ingest_two / verify_many, kThreads);
  std::printf("append_own:                                %9.0f /s  = %5.1f%% of bare verification\n", append,
              100 * append / verify);
  return 0;
}
