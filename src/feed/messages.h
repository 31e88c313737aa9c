// What travels on a "quorvane/feed/1" stream: the poll, the four answer forms and the
// records as they travel ({"t": text, "s": signature}). Readers follow their own rules; writers use the
// vesk's one JSON text form.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"
#include "store/record.h"

namespace quorvane {

// The ALPN of feed polls.
inline constexpr char kFeedAlpn[] = "quorvane/feed/1";

// The one error of reading a poll.
inline constexpr char kBadPoll[] = "a poll is {m, have, wait}";
inline constexpr char kNoSuchQuorvane[] = "this machine shares no such quorvane with you";
inline constexpr char kPollFailurePrefix[] = "the vesk could not answer that poll: ";
// The longest quorvane id another machine may poll for, in bytes. The id keys the
// core's permissions and the store's heads held in memory, so a peer must not choose
// ids of a mebibyte; and the core is asked about it, so a poll beyond it is refused
// before anything else is done.
inline constexpr std::size_t kMaxPolledQuorvane = 1024;
inline constexpr char kPolledQuorvaneTooLong[] = "a quorvane id is at most 1024 bytes";

struct Poll {
  std::string m;
  std::map<std::string, std::int64_t> have;  // feed id → highest seq held
  double wait = 0;                           // seconds the answerer may hold the poll
};

// Reads a poll: an object with "m" (required string), "have" (object of signed 64-bit
// integers) and "wait" (number), other keys ignored and a repeated key refused; or an
// array [m, have, wait] with trailing elements optional. Fails with kBadPoll, or with
// kPolledQuorvaneTooLong when "m" is longer than kMaxPolledQuorvane bytes.
Result<Poll> read_poll(std::string_view bytes);

// {"have":…,"m":…,"wait":…}, wait always written as a float.
std::string write_poll(const Poll& poll);

// The records form: {"heads","more","ok":true,"records":[{"s","t"}…]}.
std::string write_records_answer(const std::vector<SignedText>& records,
                                 const std::map<std::string, std::int64_t>& heads, bool more);

// The same bytes written record by record, as the store hands them out, so that an
// answer of megabytes is written once and no record is copied on its way there.
class RecordsAnswer {
 public:
  // `room`: the bytes to set aside for the records (see room_for), taken once the
  // answer passes kSmallAnswer bytes.
  RecordsAnswer(const std::map<std::string, std::int64_t>& heads, std::size_t room);
  void add(std::string_view text, std::string_view sig);
  bool empty() const { return !any_; }  // no record added
  std::string finish(bool more) &&;

  // About the written size of `records` records whose texts hold `text_bytes`.
  static std::size_t room_for(std::size_t text_bytes, std::size_t records);

 private:
  std::string out_;
  std::size_t room_;
  std::size_t more_at_ = 0;
  bool any_ = false;
  bool roomy_ = false;  // the room is taken
  static constexpr std::size_t kSmallAnswer = 64 * 1024;
};
// {"ok":false,"text":…}: the refusal (kNoSuchQuorvane) or a failure with its reason.
std::string write_refusal();
std::string write_failure(std::string_view reason);

// An answer as the asker reads it.
struct PollReply {
  bool served = false;
  std::string text;                 // why not served: "text" when a string, else "refused"
  bool more = false;                // served only: "more" is the JSON true
  std::vector<SignedText> records;  // served only: empty when the list is unreadable
};

// Reads an answer's bytes. Fails ("not JSON") only when they are not one JSON text.
Result<PollReply> read_poll_reply(std::string_view bytes);
// The same, always by way of a tree of values (read_poll_reply takes a served answer
// straight out of its bytes): the two agree on every text.
Result<PollReply> read_poll_reply_as_tree(std::string_view bytes);

// Reads a list of records as they travel: objects with string "t" and "s", or pairs
// [t, s]. Fails when the value is not an array or any element is neither. The texts are
// moved out of `value`.
Result<std::vector<SignedText>> read_wires(json::Value&& value);

}  // namespace quorvane
