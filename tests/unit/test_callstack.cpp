/*
 * Unit tests for the Python call-stack model: equality, hashing and fingerprints of Callstack, the
 * FingerprintRegistry, function-id hashing and slot encoding, and ThreadStack's push, pop, depth
 * limits and frozen bytecode indexes read through a MemoryReader. Further tests cover
 * CurrentPythonFrames registration, MemoryReader reads through process_vm_readv, the pipe fallback
 * and after fork, the version-mismatch message, and an exported line-number function. Several
 * tests share process-wide state. The logger is started once and shared. The pipe-fallback switch
 * is turned back off by the test that sets it. The interpreter started by the last test stays up.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "core/hash.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/thread_state.h"
#include "platform/memreader.h"
#include "python/callstack.h"
#include "python/eval_hook.h"
#include "python/fingerprint.h"
#include "python/frames.h"
#include "python/function_id.h"
#include "python/native_thread.h"
#include "python/thread_stack.h"

// Declared here with C linkage to call the library's exported symbol as outside code would.
extern "C" int32_t korvane_get_current_line_number();

namespace korvane {
namespace {

// Builds a call site with a bytecode index, the form ThreadStack records.
python::CallSiteId site(uint64_t function, int32_t index) {
  return python::CallSiteId{python::FunctionId{function}, python::LineNumberInfo::bytecode_index(index)};
}

// The logger starts once per process; tests that read its output share it.
void start_logger_once() {
  // A function-local static runs its initializer once per process, so start_logger is called once
  // however many tests ask.
  static const bool started = (log::start_logger(), true);
  (void)started;
}

uint64_t hash_of(const python::Callstack& c) {
  // Fixed seeds make two hashes comparable within a test.
  SeededHasher h(HashSeeds{1, 2, 3, 4});
  c.hash(h);
  return h.finish();
}

TEST(CallstackModel, EqualityAndHashUseCallsOnly) {
  python::Callstack a = python::Callstack::from_vec({site(1, 2), site(3, 4)});
  python::Callstack b = a;
  // Only b carries a cached id, yet a equals b and all hashes match: the cached id takes no part
  // in equality, hashing or fingerprints.
  b.cached_callstack_id = std::make_pair(7u, 8u);
  EXPECT_EQ(a, b);
  EXPECT_EQ(hash_of(a), hash_of(b));
  EXPECT_EQ(python::callstack_fingerprint(a), python::callstack_fingerprint(b));
  // Copies keep the cached id.
  python::Callstack c = b;
  EXPECT_EQ(c.cached_callstack_id, b.cached_callstack_id);
}

TEST(CallstackModel, LineNumberAndBytecodeIndexDiffer) {
  python::CallSiteId line{python::FunctionId{9}, python::LineNumberInfo::line_number(5)};
  python::CallSiteId index{python::FunctionId{9}, python::LineNumberInfo::bytecode_index(5)};
  // Same function and the same number 5 in two kinds must not collide, in equality or in
  // fingerprints.
  EXPECT_NE(line, index);
  EXPECT_NE(python::callstack_fingerprint(python::Callstack::from_vec({line})),
            python::callstack_fingerprint(python::Callstack::from_vec({index})));
  EXPECT_EQ(python::LineNumberInfo::line_number(0).get_line_number(), 0u);
  EXPECT_THROW(python::LineNumberInfo::bytecode_index(3).get_line_number(), Panic);
}

TEST(Fingerprint, DependsOnOrderAndIsNotSymmetric) {
  python::Callstack ab = python::Callstack::from_vec({site(1, 0), site(2, 0)});
  python::Callstack ba = python::Callstack::from_vec({site(2, 0), site(1, 0)});
  python::CallstackFingerprint f = python::callstack_fingerprint(ab);
  // Swapping two frames changes the fingerprint.
  EXPECT_NE(f, python::callstack_fingerprint(ba));
  EXPECT_NE(f.hash1, f.hash2);  // two distinct seed sets
  // Each half on its own tells callstacks apart.
  python::CallstackFingerprint g = python::callstack_fingerprint(ba);
  EXPECT_NE(f.hash1, g.hash1);
  EXPECT_NE(f.hash2, g.hash2);
  // Hashing an empty callstack and one with a single call differ even in hash1 alone.
  EXPECT_NE(python::callstack_fingerprint(python::Callstack{}).hash1,
            python::callstack_fingerprint(python::Callstack::from_vec({site(7, 1)})).hash1);
  // An all-zero call is still a call: it differs from no calls at all.
  EXPECT_NE(python::callstack_fingerprint(python::Callstack{}),
            python::callstack_fingerprint(python::Callstack::from_vec({site(0, 0)})));
}

TEST(Fingerprint, RegistryReportsEachFingerprintOnce) {
  python::FingerprintRegistry registry;
  python::CallstackFingerprint f{1, 2};
  // The first registration returns true and any later one of the same fingerprint false.
  EXPECT_TRUE(registry.maybe_register(f));
  EXPECT_FALSE(registry.maybe_register(f));
  NoTracking guard;
  python::Callstack stack = python::Callstack::from_vec({site(5, 6)});
  EXPECT_TRUE(registry.register_if_new(guard, python::CallstackFingerprint{3, 4}, stack));
  python::Callstack again = python::Callstack::from_vec({site(5, 6)});
  EXPECT_FALSE(registry.register_if_new(guard, python::CallstackFingerprint{3, 4}, again));
  EXPECT_EQ(again.calls.size(), 1u);  // not handed over when already known
}

TEST(Fingerprint, ThreadWithoutFramesUsesItsLabel) {
  // A fresh thread starts with fresh thread-local state, and changes made here do not reach the
  // test thread.
  std::thread([] {
    NoTracking guard;
    // Never seen by the thread-start shim: the all-ones label.
    python::Callstack label = python::Callstack::from_vec(
        {python::CallSiteId{python::FunctionId::unknown(), python::LineNumberInfo::line_number(0)}});
    EXPECT_EQ(python::get_current_thread_callstack_fingerprint(guard), python::callstack_fingerprint(label));
    // A thread of this library has no label: the empty callstack.
    python::native_thread::set_current_thread_function_id(std::nullopt);
    EXPECT_EQ(python::get_current_thread_callstack_fingerprint(guard),
              python::callstack_fingerprint(python::Callstack{}));
    // After reinitialization the thread's id reads back as unknown again.
    python::native_thread::reinitialize_THREAD_LOCAL_DLL();
    EXPECT_EQ(python::native_thread::get_current_thread_function_id(), python::FunctionId::unknown());
  }).join();
}

TEST(FunctionIds, HashAndSlotEncoding) {
  python::FunctionId id = python::function_id_hash("file.py", "f", 3);
  EXPECT_EQ(id, python::function_id_hash("file.py", "f", 3));
  EXPECT_NE(id, python::function_id_hash("file.py", "f", 4));
  EXPECT_NE(id, python::function_id_hash("file.py", "g", 3));
  // The three parts are not hashed as one joined string: moving a character from file to function
  // name changes the id.
  EXPECT_NE(python::function_id_hash("ab", "c", 1), python::function_id_hash("a", "bc", 1));

  EXPECT_EQ(python::decode_function_id_slot(0), std::nullopt);
  // A slot holds id plus one, so 0 means empty: slot 5 reads as id 4 and id 4 writes as 5.
  EXPECT_EQ(python::decode_function_id_slot(5), python::FunctionId{4});
  EXPECT_EQ(python::encode_function_id_slot(python::FunctionId{4}), 5u);
  // The all-ones id saturates, and reads back as all ones minus one.
  EXPECT_EQ(python::encode_function_id_slot(python::FunctionId::unknown()), uintptr_t(~uint64_t(0)));
  EXPECT_EQ(python::decode_function_id_slot(~uintptr_t(0)), python::FunctionId{~uint64_t(0) - 1});
}

// ThreadStack stores the addresses of these ints and reads the int at each through the
// MemoryReader; only DepthRulesAndFrozenIndexes uses them, and it changes them to show which
// entries are read live.
int dummy_lasti[4] = {10, 20, 30, 40};

// A new stack writes no slot: only a push writes the slot of its depth, so a
// thread start touches no more of the stack's memory than its frames need.
TEST(ThreadStack, ANewStackLeavesItsSlotsUntouched) {
  alignas(python::ThreadStack) static unsigned char memory[sizeof(python::ThreadStack)];
  // Every byte starts as 0xAB, so any byte the constructor or one push writes shows up as changed.
  std::memset(memory, 0xAB, sizeof memory);
  auto* stack = new (memory) python::ThreadStack(1);
  stack->push(nullptr, 3, nullptr, python::FunctionId{7});
  size_t touched = 0;
  for (unsigned char byte : memory) touched += byte != 0xAB;
  // The header fields and the first slot of each array, nothing more.
  EXPECT_LT(touched, 64u);
  EXPECT_EQ(stack->current_function_id(), python::FunctionId{7});
  // The object was made by placement new into static storage, so only its destructor is called and
  // nothing is freed.
  stack->~ThreadStack();
}

TEST(ThreadStack, DepthRulesAndFrozenIndexes) {
  python::ThreadStack stack(1);
  Result<platform::MemoryReader> reader = platform::MemoryReader::create();
  ASSERT_TRUE(reader.ok());
  // pop on an empty stack returns false and leaves the depth at 0.
  EXPECT_FALSE(stack.pop(nullptr));  // pop on empty
  EXPECT_EQ(stack.depth(), 0);
  // An empty stack gives no callstack at all, not an empty one.
  EXPECT_EQ(stack.get_callstack(reader.value()), std::nullopt);

  // The test expects true only from this first push and from the last pop; the third argument is
  // the caller's index pointer, read at push time to freeze the caller's entry.
  EXPECT_TRUE(stack.push(&dummy_lasti[0], 7, nullptr, python::FunctionId{100}));
  EXPECT_FALSE(stack.push(&dummy_lasti[1], 8, &dummy_lasti[0], python::FunctionId{200}));
  EXPECT_FALSE(stack.push(&dummy_lasti[2], -3, nullptr, python::FunctionId{300}));
  // Outer frame frozen at its call; the middle one, whose callee had no
  // f_back, keeps its first line; the innermost is read live.
  dummy_lasti[2] = 33;
  EXPECT_EQ(stack.get_callstack(reader.value())->calls,
            (std::vector<python::CallSiteId>{site(100, 10), site(200, 8), site(300, 33)}));
  // The current function is that of the innermost push.
  EXPECT_EQ(stack.current_function_id(), python::FunctionId{300});
  EXPECT_FALSE(stack.pop(&dummy_lasti[1]));
  dummy_lasti[1] = 21;
  // After the innermost pop, the new top's pointer is read live: 21, not 20 or its pushed 8.
  EXPECT_EQ(stack.get_current_bytecode_index(reader.value()), 21);
  EXPECT_FALSE(stack.pop(&dummy_lasti[0]));
  EXPECT_TRUE(stack.pop(nullptr));
}

TEST(ThreadStack, DeepStacksKeepTheOutermostSlotsAndSaturate) {
  python::ThreadStack stack(1);
  Result<platform::MemoryReader> reader = platform::MemoryReader::create();
  int lasti = 0;
  // Each push freezes its caller through &lasti while lasti is 0, so the later 77 appears only in
  // a live read.
  for (int i = 0; i < 2500; ++i) stack.push(&lasti, 0, &lasti, python::FunctionId{uint64_t(i)});
  lasti = 77;
  std::optional<python::Callstack> calls = stack.get_callstack(reader.value());
  // Of 2500 pushed frames, only the 2000 outermost are kept; the innermost kept entry, 1999, is
  // frozen at 0.
  ASSERT_EQ(calls->calls.size(), 2000u);
  EXPECT_EQ(calls->calls.back(), site(1999, 0));  // frozen, not live
  // Above the kept slots there is no current function id.
  EXPECT_EQ(stack.current_function_id(), std::nullopt);
  for (int i = 2500; i < 70000; ++i) stack.push(&lasti, 0, &lasti, python::FunctionId{1});
  // Depth stops growing at MAX_DEPTH; one pop leaves it one below and clears the saturated flag.
  EXPECT_EQ(stack.depth(), python::MAX_DEPTH);
  EXPECT_TRUE(stack.depth_is_saturated());
  stack.pop(nullptr);
  EXPECT_EQ(stack.depth(), python::MAX_DEPTH - 1);
  EXPECT_FALSE(stack.depth_is_saturated());
  stack.reset();
  EXPECT_EQ(stack.depth(), 0);
}

// The owner may read its running frame's index directly; any other pointer
// (a frame that may be gone) still goes through the fault-free read.
TEST(ThreadStack, OnlyTheRunningFrameIsReadDirectly) {
  start_logger_once();
  Result<platform::MemoryReader> reader = platform::MemoryReader::create();
  ASSERT_TRUE(reader.ok());
  // A PROT_NONE page faults on any access, so a direct read of it would crash while the reader's
  // read fails and logs.
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  const int* freed = static_cast<const int*>(page);
  int running = 41;
  python::ThreadStack stack(1);
  stack.push(&running, 0, nullptr, python::FunctionId{1});
  // The pointer given equals the innermost frame's, so its value 41 is read directly.
  EXPECT_EQ(stack.get_current_bytecode_index(reader.value(), &running), 41);
  EXPECT_EQ(stack.get_callstack(reader.value(), &running)->calls, (std::vector<python::CallSiteId>{site(1, 41)}));
  // Pushing with &running as the caller's pointer freezes frame 1 at 41.
  stack.push(freed, 0, &running, python::FunctionId{2});
  testing::internal::CaptureStderr();
  // Now &running is not the innermost pointer, so the freed page goes through the reader, fails,
  // gives 0 and logs "copy_address failed".
  EXPECT_EQ(stack.get_current_bytecode_index(reader.value(), &running), 0);
  EXPECT_EQ(stack.get_callstack(reader.value(), &running)->calls,
            (std::vector<python::CallSiteId>{site(1, 41), site(2, 0)}));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("copy_address failed"), std::string::npos);
  munmap(page, 4096);
}

TEST(CurrentPythonFrames, RemovalMovesTheLastEntry) {
  python::CurrentPythonFrames frames;
  auto stack = std::make_shared<python::ThreadStack>(1);
  frames.register_thread(1, stack);
  frames.register_thread(2, stack);
  frames.register_thread(3, stack);
  // Registering 2 again replaces its entry in place instead of adding one.
  frames.register_thread(2, std::make_shared<python::ThreadStack>(9));  // replaced in place
  // Removing thread 1 moves the last entry, thread 3, into its slot, so the order becomes 3 then
  // 2.
  frames.unregister_thread(1);
  std::vector<python::ThreadCallstack> all = frames.get_callstacks();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].thread, 3u);
  EXPECT_EQ(all[1].thread, 2u);
  // The kernel thread id is the one given to the replacing ThreadStack.
  EXPECT_EQ(all[1].kernel_tid, 9);
  EXPECT_TRUE(all[0].callstack.calls.empty());  // registered but empty
}

TEST(MemoryReader, ReadsLiveValuesAndReportsBadAddresses) {
  start_logger_once();
  Result<platform::MemoryReader> reader = platform::MemoryReader::create();
  ASSERT_TRUE(reader.ok());
  int32_t value = -12345;
  EXPECT_EQ(reader.value().read_i32(reinterpret_cast<uint64_t>(&value)).value(), -12345);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(reader.value().read_i32(0).ok());
  std::string err = testing::internal::GetCapturedStderr();
  // Address 0 fails, and the log names the address and includes "procpeek".
  EXPECT_NE(err.find("copy_address failed for 0: "), std::string::npos) << err;
  EXPECT_NE(err.find("procpeek"), std::string::npos) << err;

  // The same through the pipe, as where process_vm_readv is refused.
  platform::MemoryReader::force_pipe_fallback(true);
  // Two rounds show that the pipe still answers correctly after a failed read.
  for (int round = 0; round < 2; ++round) {
    value = 777 + round;
    EXPECT_EQ(reader.value().read_i32(reinterpret_cast<uint64_t>(&value)).value(), 777 + round);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(reader.value().read_i32(0).ok());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Bad address (os error 14)"), std::string::npos);
  }
  platform::MemoryReader::force_pipe_fallback(false);
}

// A reader made in a forked child reads the child's memory, not the parent's
// (whose process id a reader made before the fork had).
TEST(MemoryReader, ReadsTheOwnProcessAfterForks) {
  ASSERT_TRUE(platform::MemoryReader::create().ok());
  static int32_t value = 1;
  // The value is written before the reader is made, so a reader bound to the wrong process would
  // read another process's copy and fail the comparison.
  auto child_reads_own_value = [](int32_t own) -> bool {
    value = own;  // the parent keeps its value
    Result<platform::MemoryReader> reader = platform::MemoryReader::create();
    if (!reader.ok()) return false;
    Result<int32_t> read = reader.value().read_i32(reinterpret_cast<uint64_t>(&value));
    return read.ok() && read.value() == own;
  };
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool ok = child_reads_own_value(2);
    pid_t grandchild = fork();
    // _exit skips gtest teardown and atexit handlers in forked processes; the exit code carries
    // the result.
    if (grandchild == 0) _exit(child_reads_own_value(3) ? 0 : 1);
    int status = 0;
    bool grandchild_ok = grandchild > 0 && waitpid(grandchild, &status, 0) == grandchild && WIFEXITED(status) &&
                         WEXITSTATUS(status) == 0;
    // value still 2 shows the grandchild's write of 3 stayed in its own copy.
    _exit(ok && grandchild_ok && value == 2 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The parent's copy is untouched by both children.
  EXPECT_EQ(value, 1);
}

TEST(Startup, VersionMismatchMessage) {
  // A matching 3.10 gives no message; 3.11 gives one naming both versions, with a fixed prefix and
  // an 18-character ending.
  EXPECT_EQ(python::python_version_mismatch(3, 10), std::nullopt);
  std::string message = python::python_version_mismatch(3, 11).value();
  EXPECT_EQ(message.rfind("Startup check failed: Korvane ", 0), 0u);
  EXPECT_NE(message.find("3.10"), std::string::npos);
  EXPECT_NE(message.find("3.11"), std::string::npos);
  EXPECT_EQ(message.substr(message.size() - 18), "Please file a bug!");
}

TEST(Exports, LineNumberWithoutPythonFrameIsMinusOne) {
  // No Python code is executing here, so there is no frame to ask; the interpreter stays up for
  // the rest of the process.
  Py_Initialize();
  EXPECT_EQ(korvane_get_current_line_number(), -1);
}

}  // namespace
}  // namespace korvane
