#pragma once
// The byte form of tracking commands and of the callstack-model records
// inside them, as they cross the process channel. Failures are thrown as
// wire::WireError (the two unencodable commands, bad indexes or markers,
// invalid UTF-8, input that ends early).
#include "core/wire.h"
#include "memory/commands.h"
#include "python/callstack.h"

namespace korvane::memory {

void encode_function_id(wire::Encoder& e, FunctionId id);
FunctionId decode_function_id(wire::Decoder& d);

void encode_callstack(wire::Encoder& e, const Callstack& callstack);
Callstack decode_callstack(wire::Decoder& d);

void encode_command(wire::Encoder& e, const TrackingCommandEnum& command);
TrackingCommandEnum decode_command(wire::Decoder& d);

}  // namespace korvane::memory
