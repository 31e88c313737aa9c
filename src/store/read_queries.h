// The SQL of Store::read_page, apart so that a test can show how SQLite runs it: each
// enters one feed by an index seek and walks it in seq order.
#pragma once

namespace quorvane {

// One feed of a quorvane after a seq, every kind: the UNIQUE (feed, m, seq) index.
inline constexpr char kReadFeed[] =
    "SELECT id, seq, k, node, at, text, sig FROM records WHERE feed = ?1 AND m = ?2 AND seq > ?3 ORDER BY seq";
// One feed after a seq, one kind and node: the records_by_kind index (m, k, node, feed, seq).
inline constexpr char kReadKind[] =
    "SELECT id, seq, k, node, at, text, sig FROM records WHERE m = ?2 AND k = ?4 AND node = ?5 AND feed = ?1 AND seq > ?3 "
    "ORDER BY seq";

}  // namespace quorvane
