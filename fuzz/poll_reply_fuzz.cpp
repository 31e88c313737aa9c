// Any bytes as a poll answer, as the follower reads it: no crash, no leak; the same
// reading as by way of a tree of values; a served answer's records written again as an
// answer read back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "feed/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto reply = quorvane::read_poll_reply(bytes);
  auto tree = quorvane::read_poll_reply_as_tree(bytes);
  if (reply.ok() != tree.ok()) std::abort();
  if (reply && (reply->served != tree->served || reply->text != tree->text || reply->more != tree->more ||
                reply->records.size() != tree->records.size())) {
    std::abort();
  }
  if (reply) {
    for (std::size_t i = 0; i < reply->records.size(); ++i) {
      if (reply->records[i].text != tree->records[i].text || reply->records[i].sig != tree->records[i].sig)
        std::abort();
    }
  }
  if (!reply || !reply->served) return 0;
  auto again = quorvane::read_poll_reply(quorvane::write_records_answer(reply->records, {}, reply->more));
  if (!again || !again->served || again->more != reply->more || again->records.size() != reply->records.size()) {
    std::abort();
  }
  for (std::size_t i = 0; i < reply->records.size(); ++i) {
    if (again->records[i].text != reply->records[i].text || again->records[i].sig != reply->records[i].sig)
      std::abort();
  }
  return 0;
}
