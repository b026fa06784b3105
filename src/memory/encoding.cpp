/*
 * Writes tracking commands, and the callstack records they carry, into a wire::Encoder and reads
 * them back from a wire::Decoder, field by field in one fixed order that both directions must
 * share. encode_command refuses three command kinds, writes the variant tag and lets
 * CommandEncoder write the held alternative's fields; decode_command reads the tag and rebuilds
 * the matching command in the same order. check_peer_command is a separate step on an already
 * decoded command, refusing sizes and spans that no process can report.
 */
#include "memory/encoding.h"

#include <algorithm>

#include <fmt/format.h>

namespace korvane::memory {

namespace {

// Two words, hash1 then hash2; decode_fingerprint reads them back in that order.
void encode_fingerprint(wire::Encoder& e, const python::CallstackFingerprint& f) {
  e.u64(f.hash1);
  e.u64(f.hash2);
}

python::CallstackFingerprint decode_fingerprint(wire::Decoder& d) {
  python::CallstackFingerprint f;
  f.hash1 = d.u64();
  f.hash2 = d.u64();
  return f;
}

// The kind's numeric value goes first, then the 32 raw bits, which mean a line number or a
// bytecode index depending on the kind.
void encode_line(wire::Encoder& e, python::LineNumberInfo line) {
  e.variant(uint32_t(line.kind));
  e.u32(line.bits);
}

// The index is bounded by 2, so only 0 or 1 get through; 0 must stay the kind for a line number,
// because anything else is read as a bytecode index, reinterpreting the same bits as signed.
python::LineNumberInfo decode_line(wire::Decoder& d) {
  uint32_t index = d.variant(2);
  uint32_t bits = d.u32();
  return index == 0 ? python::LineNumberInfo::line_number(bits) : python::LineNumberInfo::bytecode_index(int32_t(bits));
}

void encode_linetable(wire::Encoder& e, const python::Linetable& linetable) {
  e.bytes(linetable.table);
  e.i32(linetable.function_line_number);
}

python::Linetable decode_linetable(wire::Decoder& d) {
  python::Linetable linetable;
  linetable.table = d.bytes();  // checks the remaining input before copying
  linetable.function_line_number = d.i32();
  return linetable;
}

// Each overload writes one alternative's fields in exactly the order the matching case of
// decode_command reads them. Payload-free commands write nothing after the tag, and the three
// unencodable kinds never get here because encode_command throws first.
struct CommandEncoder {
  wire::Encoder& e;

