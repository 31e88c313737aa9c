// The SQL of the store's reads whose cost must not grow with the store, apart so that a
// test can show how SQLite runs them: each is an index seek or a short walk from one.
#pragma once

namespace quorvane {

// One feed of a quorvane after a seq, every kind: the UNIQUE (feed, m, seq) index.
inline constexpr char kReadFeed[] =
    "SELECT id, seq, k, node, at, text, sig FROM records WHERE feed = ?1 AND m = ?2 AND seq > ?3 ORDER BY seq";
// One feed after a seq, one kind and node: the records_by_kind index (m, k, node, feed, seq).
inline constexpr char kReadKind[] =
    "SELECT id, seq, k, node, at, text, sig FROM records WHERE m = ?2 AND k = ?4 AND node = ?5 AND feed = ?1 AND seq > ?3 "
    "ORDER BY seq";

// The store's own index beside the two of the schema: the feeds of a quorvane, each in
// seq order. It lets the heads of a quorvane be found by one seek per feed ("the next
// feed after this one in m") instead of reading every record of the quorvane. It is
// made with the schema when the table is empty; an older store that already holds
// records goes without it (building it would hold the database's write lock for as
// long as it takes to read every record) and finds its heads through kNextFeed.
inline constexpr char kQuorvaneIndexName[] = "records_by_quorvane";
inline constexpr char kQuorvaneIndex[] = "CREATE INDEX IF NOT EXISTS records_by_quorvane ON records (m, feed, seq)";

// The first feed of quorvane ?1 after feed ?2 (feed ids are never empty, so '' starts
// at the first): one seek in records_by_quorvane.
inline constexpr char kNextFeedInQuorvane[] =
    "SELECT feed FROM records WHERE m = ?1 AND feed > ?2 ORDER BY feed LIMIT 1";
// The first feed of the whole store after feed ?1: one seek in the UNIQUE (feed, m, seq)
// index.
inline constexpr char kNextFeed[] = "SELECT feed FROM records WHERE feed > ?1 ORDER BY feed LIMIT 1";
// The first quorvane of feed ?1, and the first after quorvane ?2: one seek each in the
// UNIQUE (feed, m, seq) index.
inline constexpr char kFirstQuorvaneOfFeed[] = "SELECT m FROM records WHERE feed = ?1 ORDER BY m LIMIT 1";
inline constexpr char kNextQuorvaneOfFeed[] =
    "SELECT m FROM records WHERE feed = ?1 AND m > ?2 ORDER BY m LIMIT 1";
// The highest seq of feed ?1 in quorvane ?2 (NULL when it holds none): one seek to the
// end of that feed in the UNIQUE (feed, m, seq) index.
inline constexpr char kFeedHead[] = "SELECT MAX(seq) FROM records WHERE feed = ?1 AND m = ?2";

}  // namespace quorvane
