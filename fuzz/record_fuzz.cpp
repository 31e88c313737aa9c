// Any text and signature into check_record: no crash, no leak, and every verdict
// agrees with the record rules. The first input byte gives the signature's length;
// the signature's bytes follow it and the rest is the record text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json.h"
#include "store/record.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

bool is_lower_hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t sig_size = std::min<std::size_t>(data[0], size - 1);
  const std::string sig(reinterpret_cast<const char*>(data + 1), sig_size);
  const std::string text(reinterpret_cast<const char*>(data + 1 + sig_size), size - 1 - sig_size);

  auto checked = quorvane::check_record(text, sig);
  auto read = quorvane::read_record(text, sig);

  // The record reader refuses exactly the texts that the JSON reader refuses.
  const bool json_ok = quorvane::json::read(text).ok();
  require(json_ok == (read.ok() || read.error().text != "a record's text is not JSON"));

  if (checked) {
    require(read.ok());
    require(text.size() <= quorvane::kMaxRecordText);
    require(checked->text == text && checked->sig == sig);
    require(checked->id == quorvane::record_id(text) && checked->id == read->id);
    require(checked->by.size() == 64 && is_lower_hex(checked->by));
    require(checked->seq >= 1 && checked->seq == read->seq);
    require(checked->k == "layout" || checked->k == "value" || checked->k == "type");
    require(sig.size() == 128);
  } else if (read) {
    // A text that reads but fails the check fails on its key or its signature.
    const std::string& why = checked.error().text;
    require(why == "a record names a key that is not one" || why == "a record's signature is not hex" ||
            why == "a record's signature is not 64 bytes" ||
            why == "a record's signature does not match the key that claims it");
  }
  return 0;
}
