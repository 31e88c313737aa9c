// The ticket text: how one machine tells others where to reach it. "endpoint"
// followed by the lower-case, unpadded base32 of the ticket bytes: format varint 0,
// the 32-byte machine id, the address count, then each transport address in the
// set's order. Tickets travel between installations, so the layout is fixed to the
// byte.
//
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "net/address.h"

namespace quorvane {

// The ticket text of an endpoint address. Cannot fail.
std::string write_ticket(const net::EndpointAddress& address);

// The endpoint address of a ticket text. Every failure has the text
// "that is not a ticket"; its cause names the problem (for logs and tests only).
// Relay URLs are kept in their serialised form; bytes after the last address are
// ignored; repeated addresses collapse.
Result<net::EndpointAddress> read_ticket(std::string_view text);

}  // namespace quorvane
