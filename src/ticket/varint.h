// Unsigned LEB128 varints as tickets carry them: seven bits a byte, least significant
// group first, high bit set when another byte follows. Written in the shortest form;
// read with a byte limit per width, longer (non-shortest) forms within it accepted.
//
// Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// The value width a varint is read for, which sets its byte limit:
// 16 bits: at most 3 bytes, the third at most 3; 32 bits: at most 5, the fifth at
// most 15; 64 bits: at most 10, the tenth at most 1.
enum class VarintWidth { k16, k32, k64 };

void put_varint(std::string& out, std::uint64_t value);

// Reads one varint at `pos`, advancing it past the varint. Fails (nullopt, `pos`
// unchanged) on running out of bytes or going past the width's limit.
std::optional<std::uint64_t> get_varint(std::string_view in, std::size_t& pos, VarintWidth width);

}  // namespace quorvane
