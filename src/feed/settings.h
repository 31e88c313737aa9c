// Limits and durations of the feed protocol, each with its default. Tests shorten
// them; the program uses the defaults. Plain values; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quorvane {

struct FeedSettings {
  // A poll: how much and how long it may take to arrive.
  std::size_t max_poll = 1024 * 1024;
  std::chrono::milliseconds poll_read_limit{30'000};
  // How long the core's decision on a machine and quorvane is kept.
  std::chrono::milliseconds allow_ttl{60'000};
  // How many of those decisions are kept: per asking machine, and in all.
  std::size_t allow_cache_per_machine = 64;
  std::size_t allow_cache_total = 4096;
  // The longest a poll is held when there is nothing new, in seconds.
  double max_wait = 25.0;
  // Bytes of record text in one answer.
  std::size_t answer_budget = 1'500'000;
  // Answers kept for polls that ask the same of an unchanged store (PollAnswers): how
  // many, and their bytes in all (answers of up to an eighth of that are kept).
  std::size_t poll_answers_kept = 256;
  std::size_t poll_answers_bytes = 4 * 1024 * 1024;

  // The follower: the wait it asks for, its answer limit, its pauses.
  double follow_wait = 25.0;
  std::chrono::milliseconds follow_answer_limit{40'000};
  std::chrono::milliseconds backoff_start{2'000};
  std::chrono::milliseconds backoff_max{30'000};
  std::chrono::milliseconds refused_pause{10'000};
  std::chrono::milliseconds served_pause{200};
  // Buffers of answers kept for the next answers while follows catch up (AnswerBuffers):
  // two, the one read into while the one before is read.
  std::size_t answer_buffers_kept = 2;
  // Polls in flight at one other machine, of all this vesk's followers together (see
  // PollTurns): held polls, and brief polls (no wait) for the followers beyond them, which
  // take turns and pause `brief_pause` after an answer with nothing more to come. Together
  // they stay well below the 32 slots that machine gives this one, so "send"s still find
  // slots there, and below the 24 of them that it lets polls take.
  std::uint32_t held_polls_per_machine = 8;
  std::uint32_t brief_polls_per_machine = 4;
  std::chrono::milliseconds brief_pause{1'000};
  // Polls that this vesk holds at once for one other machine; past them a poll with nothing
  // new is answered at once, so a machine that follows many quorvanes here with one held
  // poll each still has all of them served.
  std::uint32_t max_held_per_machine = 16;
  // A follow's quota: the record text it takes from the other machine within a window.
  // Past it the follower waits for the window to end, so a machine that writes without
  // end into a followed quorvane fills the disk no faster than this.
  std::size_t follow_quota_bytes = 64 * 1024 * 1024;
  std::chrono::milliseconds follow_quota_window{60'000};
};

}  // namespace quorvane
