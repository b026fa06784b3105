/*
 * Tests the memory-tracking command queue and what is built on it: how the queue's senders and
 * receiver connect and disconnect and keep each thread's order, how the state-thread loop applies
 * tracking commands to a TrackerState, the known-function-id table, each command's trace text, and
 * the SendToStateThread client through its states. Tracker tests use run_through_queue, which
 * sends every command, drops the sender so the loop drains and ends, then joins before the state
 * is read. Client tests rely on the blocking memory query being answered only after the commands
 * sent before it on the same queue were applied. Two fake FinishedJob types record what a dump
 * lends them and when its end is answered.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "config/config.h"
#include "core/panic.h"
#include "memory/api.h"
#include "memory/command_queue.h"
#include "memory/known_functions.h"
#include "memory/tracker_state.h"

using namespace korvane;
using namespace korvane::memory;
using namespace std::chrono_literals;

namespace {

// 1 << 20 is 1048576 bytes; the tests below multiply it in uint64_t, so values such as 300 * MiB
// do not overflow.
constexpr uint64_t MiB = 1 << 20;
// Every tracker command in these tests uses this one process, so their allocations share one
// address space.
constexpr ProcessUid PID{4242};

// Two frames: function 1 at bytecode index 3, then `function` at index 7, so each function number
// gives a different stack that shares the first frame.
python::Callstack stack_of(uint64_t function) {
  return python::Callstack::from_vec(
      {python::CallSiteId{python::FunctionId{1}, python::LineNumberInfo::bytecode_index(3)},
       python::CallSiteId{python::FunctionId{function}, python::LineNumberInfo::bytecode_index(7)}});
}
// Both hashes come from the function number, so 10 gives {10, 310}; a test that needs a second
// fingerprint for the same stack has to pass a different number.
python::CallstackFingerprint fingerprint_of(uint64_t function) { return {function, function * 31}; }

// Runs commands through the queue on a state-thread loop and hands back the
// state once every sender is gone.
template <class... Commands>
TrackerState run_through_queue(Commands... commands) {
  // Each call gets a fresh queue and state, so nothing carries over between tests.
  auto [sender, receiver] = make_command_queue();
  TrackerState state(HashSeeds{1, 2, 3, 4});
  // The lambda holds its own copy of the receiver, so the queue outlives the structured binding;
  // `state` is shared by reference, which is why it is read only after the join.
  std::thread state_thread([&, receiver = receiver] { run_state_thread_loop(*receiver, state, false); });
  // The && fold stops at the first failed send, so commands after it are never sent and all_sent
  // is false.
  bool all_sent = (sender->send(std::move(commands)) && ...);
  EXPECT_TRUE(all_sent);
  sender.reset();  // the loop ends after the queued commands ran
  // Joining first means the loop has applied every queued command and no longer touches `state`
  // when it is returned.
  state_thread.join();
  return state;
}

// The clone keeps the queue connected after the original sender is gone, and messages already
// queued stay in the queue.
TEST(CommandQueue, ReceiverDrainsThenSeesEverySenderGone) {
  auto [sender, receiver] = make_command_queue();
  auto clone = sender->clone();
  EXPECT_TRUE(sender->send(Noop{1}));
  sender.reset();
  EXPECT_TRUE(clone->send(Noop{2}));
  EXPECT_EQ(receiver->recv_timeout(5ms).value->tag(), 7u);
  EXPECT_TRUE(*receiver->recv() == TrackingCommandEnum(Noop{2}));
  EXPECT_EQ(receiver->recv_timeout(5ms).status, RecvStatus::Timeout);  // a clone still lives
  clone.reset();
  // Disconnected appears only once the last sender is gone and the queue is empty; until then an
  // empty queue gives Timeout.
  EXPECT_EQ(receiver->recv_timeout(5ms).status, RecvStatus::Disconnected);
  EXPECT_FALSE(receiver->recv());
}

TEST(CommandQueue, SendFailsOnceTheReceiverIsGoneAndBlockingReceiveWakes) {
  auto [sender, receiver] = make_command_queue();
  // The thread holds its own copy of the sender and sends 20 ms later, so recv below has to block
  // and then wake for it.
  std::thread late([s = sender] {
    std::this_thread::sleep_for(20ms);
    s->send(Noop{9});
  });
  EXPECT_TRUE(*receiver->recv() == TrackingCommandEnum(Noop{9}));
  late.join();
  // Dropping the only receiver disconnects the queue for senders, and every later send returns
  // false.
  receiver.reset();
  EXPECT_TRUE(sender->is_disconnected());
  EXPECT_FALSE(sender->send(ResetCommand{}));
}

TEST(CommandQueue, ManyProducersKeepEachThreadsOrder) {
  auto [sender, receiver] = make_command_queue();
  constexpr int THREADS = 4, EACH = 20000;
  std::vector<std::thread> producers;
  for (int t = 0; t < THREADS; ++t) {
    producers.emplace_back([t, s = sender->clone()] {
      // The producer's index goes in the upper 32 bits and its counter in the lower 32, so the
      // receiver can check each producer's sequence on its own.
      for (int i = 0; i < EACH; ++i) s->send(Noop{uint64_t(t) << 32 | uint64_t(i)});
    });
  }
  // Only the clones keep the queue open now, so recv returns empty once every producer has
  // finished and the queue is drained.
  sender.reset();
  std::vector<uint64_t> next(THREADS, 0);
  int received = 0;
  while (auto command = receiver->recv()) {
    uint64_t value = std::get<Noop>(command->command).value;
    // Values from one producer must arrive as 0, 1, 2, ...; sends from different producers may
    // interleave in any way.
    ASSERT_EQ(value & 0xFFFFFFFF, next[value >> 32]++);
    received++;
  }
  // The producers are joined after the drain, since recv has already waited for all of their
  // sends.
  for (auto& p : producers) p.join();
  EXPECT_EQ(received, THREADS * EACH);
}

// f holds 200 MiB and g 300 MiB at the peak; then f's block is freed and h
// allocates 100 MiB: the peak keeps f and g, and h has nothing.
TEST(StateThread, PeakAttributionOfFreedAndLaterAllocations) {
  // After g's add the current total reaches 200 + 300 = 500 MiB; freeing f's block leaves 300 and
  // h's add brings it to 400, below the earlier peak, so the peak stays as it was.
  TrackerState state = run_through_queue(RegisterCallstackCommand{fingerprint_of(10), stack_of(10)},
                                         AddAllocationCommand{PID, fingerprint_of(10), 0xF000, 200 * MiB},
                                         RegisterCallstackCommand{fingerprint_of(20), stack_of(20)},
                                         AddAllocationCommand{PID, fingerprint_of(20), 0x6000, 300 * MiB},
                                         RemoveAllocationCommand{PID, 0xF000},
                                         RegisterCallstackCommand{fingerprint_of(30), stack_of(30)},
                                         AddAllocationCommand{PID, fingerprint_of(30), 0x4000, 100 * MiB});
  CallstackCleanup cleanup;
  auto combined = state.tracker.combine_callstacks(true, cleanup);
  // The expected weights are those from the peak, listed with g's 300 MiB first and f's 200 MiB
  // second; h is absent.
  EXPECT_EQ(combined.weights, (std::vector<std::pair<python::Callstack, uint64_t>>{{stack_of(20), 300 * MiB},
                                                                                   {stack_of(10), 200 * MiB}}));
  EXPECT_EQ(state.tracker.get_peak_allocated_bytes(), 500 * MiB);
  EXPECT_EQ(state.tracker.get_current_allocated_bytes(), 400 * MiB);
}

TEST(StateThread, AddsNeedARegisteredFingerprintAndResetKeepsIt) {
  // Adds whose fingerprint is not registered yet are dropped, not kept until it is registered, so
  // the first two commands leave nothing.
  TrackerState state =
      run_through_queue(AddAllocationCommand{PID, fingerprint_of(10), 0x1000, 5 * MiB},  // unknown: dropped
                        AddMmapCommand{PID, fingerprint_of(10), 0x10000, 10000},         // unknown: dropped
                        RegisterCallstackCommand{fingerprint_of(10), stack_of(10)},
                        RegisterCallstackCommand{fingerprint_of(10), stack_of(10)},  // same id, map unchanged
                        AddAllocationCommand{PID, fingerprint_of(10), 0x1000, 5 * MiB}, ResetCommand{},
                        AddMmapCommand{PID, fingerprint_of(10), 0x10000, 10000}, Noop{3});
  // Only the mmap sent after the reset is counted; the 5 MiB allocation made before ResetCommand
  // is gone.
  EXPECT_EQ(state.tracker.current_memory_usage(), std::vector<uint64_t>{10000});
  // The reset keeps the fingerprint map, and the duplicate registration did not add a second
  // entry.
  EXPECT_EQ(state.fingerprint_to_callstack_id.size(), 1u);
  EXPECT_EQ(state.tracker.callstack_interner().size(), 1u);
}

TEST(StateThread, FunctionRegistrationMarksEntryPointsAndKeepsLinetables) {
  // Function 1 uses the name that marks an entry point; function 2 is an ordinary function with an
  // empty linetable.
  TrackerState state =
      run_through_queue(RegisterFunctionCommand{python::FunctionId{1}, "main.py", "__magic_korvane_profile",
                                                python::Linetable{{20, 1}, 4}},
                        RegisterFunctionCommand{python::FunctionId{2}, "main.py", "other", python::Linetable{}});
  EXPECT_TRUE(state.callstack_cleanup.is_entrypoint(python::FunctionId{1}));
  EXPECT_FALSE(state.callstack_cleanup.is_entrypoint(python::FunctionId{2}));
  // Function 2's frame comes before the entry point in the list, and the test expects it to be
  // dropped by cleanup.
  python::Callstack cleaned = state.callstack_cleanup.cleanup(python::Callstack::from_vec(
      {python::CallSiteId{python::FunctionId{2}, python::LineNumberInfo::bytecode_index(0)},
       python::CallSiteId{python::FunctionId{1}, python::LineNumberInfo::bytecode_index(2)}}));
  EXPECT_EQ(cleaned.calls, (std::vector<python::CallSiteId>{
                               python::CallSiteId{python::FunctionId{1}, python::LineNumberInfo::line_number(5)}}));
  EXPECT_EQ(state.tracker.function_locations().size(), 2u);
  // What a child forked from now on leaves out.
  EXPECT_TRUE(KNOWN_FUNCTION_IDS.contains(1));
  EXPECT_TRUE(KNOWN_FUNCTION_IDS.contains(2));
}

// Ids that share their first slot take the following ones, up to the probe
// window; one more is not recorded (its registrations keep being sent).
TEST(KnownFunctionIds, RecordsIdsWithinTheirProbeWindowOnly) {
  KnownFunctionIds known;
  // An empty table finds no id.
  EXPECT_FALSE(known.contains(5));  // nothing mapped yet
  // Ids that are SLOTS apart share a first slot, so inserting MAX_PROBES + 1 of them fills the
  // whole probe window plus one.
  constexpr uint64_t BASE = 77, COLLIDING = KnownFunctionIds::MAX_PROBES + 1;
  for (uint64_t k = 0; k < COLLIDING; ++k) known.insert(BASE + k * KnownFunctionIds::SLOTS);
  for (uint64_t k = 0; k < COLLIDING; ++k) {
    // Only the first MAX_PROBES of them are found; the last one inserted has no free slot inside
    // its window.
    EXPECT_EQ(known.contains(BASE + k * KnownFunctionIds::SLOTS), k < KnownFunctionIds::MAX_PROBES) << k;
  }
  // Inserting an id that is already present takes no second slot.
  known.insert(BASE);  // again: still one slot
  // BASE + 1 is still recorded and found, even though the colliding ids have already filled slots
  // around BASE.
  known.insert(BASE + 1);
  EXPECT_TRUE(known.contains(BASE + 1));
  EXPECT_FALSE(known.contains(BASE + 2));
  // The test expects 0 not to be found even after it is inserted.
  known.insert(0);
  EXPECT_FALSE(known.contains(0));
}

// The trace text quotes strings with escapes (quote, backslash, newline), prints a set cached id
// as Some((1, 2)) and an unset one as None, and prints the reply sender as Sender { .. } even when
// it is null.
TEST(TraceText, CommandsPrintInTheDerivedDebugForm) {
  python::Callstack cached = stack_of(5);
  cached.cached_callstack_id = std::make_pair(1u, 2u);
  struct Case {
    TrackingCommandEnum command;
    std::string text;
  };
  Case cases[] = {
      {AddAllocationCommand{ProcessUid{7}, {1, 2}, 8192, 1048576},
       "AddAllocationCommand(AddAllocationCommand { pid: ProcessUid(7), callstack_fingerprint: CallstackFingerprint "
       "{ hash1: 1, hash2: 2 }, address: 8192, size: 1048576 })"},
      {RemoveAllocationCommand{ProcessUid{7}, 4096},
       "RemoveAllocationCommand(RemoveAllocationCommand { pid: ProcessUid(7), address: 4096 })"},
      {AddMmapCommand{ProcessUid{7}, {1, 2}, 8192, 10000},
       "AddMmapCommand(AddMmapCommand { pid: ProcessUid(7), callstack_fingerprint: CallstackFingerprint { hash1: 1, "
       "hash2: 2 }, address: 8192, size: 10000 })"},
      {RemoveMmapCommand{ProcessUid{7}, 8192, 10000},
       "RemoveMmapCommand(RemoveMmapCommand { pid: ProcessUid(7), address: 8192, size: 10000 })"},
      {RegisterFunctionCommand{python::FunctionId{9}, "a \"b\"\\.py", "f\n", python::Linetable{{6, 255}, -1}},
       "RegisterFunctionCommand(RegisterFunctionCommand { id: FunctionId(9), filename: \"a \\\"b\\\"\\\\.py\", "
       "function: \"f\\n\", linetable: Linetable { table: [6, 255], function_line_number: -1 } })"},
      {RegisterCallstackCommand{{3, 4}, cached},
       "RegisterCallstackCommand(RegisterCallstackCommand { fingerprint: CallstackFingerprint { hash1: 3, hash2: 4 }, "
       "callstack: Callstack { calls: [CallSiteId { function: FunctionId(1), line_number: BytecodeIndex(3) }, "
       "CallSiteId { function: FunctionId(5), line_number: BytecodeIndex(7) }], cached_callstack_id: Some((1, 2)) } "
       "})"},
      {RegisterCallstackCommand{{3, 4}, python::Callstack{}},
       "RegisterCallstackCommand(RegisterCallstackCommand { fingerprint: CallstackFingerprint { hash1: 3, hash2: 4 }, "
       "callstack: Callstack { calls: [], cached_callstack_id: None } })"},
      {RemapMmapCommand{ProcessUid{7}, {1, 2}, 8192, 10000, 65536, 20000},
       "RemapMmapCommand(RemapMmapCommand { pid: ProcessUid(7), callstack_fingerprint: CallstackFingerprint { hash1: "
       "1, hash2: 2 }, old_address: 8192, old_size: 10000, new_address: 65536, new_size: 20000 })"},
      {RestoreAllocationCommand{ProcessUid{7}, 8192},
       "RestoreAllocationCommand(RestoreAllocationCommand { pid: ProcessUid(7), address: 8192 })"},
      {ResetCommand{}, "ResetCommand(ResetCommand)"},
      {Noop{0}, "Noop(Noop { value: 0 })"},
      {GetCurrentAllocatedMemoryCommand{nullptr},
       "GetCurrentAllocatedMemoryCommand(GetCurrentAllocatedMemoryCommand { sender: Sender { .. } })"},
  };
  // Each text has to match exactly, spacing and punctuation included.
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.command), c.text);
}

// --- the client ---

// Notes the peak the state thread lends it, and when it is dropped; its end
// is over once it is dropped.
class FakeFinishedJob final : public FinishedJob {
 public:
  // Both pointers are borrowed from the test; peak_seen_ may be null when the test expects
  // upload_report never to run.
  FakeFinishedJob(uint64_t* peak_seen, bool* dropped) : peak_seen_(peak_seen), dropped_(dropped) {}
  // The job's end is answered only when the job is destroyed, so a dump that waits for that end
  // returns only after the job is dropped.
  ~FakeFinishedJob() override {
    *dropped_ = true;
    ended_.answer();
  }
  // Runs on the state thread while the state is lent to it; keeping `ended` here delays the end
  // until the job is destroyed.
  void upload_report(TrackerState& state, DumpEnd ended) override {
    *peak_seen_ = state.tracker.get_peak_allocated_bytes();
    ended_ = std::move(ended);
  }

 private:
  uint64_t* peak_seen_;
  bool* dropped_;
  DumpEnd ended_;
};

TEST(StateThreadClient, BeforeStartEverythingIsDroppedAndNothingWaits) {
  SendToStateThread client;
  NoTracking guard;
  EXPECT_FALSE(client.is_tracking());
  client.register_callstack(guard, fingerprint_of(1), stack_of(1));
  auto start = std::chrono::steady_clock::now();
  // With no state thread the query returns nullopt at once; the 1 s limit below checks that
  // nothing blocked.
  EXPECT_EQ(client.get_current_allocated_memory(guard), std::nullopt);
  bool dropped = false;
  // The job is given a null peak pointer, so this relies on the unstarted client dropping it
  // without calling upload_report.
  client.dump_finished_job(guard, std::make_unique<FakeFinishedJob>(nullptr, &dropped));
  EXPECT_TRUE(dropped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // A sender taken from a client that was never started refuses every send.
  EXPECT_FALSE(client.get_sender()->send(Noop{0}));
  // PROFILING_BROKEN is a process-wide flag, and AbortStopsTheClientForGood and
  // StateThreadDeathStopsTheClient set it later in the same program.
  EXPECT_FALSE(PROFILING_BROKEN.is_broken());
}

TEST(StateThreadClient, RunningClientAnswersQueriesAndDumps) {
  SendToStateThread client;
  NoTracking guard;
  client.start_parent_state_thread(false);
  client.start_parent_state_thread(false);  // changes nothing
  ASSERT_TRUE(client.is_tracking());
  client.register_callstack(guard, fingerprint_of(1), stack_of(1));
  auto sender = client.get_sender();
  ASSERT_TRUE(sender->send(AddAllocationCommand{PID, fingerprint_of(1), 0x1000, 3 * MiB}));
  ASSERT_TRUE(sender->send(RemoveAllocationCommand{PID, 0x1000}));
  auto start = std::chrono::steady_clock::now();
  // The 3 MiB block was added and then freed before the query, so the answer pairs 3 MiB with 0.
  EXPECT_EQ(client.get_current_allocated_memory(guard), (AllocatedMemory{3 * MiB, 0}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  // The dump runs on the state thread with the tracker state lent to it.
  uint64_t peak_seen = 0;
  bool dropped = false;
  client.dump_finished_job(guard, std::make_unique<FakeFinishedJob>(&peak_seen, &dropped));
  // The peak recorded by upload_report matches the 3 MiB peak of the lent state.
  EXPECT_EQ(peak_seen, 3 * MiB);
  EXPECT_TRUE(dropped);  // once the upload had run
}

// Keeps the end of its job for the test: the upload goes on elsewhere.
class JobEndingLater final : public FinishedJob {
 public:
  // Hands the job's end to the test through the promise and returns at once, so the dump's end
  // stays open after the upload returns.
  explicit JobEndingLater(std::promise<DumpEnd>* end) : end_(end) {}
  void upload_report(TrackerState&, DumpEnd ended) override { end_->set_value(std::move(ended)); }

 private:
  std::promise<DumpEnd>* end_;
};

TEST(StateThreadClient, StateThreadRunsOnWhileAJobsEndGoesOnAndTheDumpWaitsForIt) {
  SendToStateThread client;
  NoTracking guard;
  client.start_parent_state_thread(false);
  client.register_callstack(guard, fingerprint_of(1), stack_of(1));
  std::promise<DumpEnd> end;
  std::atomic<bool> dump_returned{false};
  std::thread finishing([&] {
    NoTracking finishing_guard;
    // This thread blocks in dump_finished_job until the end handed to the test is answered.
    EXPECT_FALSE(client.dump_finished_job(finishing_guard, std::make_unique<JobEndingLater>(&end)));
    dump_returned = true;
  });
  // Waits until upload_report has run on the state thread and handed over the end.
  DumpEnd ended = end.get_future().get();

  // The job's end is not over, yet the state thread applies and answers.
  ASSERT_TRUE(client.get_sender()->send(AddAllocationCommand{PID, fingerprint_of(1), 0x1000, 5 * MiB}));
  // The state thread answers this query while the dump is still waiting, and the answer is 5 MiB
  // paired with 5 MiB.
  EXPECT_EQ(client.get_current_allocated_memory(guard), (AllocatedMemory{5 * MiB, 5 * MiB}));
  EXPECT_FALSE(dump_returned);

  // Answering the end releases the blocked dump call, so the join below completes.
  ended.answer();
  finishing.join();
  EXPECT_TRUE(dump_returned);
  ended.answer();  // the waiter has gone: unheard, and no fault
}

TEST(StateThreadClient, AbortStopsTheClientForGood) {
  SendToStateThread client;
  client.start_parent_state_thread(false);
  // Aborting sets the process-wide broken flag, and every later check in this test sees it.
  client.abort_profiling();
  EXPECT_TRUE(PROFILING_BROKEN.is_broken());
  EXPECT_FALSE(client.is_tracking());
  EXPECT_EQ(client.state(), SendToStateThread::State::Stopped);
  EXPECT_FALSE(should_track());
  // A stopped client does not start again.
  client.start_parent_state_thread(false);
  EXPECT_EQ(client.state(), SendToStateThread::State::Stopped);
  NoTracking guard;
  client.add_allocation(guard, 0x1000, MiB);  // broken: aborts again, sends nothing
  EXPECT_EQ(client.get_current_allocated_memory(guard), std::nullopt);
}

// The free hook's path into the queue exists only while the client runs, and
// its reports reach the tracker like the client's own.
TEST(StateThreadClient, FreeReportPathIsPublishedWhileRunning) {
  // The client publishes its free-report path here on start and clears it again on shutdown.
  std::atomic<const FreeReportPath*> published{nullptr};
  SendToStateThread client(&published);
  EXPECT_EQ(published.load(), nullptr);
  client.start_parent_state_thread(false);
  const FreeReportPath* path = published.load();
  ASSERT_NE(path, nullptr);
  NoTracking guard;
  client.register_callstack(guard, fingerprint_of(1), stack_of(1));
  // The allocation is made under the real pid(), so a free reported through the path refers to the
  // same process.
  ASSERT_TRUE(client.get_sender()->send(AddAllocationCommand{ProcessUid{pid()}, fingerprint_of(1), 0x1000, 3 * MiB}));
  QuickPush outcome = path->try_report(0x1000);
  // DoneWakeNeeded means the report was queued but the receiver still has to be woken, and that
  // wake is left to the caller.
  if (outcome == QuickPush::DoneWakeNeeded) path->sender.wake_receiver();
  EXPECT_NE(outcome, QuickPush::NotDone);
  // The query comes after the free report, so the answer pairs 3 MiB with a current 0.
  EXPECT_EQ(client.get_current_allocated_memory(guard), (AllocatedMemory{3 * MiB, 0}));
  client.shutdown();
  EXPECT_EQ(published.load(), nullptr);
}

// A panic on the state thread ends it; the next send fails and stops the client.
TEST(StateThreadClient, StateThreadDeathStopsTheClient) {
  SendToStateThread client;
  NoTracking guard;
  client.start_parent_state_thread(false);
  client.register_callstack(guard, fingerprint_of(1), stack_of(1));
  // The same fingerprint with a different stack sets off the state thread's assertion, which ends
  // that thread.
  client.register_callstack(guard, fingerprint_of(1), stack_of(2));  // debug assertion on the state thread
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // Keeps sending resets until one fails because the state thread is gone; the 5 s deadline keeps
  // the loop from running forever.
  while (client.is_tracking() && std::chrono::steady_clock::now() < deadline) {
    client.reset(guard);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(client.is_tracking());
  EXPECT_TRUE(PROFILING_BROKEN.is_broken());
}

}  // namespace

namespace {

// In a child the client adopts the child queue's sender (the IPC thread
// forwards that queue to the parent) and starts no state thread.
TEST(StateThreadClient, ChildModeAdoptsTheQueuesSenderOnce) {
  ChildCommandQueue queue;
  auto [sender, receiver] = make_command_queue();
  queue.sender = sender;
  queue.receiver = receiver;
  // Only the queue now holds the sender, so the client can take it.
  sender.reset();

  SendToStateThread client;
  // The client takes the sender out of the queue, which leaves queue.sender null.
  client.start_child_client(queue, false);
  EXPECT_TRUE(client.is_tracking());
  EXPECT_EQ(queue.sender, nullptr);
  NoTracking guard;
  client.reset(guard);
  // With no state thread in child mode, the reset goes straight into the queue, and this receiver
  // reads it.
  EXPECT_TRUE(*receiver->recv_timeout(std::chrono::milliseconds(100)).value == TrackingCommandEnum(ResetCommand{}));

  SendToStateThread without_sender;
  testing::internal::CaptureStderr();
  // The queue's sender has already been taken, so this client reports an error on stderr and does
  // not start.
  without_sender.start_child_client(queue, false);
  std::string err = testing::internal::GetCapturedStderr();
  // rfind at position 0 only matches at the start, so this checks that the message begins with the
  // prefix.
  EXPECT_EQ(err.rfind("=Korvane= No IPC sender; this is a bug in memory profiling startup, email ", 0), 0u) << err;
  EXPECT_EQ(without_sender.state(), SendToStateThread::State::NotStarted);
}

}  // namespace
