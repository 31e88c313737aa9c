#include "sim/sim_relay.h"

#include <sodium.h>

#include <boost/asio/post.hpp>
#include <deque>
#include <map>
#include <string>
#include <utility>

#include "net/clock.h"

namespace quorvane::sim {

namespace asio = boost::asio;
using net::Clock;
using net::MachineId;
using Strand = asio::strand<asio::any_io_executor>;
using Bytes = std::vector<std::uint8_t>;

struct SimRelay::State {
  net::RelayUrl url;
  Settings settings;
  std::map<MachineId, std::chrono::milliseconds> delays;
  bool down = false;
  // The link that stands for each machine at the relay: accepted and not dropped since.
  std::map<MachineId, std::weak_ptr<Link>> accepted;
  // Every started link that is not closed, by a number of its own.
  std::map<std::uint64_t, std::weak_ptr<Link>> links;
  std::uint64_t next_link = 1;
  std::map<MachineId, Bytes> records;
  std::uint64_t carried = 0;
  std::uint64_t dropped_while_down = 0;
  std::uint64_t dropped_from_queue = 0;

  Clock::duration delay_of(const MachineId& m) const {
    auto it = delays.find(m);
    return it == delays.end() ? settings.default_delay : it->second;
  }
};

class SimRelay::Link final : public net::RelayLink, public std::enable_shared_from_this<Link> {
 public:
  // What goes toward the relay over the link, and what comes back.
  struct Up {
    enum Kind { kDatagram, kPublish, kLookup } kind;
    MachineId id;  // the destination, this machine, or the id looked up
    Bytes bytes;
  };
  struct Down {
    enum Kind { kReceive, kPeerGone, kLookupAnswer } kind;
    MachineId id;  // the source, the machine gone, or the id looked up
    Bytes bytes;
  };

  Link(std::shared_ptr<State> state, const Strand& strand, net::RelayUrl url, const MachineId& machine, Events events)
      : state_(std::move(state)),
        strand_(strand),
        url_(std::move(url)),
        machine_(machine),
        events_(std::move(events)),
        connect_timer_(strand),
        up_timer_(strand),
        down_timer_(strand) {}

  ~Link() override {
    if (number_ != 0) state_->links.erase(number_);
  }

  void start() override {
    if (phase_ != Phase::kIdle) return;
    number_ = state_->next_link++;
    state_->links[number_] = weak_from_this();
    if (url_ != state_->url) {
      phase_ = Phase::kUnreachable;
      return;
    }
    begin_connect();
  }

  void send(const MachineId& destination, std::span<const std::uint8_t> datagram) override {
    if (phase_ == Phase::kClosed) return;
    last_used_ = Clock::now();
    if (phase_ == Phase::kOnline) {
      to_relay(Up{Up::kDatagram, destination, Bytes(datagram.begin(), datagram.end())});
      return;
    }
    offline_queue_.push_back({destination, Bytes(datagram.begin(), datagram.end())});
    queued_bytes_ += datagram.size();
    while (queued_bytes_ > state_->settings.max_queued_bytes && offline_queue_.size() > 1) {
      queued_bytes_ -= offline_queue_.front().second.size();
      offline_queue_.pop_front();
      ++state_->dropped_from_queue;
    }
  }

  void close() override {
    if (phase_ == Phase::kClosed) return;
    leave_relay();
    phase_ = Phase::kClosed;
    online_ = false;
    connect_timer_.cancel();
    up_timer_.cancel();
    down_timer_.cancel();
    up_.clear();
    down_.clear();
    offline_queue_.clear();
    queued_bytes_ = 0;
    if (number_ != 0) state_->links.erase(number_);
    // The events are left in place but never called again: close() may run inside one of
    // them, and a function must not be destroyed while it runs.
  }

  void publish(std::vector<std::uint8_t> record) override {
    if (phase_ == Phase::kClosed) return;
    record_ = std::move(record);
    if (phase_ == Phase::kOnline) to_relay(Up{Up::kPublish, machine_, record_});
  }

  bool lookup(const MachineId& id) override {
    if (phase_ != Phase::kOnline) return false;
    to_relay(Up{Up::kLookup, id, {}});
    return true;
  }

  const net::RelayUrl& url() const override { return url_; }
  bool online() const override { return online_; }
  std::size_t queued_bytes() const override { return queued_bytes_; }
  Clock::time_point last_used() const override { return last_used_; }
  const Strand& strand() const { return strand_; }

  // The relay went down: the connection breaks, whatever was on it is lost.
  void drop() {
    // A replaced link stays off: coming back would take its place from the newer link.
    if (phase_ != Phase::kConnecting && phase_ != Phase::kOnline) return;
    leave_relay();
    state_->dropped_while_down += in_flight();
    up_.clear();
    down_.clear();
    up_timer_.cancel();
    down_timer_.cancel();
    connect_timer_.cancel();
    phase_ = Phase::kWaiting;
    go_online(false);
  }

