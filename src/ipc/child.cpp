// The child side of the process channel. Two profiler threads, neither of
// them tracked:
// - the IPC thread connects to the parent, then forwards the tracking command
//   queue in batches (one write per batch) and waits for each batch to go out;
// - the runtime thread runs the connection: it receives the parent's
//   commands, takes the samples they ask for, and writes every outgoing
//   frame, whole frames in arrival order (the outbox), so a forwarded batch
//   and an answer never interleave.
#include <asio/redirect_error.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <deque>
#include <future>

#include "core/failpoint.h"
#include "core/panic.h"
#include "ipc/channel.h"
#include "ipc/child.h"
#include "memory/command_queue.h"
#include "platform/threads.h"
#include "platform/unix_socket.h"
#include "python/pyutil.h"

namespace korvane::ipc::child {

namespace {

// A batch of forwarded commands is sent once it holds this many commands or
// bytes, or the queue has nothing more.
constexpr size_t BATCH_COMMANDS = 512;
constexpr size_t BATCH_BYTES = 256 * 1024;

using SendOutcome = std::optional<IoError>;

class ChildLink {
 public:
  // Takes over the connected descriptor and starts the runtime thread.
  static std::variant<std::shared_ptr<ChildLink>, IoError> start(int fd) {
    auto link = std::shared_ptr<ChildLink>(new ChildLink());
    auto channel = channel_from_stream<MessageFromChild, RunCommandInChild>(link->io_, fd);
    if (auto* error = std::get_if<IoError>(&channel)) return std::move(*error);
    auto& ends = std::get<0>(channel);
    link->sender_.emplace(std::move(ends.first));
    asio::co_spawn(link->io_, link->handle_incoming_commands(std::move(ends.second)), asio::detached);
    auto started = platform::spawn_thread([link] { link->run(); }, "", true);
    if (!started.ok()) return IoError{IoKind::Other, started.error().to_string()};
    return link;
  }

  // Sends the frames and waits until they are written (or failed).
  SendOutcome send_and_wait(Frame frames) {
    auto done = std::make_shared<std::promise<SendOutcome>>();
    auto outcome = done->get_future();
    asio::post(io_, [this, frames = std::move(frames), done]() mutable {
      enqueue(std::move(frames), [done](SendOutcome result) { done->set_value(std::move(result)); });
    });
    while (outcome.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
      if (io_.stopped()) return IoError{IoKind::Other, "the IPC runtime has stopped"};
    }
    return outcome.get();
  }

 private:
  ChildLink() = default;

  void run() {
    auto work = asio::make_work_guard(io_);
    panic_barrier([&] { io_.run(); });
  }

  void enqueue(Frame frames, std::function<void(SendOutcome)> done) {
    if (failed_) {
      if (done) done(failed_);
      return;
    }
    outbox_.push_back({std::move(frames), std::move(done)});
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(io_, drain_outbox(), asio::detached);
  }

  asio::awaitable<void> drain_outbox() {
    while (!outbox_.empty()) {
      Outgoing next = std::move(outbox_.front());
      outbox_.pop_front();
      SendOutcome outcome = failed_ ? failed_ : co_await sender_->raw().send(next.frames);
      if (outcome) failed_ = outcome;
      if (next.done) next.done(std::move(outcome));
    }
    writing_ = false;
  }

  asio::awaitable<void> handle_incoming_commands(Receiver<RunCommandInChild> receiver) {
    for (;;) {
      auto command = co_await receiver.recv();
      if (auto* error = std::get_if<IoError>(&command)) {
        if (!is_connection_closed(*error)) {
          fprintf(stderr, "=Korvane= Error reading IPC command from parent: %s\n", error->message.c_str());
        }
        co_return;
      }
      run_command(std::get<RunCommandInChild>(command));
    }
  }

  // Takes the sample here on the runtime thread and queues the answer. A
  // sample is a few short system calls and never waits for a lock held long
  // nor for the interpreter: handing it to another thread would cost two
  // wake-ups per request, more than the sample itself. A sample that panics
  // sends nothing.
  void run_command(RunCommandInChild command) {
    std::optional<Frame> answer;
    panic_barrier([&] {
      auto frame = encode_frame(MessageFromChild{Response{command.command_id, GetCurrentProcessCallstacks::call()}});
      if (auto* encoded = std::get_if<Frame>(&frame)) answer = std::move(*encoded);
    });
    if (answer) enqueue(std::move(*answer), nullptr);
  }