  void operator()(const AddAllocationCommand& c) const {
    e.u32(c.pid.value);
    encode_fingerprint(e, c.callstack_fingerprint);
    e.u64(c.address);
    e.u64(c.size);
  }
  void operator()(const RemoveAllocationCommand& c) const {
    e.u32(c.pid.value);
    e.u64(c.address);
  }
  void operator()(const AddMmapCommand& c) const {
    e.u32(c.pid.value);
    encode_fingerprint(e, c.callstack_fingerprint);
    e.u64(c.address);
    e.u64(c.size);
  }
  void operator()(const RemoveMmapCommand& c) const {
    e.u32(c.pid.value);
    e.u64(c.address);
    e.u64(c.size);
  }
  // The order of these overloads does not set the tag: decode_command reads a remap as index 8, so
  // command.tag() must give 8 for it.
  void operator()(const RemapMmapCommand& c) const {
    e.u32(c.pid.value);
    encode_fingerprint(e, c.callstack_fingerprint);
    e.u64(c.old_address);
    e.u64(c.old_size);
    e.u64(c.new_address);
    e.u64(c.new_size);
  }
  void operator()(const RestoreAllocationCommand& c) const {
    e.u32(c.pid.value);
    e.u64(c.address);
  }
  void operator()(const RegisterFunctionCommand& c) const {
    encode_function_id(e, c.id);
    e.str(c.filename);
    e.str(c.function);
    encode_linetable(e, c.linetable);
  }
  void operator()(const RegisterCallstackCommand& c) const {
    encode_fingerprint(e, c.fingerprint);
    encode_callstack(e, c.callstack);
  }
  void operator()(const ResetCommand&) const {}
  void operator()(const Noop& c) const { e.u64(c.value); }
  void operator()(const DumpCommand&) const {}
  void operator()(const GetCurrentAllocatedMemoryCommand&) const {}
  void operator()(const RemoveProcessCommand&) const {}
};

}  // namespace

void encode_function_id(wire::Encoder& e, python::FunctionId id) { e.u64(id.value); }
python::FunctionId decode_function_id(wire::Decoder& d) { return python::FunctionId{d.u64()}; }

void encode_callstack(wire::Encoder& e, const python::Callstack& callstack) {
  // A length prefix, then one function id and line per call, then a presence marker followed, only
  // when present, by the two halves of the cached id.
  e.length(callstack.calls.size());
  for (const python::CallSiteId& call : callstack.calls) {
    encode_function_id(e, call.function);
    encode_line(e, call.line_number);
  }
  e.option_marker(callstack.cached_callstack_id.has_value());
  if (callstack.cached_callstack_id) {
    e.u32(callstack.cached_callstack_id->first);
    e.u32(callstack.cached_callstack_id->second);
  }
}

python::Callstack decode_callstack(wire::Decoder& d) {
  python::Callstack callstack;
  uint64_t count = d.length();
  // Never trust the count for the reservation.
  callstack.calls.reserve(size_t(std::min<uint64_t>(count, wire::MAX_PREALLOCATION)));
  // Each pass consumes input, so a forged count larger than the remaining bytes ends in the
  // decoder's end-of-input error, not in an endless loop.
  for (uint64_t i = 0; i < count; ++i) {
    python::CallSiteId call;
    call.function = decode_function_id(d);
    call.line_number = decode_line(d);
    callstack.calls.push_back(call);
  }
  if (d.option_marker()) {
    uint32_t first = d.u32();
    uint32_t second = d.u32();
    callstack.cached_callstack_id = std::make_pair(first, second);
  }
  return callstack;
}

void encode_command(wire::Encoder& e, const TrackingCommandEnum& command) {
  if (std::holds_alternative<DumpCommand>(command.command)) {
    throw wire::WireError{false, "the enum variant TrackingCommandEnum::DumpCommand cannot be serialized"};
  }
  if (std::holds_alternative<GetCurrentAllocatedMemoryCommand>(command.command)) {
    throw wire::WireError{
        false, "the enum variant TrackingCommandEnum::GetCurrentAllocatedMemoryCommand cannot be serialized"};
  }
  if (std::holds_alternative<RemoveProcessCommand>(command.command)) {
    throw wire::WireError{false, "the enum variant TrackingCommandEnum::RemoveProcessCommand cannot be serialized"};
  }
  // All three checks run before any byte is written, so a refused command leaves the encoder's
  // output untouched.
  e.variant(uint32_t(command.tag()));
  std::visit(CommandEncoder{e}, command.command);
}

TrackingCommandEnum decode_command(wire::Decoder& d) {
  // Tags 0 to 8 have their own cases and the default takes whatever index the bound still admits.
  // That is correct only while ENCODABLE_COMMAND_COUNT leaves exactly one index above 8, the one
  // encode_command writes for RestoreAllocationCommand.
  switch (d.variant(ENCODABLE_COMMAND_COUNT)) {
    case 0: {
      AddAllocationCommand c;
      c.pid.value = d.u32();
      c.callstack_fingerprint = decode_fingerprint(d);
      c.address = d.u64();
      c.size = d.u64();
      return c;
    }
    case 1: {
      RemoveAllocationCommand c;
      c.pid.value = d.u32();
      c.address = d.u64();
      return c;
    }
    case 2: {
      AddMmapCommand c;
      c.pid.value = d.u32();
      c.callstack_fingerprint = decode_fingerprint(d);
      c.address = d.u64();
      c.size = d.u64();
      return c;
    }
    case 3: {
      RemoveMmapCommand c;
      c.pid.value = d.u32();
      c.address = d.u64();
      c.size = d.u64();
      return c;
    }
    case 4: {
      RegisterFunctionCommand c;
      c.id = decode_function_id(d);
      c.filename = d.str();
      c.function = d.str();
      c.linetable = decode_linetable(d);
      return c;
    }
    case 5: {
      RegisterCallstackCommand c;
      c.fingerprint = decode_fingerprint(d);
      c.callstack = decode_callstack(d);
      return c;
    }
    case 6: return ResetCommand{};
    case 7: return Noop{d.u64()};
    case 8: {
      RemapMmapCommand c;
      c.pid.value = d.u32();
      c.callstack_fingerprint = decode_fingerprint(d);
      c.old_address = d.u64();
      c.old_size = d.u64();
      c.new_address = d.u64();
      c.new_size = d.u64();
      return c;
    }
    default: {
      RestoreAllocationCommand c;
      c.pid.value = d.u32();
      c.address = d.u64();
      return c;
    }
  }
}

namespace {
void check_size(uint64_t size) {
  if (size > ADDRESS_SPACE_SIZE) {
    throw wire::WireError{false,
                          fmt::format("invalid value: size `{}`, expected at most {} bytes", size, ADDRESS_SPACE_SIZE)};
  }
}

// The size is bounded first, so the sum can wrap at most once. Example: address
// 0xffff'ffff'ffff'f000 with size 0x2000 wraps to 0x1000, which is below the address, so the span
// is refused.
void check_span(uint64_t address, uint64_t size) {
  check_size(size);
  if (address + size < address) {
    throw wire::WireError{false, fmt::format("invalid value: span of {} bytes at address {:#x} passes the end of "
                                             "the address space",
                                             size, address)};
  }
}
}  // namespace

// Only four kinds are checked: an added allocation for its size alone, and the mapping commands
// for their whole spans (both old and new for a remap). All other commands pass unchanged.
void check_peer_command(const TrackingCommandEnum& command) {
  if (const auto* add = std::get_if<AddAllocationCommand>(&command.command)) check_size(add->size);
  if (const auto* map = std::get_if<AddMmapCommand>(&command.command)) check_span(map->address, map->size);
  if (const auto* unmap = std::get_if<RemoveMmapCommand>(&command.command)) check_span(unmap->address, unmap->size);
  if (const auto* remap = std::get_if<RemapMmapCommand>(&command.command)) {
    check_span(remap->old_address, remap->old_size);
    check_span(remap->new_address, remap->new_size);
  }
}

}  // namespace korvane::memory
