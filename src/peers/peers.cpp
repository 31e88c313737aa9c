/*
 * Sets up the state the tasks share and hands out this machine's ticket, rewritten once the stored
 * one is a second old.
 */
#include "peers/peers.h"

#include "ticket/ticket.h"

namespace quorvane {
namespace {

// How long the ticket's addresses are taken as fresh.
constexpr std::chrono::seconds kAddressFresh{1};

}  // namespace

// Members are initialised in their declared order: id_text reads the key member, as key_ is
// already moved from.
Peers::Peers(const boost::asio::any_io_executor& runtime_, MachineKey key_, net::Endpoint endpoint_, OutQueue& out_,
             PeerSettings settings_)
    : runtime(runtime_),
      key(std::move(key_)),
      id_text(key.id_text()),
      endpoint(std::move(endpoint_)),
      out(out_),
      settings(settings_),
      slots(settings.max_streams_per_machine, settings.max_polls_per_machine),
      connections(runtime) {}

std::string Peers::own_ticket() {
  std::lock_guard lock(ticket_mu_);
  const auto now = std::chrono::steady_clock::now();
  // The empty test covers the first call, before ticket_read_at_ holds a reading.
  if (ticket_.empty() || now - ticket_read_at_ >= kAddressFresh) {
    ticket_ = write_ticket(endpoint.address());
    ticket_read_at_ = now;
  }
  return ticket_;
}

}  // namespace quorvane
