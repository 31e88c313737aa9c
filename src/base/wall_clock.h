// The wall clock in the vesk's form for "at", `got` and "last": seconds since
// 1970-01-01 00:00:00 UTC as a 64-bit float.
//
// Any thread.
#pragma once

namespace quorvane {

// The wall clock as seconds since the Unix epoch with a fraction; 0.0 before it.
double now_seconds();

}  // namespace quorvane
