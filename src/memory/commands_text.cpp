/*
 * Builds the trace text of commands and their parts. DebugVisitor turns each command alternative
 * into `Variant(Struct { ... })`. It calls the small debug_text overloads for process ids,
 * function ids, fingerprints, callstacks, line info and linetables, and it quotes strings through
 * escape::debug_quoted. The overloads used only here sit in an unnamed namespace. A
 * using-declaration brings the public overloads into that namespace, so a single unqualified call
 * finds both sets, where otherwise the local ones would hide the public ones.
 */
#include <fmt/format.h>

#include "core/escape.h"
#include "memory/commands.h"

namespace korvane::memory {

// Debug texts: records as `Name { field: value, ... }`, wrappers and variants
// as `Name(value)`, sequences as `[a, b]`, optionals as `None` / `Some(v)`.

std::string debug_text(const python::CallstackFingerprint& f) {
  // Doubled braces print literally in fmt; hashes 1 and 2 give `CallstackFingerprint { hash1: 1,
  // hash2: 2 }`.
  return fmt::format("CallstackFingerprint {{ hash1: {}, hash2: {} }}", f.hash1, f.hash2);
}

namespace {
using memory::debug_text;

std::string debug_text(const python::LineNumberInfo& line) {
  // Line info is either a line number, printed from its raw bits (bits 12 print `LineNumber(12)`),
  // or a bytecode index taken through as_bytecode_index.
  if (line.is_line_number()) return fmt::format("LineNumber({})", line.bits);
  return fmt::format("BytecodeIndex({})", line.as_bytecode_index());
}

std::string debug_text(ProcessUid pid) { return fmt::format("ProcessUid({})", pid.value); }
std::string debug_text(python::FunctionId id) { return fmt::format("FunctionId({})", id.value); }

// Has one overload per variant alternative, so std::visit does not compile if a command type is
// added without a text.
struct DebugVisitor {
  std::string operator()(const AddAllocationCommand& c) const {
    return fmt::format(
        "AddAllocationCommand(AddAllocationCommand {{ pid: {}, callstack_fingerprint: {}, address: {}, size: {} }})",
        debug_text(c.pid), debug_text(c.callstack_fingerprint), c.address, c.size);
  }
  std::string operator()(const RemoveAllocationCommand& c) const {
    return fmt::format("RemoveAllocationCommand(RemoveAllocationCommand {{ pid: {}, address: {} }})", debug_text(c.pid),
                       c.address);
  }
  std::string operator()(const AddMmapCommand& c) const {
    return fmt::format("AddMmapCommand(AddMmapCommand {{ pid: {}, callstack_fingerprint: {}, address: {}, size: {} }})",
                       debug_text(c.pid), debug_text(c.callstack_fingerprint), c.address, c.size);
  }
  std::string operator()(const RemoveMmapCommand& c) const {
    return fmt::format("RemoveMmapCommand(RemoveMmapCommand {{ pid: {}, address: {}, size: {} }})", debug_text(c.pid),
                       c.address, c.size);
  }
  std::string operator()(const RemapMmapCommand& c) const {
    return fmt::format(
        "RemapMmapCommand(RemapMmapCommand {{ pid: {}, callstack_fingerprint: {}, old_address: {}, old_size: {}, "
        "new_address: {}, new_size: {} }})",
        debug_text(c.pid), debug_text(c.callstack_fingerprint), c.old_address, c.old_size, c.new_address, c.new_size);
  }
  std::string operator()(const RestoreAllocationCommand& c) const {
    return fmt::format("RestoreAllocationCommand(RestoreAllocationCommand {{ pid: {}, address: {} }})",
                       debug_text(c.pid), c.address);
  }
  // File and function names are escaped and quoted, and the linetable goes through its own
  // debug_text.
  std::string operator()(const RegisterFunctionCommand& c) const {
    return fmt::format(
        "RegisterFunctionCommand(RegisterFunctionCommand {{ id: {}, filename: {}, function: {}, linetable: {} }})",
        debug_text(c.id), escape::debug_quoted(c.filename), escape::debug_quoted(c.function), debug_text(c.linetable));
  }
  std::string operator()(const RegisterCallstackCommand& c) const {
    return fmt::format("RegisterCallstackCommand(RegisterCallstackCommand {{ fingerprint: {}, callstack: {} }})",
                       debug_text(c.fingerprint), debug_text(c.callstack));
  }
  std::string operator()(const ResetCommand&) const { return "ResetCommand(ResetCommand)"; }
  std::string operator()(const Noop& c) const { return fmt::format("Noop(Noop {{ value: {} }})", c.value); }
  // The job and the reply sender are printed as fixed text and are not inspected.
  std::string operator()(const DumpCommand&) const {
    return "DumpCommand(DumpCommand { current_job: CurrentJob {}, sender: Sender { .. } })";
  }
  std::string operator()(const GetCurrentAllocatedMemoryCommand&) const {
    return "GetCurrentAllocatedMemoryCommand(GetCurrentAllocatedMemoryCommand { sender: Sender { .. } })";
  }
  std::string operator()(const RemoveProcessCommand& c) const {
    return fmt::format("RemoveProcessCommand(RemoveProcessCommand {{ pid: {} }})", debug_text(c.pid));
  }
};
}  // namespace

std::string debug_text(const python::Linetable& linetable) {
  return fmt::format("Linetable {{ table: [{}], function_line_number: {} }}", fmt::join(linetable.table, ", "),
                     linetable.function_line_number);
}

std::string debug_text(const python::Callstack& callstack) {
  std::string out = "Callstack { calls: [";
  for (size_t i = 0; i < callstack.calls.size(); ++i) {
    // A separator goes before every call but the first, so two calls print as `[A, B]`.
    if (i) out += ", ";
    const python::CallSiteId& call = callstack.calls[i];
    out += fmt::format("CallSiteId {{ function: {}, line_number: {} }}", debug_text(call.function),
                       debug_text(call.line_number));
  }
  out += "], cached_callstack_id: ";
  // The cached id is a pair: (3, 4) prints as `Some((3, 4))`, and an empty one prints as `None`.
  if (callstack.cached_callstack_id) {
    out += fmt::format("Some(({}, {}))", callstack.cached_callstack_id->first, callstack.cached_callstack_id->second);
  } else {
    out += "None";
  }
  out += " }";
  return out;
}

// Dispatches on the held alternative to the matching DebugVisitor overload.
std::string debug_text(const TrackingCommandEnum& command) { return std::visit(DebugVisitor{}, command.command); }

}  // namespace korvane::memory
