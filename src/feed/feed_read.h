// "feed.read": the records of a quorvane, page by page, for the core. A request names
// the quorvane "m" and may narrow it to one kind "k" (and within it one "node") or one
// feed "feed"; "after" is the "next" text of the page before, and "limit" the records
// per page (1 to 1,000, default 100). A page is also ended by a megabyte of record text,
// or after it has looked at ten times its limit of rows that the filter passed over;
// "next" is null only on the last page, and a page may be short, or empty, with a
// "next" all the same.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "feed/feeds.h"
#include "json/json.h"
#include "store/store.h"

namespace quorvane {

inline constexpr std::size_t kReadDefaultLimit = 100;
inline constexpr std::size_t kReadMaxLimit = 1000;
inline constexpr std::size_t kReadPageBytes = 1024 * 1024;

// The store query that a "feed.read" request asks for, or the error for the core.
Result<ReadQuery> read_query(const json::Value& request);

// {"records": [{"at","body","by","id","k","node","prev","seq","sig","text"}], "next": text or null}.
json::Value page_result(const RecordPage& page);

// Reads the page on the store's threads and returns the answer's result or error.
boost::asio::awaitable<Result<json::Value>> feed_read(json::Value request, std::shared_ptr<Feeds> feeds);

}  // namespace quorvane
