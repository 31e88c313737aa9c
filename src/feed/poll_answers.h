// PollAnswers: the answers lately given to polls, kept for polls that ask the same
// (quorvane and heads) while the store has not changed since. When one append wakes the
// held polls of many followers, the store is read and the answer written once for all of
// them instead of once per follower.
//
// An answer is kept with the change counter's version read before its store read began;
// it serves only while the counter still shows that version. The counter moves after
// every commit, so a kept answer is never older than the last bump (a commit not bumped
// yet is still under way, and its bump wakes the polls that waited past it).
//
// Only answers of the newest version are kept, so what one version kept is let go at the
// next. Bounded by entries and bytes, the least recently used going first; an answer
// larger than an eighth of the bytes is not kept. Any thread; one plain mutex, held only for a
// lookup or an insertion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvane {

class PollAnswers {
 public:
  struct Answer {
    std::shared_ptr<const std::string> text;  // the answer's bytes
    bool empty = false;                       // it carries no records: the poll may wait
  };

  PollAnswers(std::size_t entries, std::size_t bytes) : entries_(entries), bytes_(bytes) {}

  // The answer kept for `key` at the counter's `version`, if any.
  std::optional<Answer> find(const std::string& key, std::uint64_t version);
  // Keeps `answer` for `key` at `version`, in place of any older one.
  void keep(const std::string& key, std::uint64_t version, Answer answer);

  std::size_t size();
  std::size_t bytes();

 private:
  struct Entry {
    std::string key;
    std::uint64_t version;
    Answer answer;
    std::size_t cost() const { return key.size() + answer.text->size(); }
  };
  void erase(std::list<Entry>::iterator it);

  const std::size_t entries_;
  const std::size_t bytes_;
  std::mutex mu_;
  std::list<Entry> order_;  // most recently used first
  std::map<std::string, std::list<Entry>::iterator, std::less<>> by_key_;
  std::size_t used_ = 0;
  std::uint64_t newest_ = 0;  // the newest version kept with
};

}  // namespace quorvane
