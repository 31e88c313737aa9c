#include "feed/poll_answers.h"

namespace quorvane {

std::optional<PollAnswers::Answer> PollAnswers::find(const std::string& key, std::uint64_t version) {
  std::lock_guard lock(mu_);
  const auto it = by_key_.find(key);
  if (it == by_key_.end()) return std::nullopt;
  if (it->second->version != version) {
    erase(it->second);  // the store has changed since: it will not serve again
    return std::nullopt;
  }
  order_.splice(order_.begin(), order_, it->second);
  return it->second->answer;
}

void PollAnswers::keep(const std::string& key, std::uint64_t version, Answer answer) {
  if (!answer.text || key.size() + answer.text->size() > bytes_ / 8 || entries_ == 0) return;
  std::lock_guard lock(mu_);
  // The counter only grows, and an answer serves only at the version it was kept with:
  // one older than the newest seen will never serve, and a newer one retires them all.
  if (version < newest_) return;
  if (version > newest_) {
    newest_ = version;
    while (!order_.empty()) erase(order_.begin());
  }
  if (const auto it = by_key_.find(key); it != by_key_.end()) erase(it->second);
  order_.push_front(Entry{key, version, std::move(answer)});
  by_key_.emplace(key, order_.begin());
  used_ += order_.front().cost();
  while (order_.size() > entries_ || used_ > bytes_) erase(std::prev(order_.end()));
}

void PollAnswers::erase(std::list<Entry>::iterator it) {
  used_ -= it->cost();
  by_key_.erase(it->key);
  order_.erase(it);
}

std::size_t PollAnswers::size() {
  std::lock_guard lock(mu_);
  return order_.size();
}

std::size_t PollAnswers::bytes() {
  std::lock_guard lock(mu_);
  return used_;
}

}  // namespace quorvane
