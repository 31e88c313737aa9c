"""Python client of quorvane-vesk: start a vesk, call its ops, answer other machines' requests."""

from .errors import DeadlineError, ExitedError, OpError, RefusedError, VeskError
from .vesk import (CLOSE_LIMIT, LOCAL_DEADLINE, SEND_MARGIN, Appended, FeedEvents, FeedNew, FeedRecord, FeedStatus,
                   Following, Heads, NetPath, NetStatus, Page, Peer, Request, TicketResult, Vesk, find_binary)

__all__ = [
    "Vesk", "Request", "FeedEvents", "find_binary",
    "VeskError", "OpError", "DeadlineError", "ExitedError", "RefusedError",
    "LOCAL_DEADLINE", "SEND_MARGIN", "CLOSE_LIMIT",
    "Appended", "FeedNew", "FeedRecord", "FeedStatus", "Following", "Heads", "NetPath", "NetStatus", "Page", "Peer",
    "TicketResult",
]
