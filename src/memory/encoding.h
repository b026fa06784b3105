#pragma once
// The byte form of tracking commands and of the callstack-model records
// inside them, as they cross the process channel. Failures are thrown as
// wire::WireError (the two unencodable commands, bad indexes or markers,
// invalid UTF-8, input that ends early).
#include "core/wire.h"
#include "memory/commands.h"
#include "python/callstack.h"

namespace korvane::memory {

void encode_function_id(wire::Encoder& e, python::FunctionId id);
python::FunctionId decode_function_id(wire::Decoder& d);

void encode_callstack(wire::Encoder& e, const python::Callstack& callstack);
python::Callstack decode_callstack(wire::Decoder& d);

void encode_command(wire::Encoder& e, const TrackingCommandEnum& command);
TrackingCommandEnum decode_command(wire::Decoder& d);

// No x86-64 process can address more than this (user space under 5-level
// paging), so no size it reports is larger.
inline constexpr uint64_t ADDRESS_SPACE_SIZE = uint64_t(1) << 56;

// Refuses, as a decoding error, a well-formed command from another process
// whose values no process can produce: a size beyond the address space, or
// a mapping span that passes the end of it. The tracker's arithmetic relies
// on neither.
void check_peer_command(const TrackingCommandEnum& command);

}  // namespace korvane::memory