  struct Outgoing {
    Frame frames;
    std::function<void(SendOutcome)> done;
  };

  asio::io_context io_{1};
  std::optional<Sender<MessageFromChild>> sender_;
  std::deque<Outgoing> outbox_;
  bool writing_ = false;
  SendOutcome failed_;
};

// Appends the frame of each queued command, starting with `first`, until the
// batch is full or the queue is empty.
std::optional<IoError> fill_batch(memory::TrackingCommandEnum first, memory::CommandReceiver& receiver, Frame& batch) {
  if (auto error = append_frame(MessageFromChild{UpdateFromChild{std::move(first)}}, batch.bytes)) return error;
  for (size_t count = 1; count < BATCH_COMMANDS && batch.bytes.size() < BATCH_BYTES; ++count) {
    std::optional<memory::TrackingCommandEnum> next = receiver.try_recv();
    if (!next) break;
    if (auto error = append_frame(MessageFromChild{UpdateFromChild{std::move(*next)}}, batch.bytes)) return error;
  }
  return std::nullopt;
}

// Connects and forwards until the queue is closed and drained (nothing), the
// parent is gone (nothing) or another failure (its error).
std::optional<Error> connect_and_forward(const std::string& ipc_directory, memory::CommandReceiver& receiver) {
  KV_FAILPOINT("child_ipc");
  Result<int> fd = platform::unix_connect(ipc_directory + "/memory.sock");
  if (!fd.ok()) return fd.take_error();
  auto started = ChildLink::start(fd.value());
  if (auto* error = std::get_if<IoError>(&started)) return Error(error->message);
  auto link = std::get<0>(started);
  for (;;) {
    std::optional<memory::TrackingCommandEnum> command = receiver.recv();
    if (!command) return std::nullopt;
    Frame batch;
    auto failure = fill_batch(std::move(*command), receiver, batch);
    if (!failure) failure = link->send_and_wait(std::move(batch));
    if (!failure) continue;
    if (is_connection_closed(*failure)) return std::nullopt;
    return Error(failure->message).context("Error sending from IPC child to parent");
  }
}

void ipc_thread(const std::string& ipc_directory, const std::shared_ptr<memory::CommandReceiver>& receiver,
                const std::shared_ptr<std::atomic<bool>>& ipc_flushed) {
  KV_FAILPOINT("child_ipc_startup");
  std::optional<Error> error = connect_and_forward(ipc_directory, *receiver);
  ipc_flushed->store(true, std::memory_order_release);
  if (error) fprintf(stderr, "=Korvane= Error in subprocess IPC: %s\n", error->to_string().c_str());
  // Forwarding has ended: commands still queued, and those recorded until
  // the queue closes at exit, are taken and dropped rather than kept.
  while (receiver->recv()) {}
}

// Runs later on the interpreter's main thread: in a forked child the start-up
// runs inside fork(), before the interpreter has finished its own after-fork
// work, so Python code must wait until then.
int register_atexit_flush(void*) {
  panic_barrier([] {
    Status status = python::run_code(
        "\nimport atexit\nfrom korvane.api import _load_module\nchild_ipc = _load_module(\"_korvane_child_ipc\")\n"
        "atexit.register(child_ipc.clear_child_ipc_queue)\n");
    if (!status.ok()) panic(status.error().to_string());
  });
  return 0;
}

}  // namespace

void run_ipc_child(std::string ipc_directory, std::shared_ptr<memory::CommandReceiver> receiver,
                   std::shared_ptr<std::atomic<bool>> ipc_flushed) {
  auto body = [ipc_directory, receiver, ipc_flushed] { ipc_thread(ipc_directory, receiver, ipc_flushed); };
  auto started = platform::spawn_thread(body, "", true);
  if (!started.ok()) panic("Failed to start the IPC thread: " + started.error().to_string());
}

void register_shutdown_hook() { (void)Py_AddPendingCall(register_atexit_flush, nullptr); }

}  // namespace korvane::ipc::child
