// The cost of reading and writing JSON next to the cost of checking one signature:
// a typical 300-byte record text, and a 1.5 MB poll answer of such records.
// Prints each figure and its ratio to one Ed25519 verification in the same run.
#include <cstdio>
#include <string>

#include <sodium.h>

#include "bench_clock.h"
#include "identity/key.h"
#include "json/json.h"

using quorvane::json::Value;
namespace bench = quorvane::bench;

namespace {

std::string record_text(int seq) {
  const std::string hex64(64, 'a');
  Value record = {
      {"at", 1765890000.125 + seq},
      {"body", {{"title", "groceries"}, {"done", false}, {"items", {"milk", "bread"}}, {"n", seq}}},
      {"by", hex64},
      {"k", "value"},
      {"m", "family-notes"},
      {"node", "list/42"},
      {"prev", hex64},
      {"seq", seq},
      {"v", 1},
  };
  return quorvane::json::write(record);
}

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  const std::string text = record_text(1000);

  // One strict Ed25519 verification of a 300-byte message: the yardstick.
  const std::array<std::uint8_t, 32> seed{7};
  quorvane::MachineKey key(seed);
  const auto sig = key.sign(text);
  const double verify = bench::seconds_per_call(
      [&] {
        bench::keep(crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                                text.size(), key.public_key().data()));
      },
      2000);

  const double record_rw = bench::seconds_per_call(
      [&] {
        auto v = quorvane::json::read(text);
        bench::keep(quorvane::json::write(*v).size());
      },
      20000);

  // A poll answer near the 1.5 MB budget.
  Value records = Value::array();
  std::size_t size = 0;
  int seq = 1;
  while (size < 1'500'000) {
    const std::string t = record_text(seq++);
    size += t.size() + 150;
    records.push_back({{"s", std::string(128, 'b')}, {"t", t}});
  }
  Value answer = {{"heads", {{std::string(64, 'a'), seq - 1}}}, {"more", true}, {"ok", true}, {"records", records}};
  const std::string answer_text = quorvane::json::write(answer);
  const double answer_read =
      bench::seconds_per_call([&] { bench::keep(quorvane::json::read(answer_text)->size()); }, 20);
  const double answer_write = bench::seconds_per_call([&] { bench::keep(quorvane::json::write(answer).size()); }, 20);

  std::printf("one Ed25519 verification (libsodium, %zu-byte message): %8.2f us\n", text.size(), verify * 1e6);
  std::printf(
      "read + write of a %zu-byte record text:                %8.2f us  = %5.1f%% of one verification (target <= "
      "10%%)\n",
      text.size(), record_rw * 1e6, 100 * record_rw / verify);
  std::printf("read of a %zu-byte poll answer (%d records):        %8.2f ms  = %6.1f verifications (%.1f MB/s)\n",
              answer_text.size(), seq - 1, answer_read * 1e3, answer_read / verify,
              answer_text.size() / answer_read / 1e6);
  std::printf("write of the same poll answer:                         %8.2f ms  = %6.1f verifications (%.1f MB/s)\n",
              answer_write * 1e3, answer_write / verify, answer_text.size() / answer_write / 1e6);
  return 0;
}