  // The relay is back: a link that waited for it connects again.
  void relay_up() {
    if (phase_ == Phase::kWaiting) begin_connect();
  }

  // A newer link of the same machine took this one's place at the relay.
  void replaced() {
    if (phase_ != Phase::kOnline) return;
    up_.clear();
    down_.clear();
    up_timer_.cancel();
    down_timer_.cancel();
    phase_ = Phase::kReplaced;
    go_online(false);
  }

  // What the relay hands this link: delivered `at` or later, after all handed before.
  void from_relay(Clock::time_point at, Down d) {
    if (phase_ != Phase::kOnline || state_->down) {
      if (d.kind == Down::kReceive && state_->down) ++state_->dropped_while_down;
      return;
    }
    at = std::max(at, last_down_);
    last_down_ = at;
    down_.push_back({at, std::move(d)});
    arm(down_timer_, down_, down_armed_, &Link::deliver);
  }

 private:
  enum class Phase { kIdle, kConnecting, kOnline, kWaiting, kReplaced, kUnreachable, kClosed };

  template <class Item>
  using Timed = std::deque<std::pair<Clock::time_point, Item>>;

  void begin_connect() {
    phase_ = Phase::kConnecting;
    connect_timer_.expires_after(state_->settings.connect_delay);
    connect_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self || self->phase_ != Phase::kConnecting) return;
      self->accepted();
    });
  }

  void accepted() {
    if (state_->down) {
      phase_ = Phase::kWaiting;
      return;
    }
    if (auto& slot = state_->accepted[machine_]; auto older = slot.lock()) {
      if (older.get() != this) {
        asio::post(older->strand_, [weak = std::weak_ptr<Link>(older)] {
          if (auto l = weak.lock()) l->replaced();
        });
      }
    }
    state_->accepted[machine_] = weak_from_this();
    phase_ = Phase::kOnline;
    last_up_ = last_down_ = Clock::time_point{};
    if (!record_.empty()) to_relay(Up{Up::kPublish, machine_, record_});
    for (auto& [dest, bytes] : offline_queue_) to_relay(Up{Up::kDatagram, dest, std::move(bytes)});
    offline_queue_.clear();
    queued_bytes_ = 0;
    go_online(true);
  }

  void go_online(bool online) {
    if (online_ == online) return;
    online_ = online;
    if (events_.online) events_.online(online);
  }

  void leave_relay() {
    auto it = state_->accepted.find(machine_);
    if (it != state_->accepted.end() && it->second.lock().get() == this) state_->accepted.erase(it);
  }

  std::uint64_t in_flight() const {
    std::uint64_t n = 0;
    for (const auto& [at, u] : up_) n += u.kind == Up::kDatagram;
    for (const auto& [at, d] : down_) n += d.kind == Down::kReceive;
    return n;
  }

  // Toward the relay, over this link's connection: arrives delay(this machine) from now,
  // after everything sent before it.
  void to_relay(Up u) {
    auto at = std::max(Clock::now() + state_->delay_of(machine_), last_up_);
    last_up_ = at;
    up_.push_back({at, std::move(u)});
    arm(up_timer_, up_, up_armed_, &Link::at_relay);
  }

  // Keeps `timer` set for the first item of `queue` while it has any.
  template <class Item>
  void arm(net::Timer& timer, Timed<Item>& queue, bool& armed, void (Link::*handle)()) {
    if (armed || queue.empty()) return;
    armed = true;
    timer.expires_at(queue.front().first);
    timer.async_wait([weak = weak_from_this(), &timer, &queue, &armed, handle](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (!self) return;  // `armed` went with the link
      armed = false;
      if (self->phase_ != Phase::kOnline) return;
      if (ec) {
        // Cancelled when the link was dropped; it may have been accepted again since.
        self->arm(timer, queue, armed, handle);
        return;
      }
      ((*self).*handle)();
    });
  }

  // What reached the relay from this machine by now, in the order it was sent.
  void at_relay() {
    auto self = shared_from_this();
    const auto now = Clock::now();
    while (!up_.empty() && up_.front().first <= now && phase_ == Phase::kOnline) {
      Up u = std::move(up_.front().second);
      up_.pop_front();
      if (state_->down) {  // this link hears of it next
        if (u.kind == Up::kDatagram) ++state_->dropped_while_down;
        continue;
      }
      switch (u.kind) {
        case Up::kDatagram: {
          auto dest_it = state_->accepted.find(u.id);
          auto dest = dest_it == state_->accepted.end() ? nullptr : dest_it->second.lock();
          if (!dest) {
            back(Down{Down::kPeerGone, u.id, {}});
            break;
          }
          const auto at = now + state_->delay_of(u.id);
          asio::post(dest->strand_, [weak = std::weak_ptr<Link>(dest), at,
                                     d = Down{Down::kReceive, machine_, std::move(u.bytes)}]() mutable {
            if (auto l = weak.lock()) l->from_relay(at, std::move(d));
          });
          break;
        }
        case Up::kPublish:
          state_->records[machine_] = std::move(u.bytes);
          break;
        case Up::kLookup: {
          auto it = state_->records.find(u.id);
          back(Down{Down::kLookupAnswer, u.id, it == state_->records.end() ? Bytes{} : it->second});
          break;
        }
      }
    }
    arm(up_timer_, up_, up_armed_, &Link::at_relay);
  }

  // The relay's answer to this machine, delay(this machine) from now.
  void back(Down d) { from_relay(Clock::now() + state_->delay_of(machine_), std::move(d)); }

  // What arrived from the relay by now, in order; a run of datagrams ends with batch_end.
  void deliver() {
    auto self = shared_from_this();
    const auto now = Clock::now();
    bool received = false;
    while (!down_.empty() && down_.front().first <= now && phase_ == Phase::kOnline) {
      Down d = std::move(down_.front().second);
      down_.pop_front();
      switch (d.kind) {
        case Down::kReceive:
          ++state_->carried;
          last_used_ = now;
          received = true;
          if (events_.receive) events_.receive(d.id, d.bytes);
          break;
        case Down::kPeerGone:
          if (events_.peer_gone) events_.peer_gone(d.id);
          break;
        case Down::kLookupAnswer:
          if (events_.lookup_answer) events_.lookup_answer(d.id, d.bytes);
          break;
      }
    }
    if (received && phase_ == Phase::kOnline && events_.batch_end) events_.batch_end();
    arm(down_timer_, down_, down_armed_, &Link::deliver);
  }

  std::shared_ptr<State> state_;
  Strand strand_;
  const net::RelayUrl url_;
  const MachineId machine_;
  Events events_;
  Phase phase_ = Phase::kIdle;
  bool online_ = false;
  std::uint64_t number_ = 0;
  Bytes record_;
  std::deque<std::pair<MachineId, Bytes>> offline_queue_;
  std::size_t queued_bytes_ = 0;
  Clock::time_point last_used_ = Clock::now();

  Timed<Up> up_;  // on the way to the relay
  Clock::time_point last_up_{};
  bool up_armed_ = false;
  Timed<Down> down_;  // on the way from the relay
  Clock::time_point last_down_{};
  bool down_armed_ = false;
  net::Timer connect_timer_;
  net::Timer up_timer_;
  net::Timer down_timer_;
};

SimRelay::SimRelay(net::RelayUrl url, Settings settings) : state_(std::make_shared<State>()) {
  state_->url = std::move(url);
  state_->settings = settings;
}

SimRelay::~SimRelay() = default;

net::RelayLinkFactory SimRelay::links_for(const MachineId& machine) {
  return [state = state_, machine](const Strand& strand, const net::RelayUrl& url,
                                   net::RelayLink::Events events) -> std::shared_ptr<net::RelayLink> {
    return std::make_shared<Link>(state, strand, url, machine, std::move(events));
  };
}

MachineId SimRelay::machine_of(const std::array<std::uint8_t, 32>& secret_key) {
  MachineId id{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(id.data(), sk.data(), secret_key.data());
  sodium_memzero(sk.data(), sk.size());
  return id;
}

const net::RelayUrl& SimRelay::url() const { return state_->url; }

void SimRelay::set_delay(const MachineId& machine, std::chrono::milliseconds delay) { state_->delays[machine] = delay; }

void SimRelay::set_down(bool down) {
  if (state_->down == down) return;
  state_->down = down;
  // Each link hears of it on its own strand, as it would from its connection.
  for (auto& [n, weak] : state_->links) {
    auto l = weak.lock();
    if (!l) continue;
    asio::post(l->strand(), [weak = weak, down] {
      auto link = weak.lock();
      if (!link) return;
      if (down) {
        link->drop();
      } else {
        link->relay_up();
      }
    });
  }
}

bool SimRelay::down() const { return state_->down; }

bool SimRelay::has_link(const MachineId& machine) const {
  auto it = state_->accepted.find(machine);
  return it != state_->accepted.end() && !it->second.expired();
}

std::optional<std::vector<std::uint8_t>> SimRelay::record(const MachineId& machine) const {
  auto it = state_->records.find(machine);
  if (it == state_->records.end()) return std::nullopt;
  return it->second;
}

std::uint64_t SimRelay::carried() const { return state_->carried; }
std::uint64_t SimRelay::dropped_while_down() const { return state_->dropped_while_down; }
std::uint64_t SimRelay::dropped_from_queue() const { return state_->dropped_from_queue; }

}  // namespace quorvane::sim
