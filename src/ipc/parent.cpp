// The parent's listener and fan-out. Everything below runs on the listener
// thread's single-threaded runtime (connection tasks and fan-outs alike), so
// the maps need no lock; the sampling thread only hands the fan-out to the
// runtime and waits for its result.
#include <asio/redirect_error.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <unordered_map>

#include "core/log.h"
#include "core/panic.h"
#include "ipc/channel.h"
#include "ipc/child_exits.h"
#include "ipc/parent.h"
#include "memory/command_queue.h"
#include "platform/fd.h"
#include "platform/memreader.h"
#include "platform/threads.h"
#include "platform/unix_socket.h"

namespace korvane::ipc {

namespace {
constexpr std::chrono::milliseconds ANSWER_DEADLINE{5};
// After a failed accept (EMFILE, ENFILE, ENOMEM...) the listener waits this
// long before trying again instead of spinning.
constexpr std::chrono::milliseconds ACCEPT_BACKOFF{100};
// How long the sampling thread waits for a fan-out whose runtime is stuck.
constexpr std::chrono::seconds FAN_OUT_GIVE_UP{1};

struct ChildConnection {
  Sender<RunCommandInChild> sender;
  bool handler_ended = false;
};

// The answers of one fan-out; the timer ends its wait early once every
// child has answered.
struct FanOut {
  explicit FanOut(asio::io_context& io, size_t n) : answers(n), outstanding(n), all_answered(io) {}
  std::vector<std::optional<performance::ProcessPerformanceSample>> answers;
  size_t outstanding;
  asio::steady_timer all_answered;

  void settle(size_t index, std::optional<performance::ProcessPerformanceSample> answer) {
    answers[index] = std::move(answer);
    if (--outstanding == 0) all_answered.cancel();
  }
};

struct PendingResponse {
  std::shared_ptr<FanOut> fan_out;
  size_t index;
};

void print_line(const std::string& line) { log::write_standard_error(line + "\n"); }

}  // namespace

class ChildProcessManager {
 public:
  ChildProcessManager(int listen_fd, std::shared_ptr<memory::CommandSender> tracking)
      : listen_fd_(listen_fd), tracking_(std::move(tracking)), listener_(io_, listen_fd) {}

  // The listener thread's body: runs the runtime for the rest of the process.
  void run_listener() {
    asio::co_spawn(io_, listen(), asio::detached);
    auto work = asio::make_work_guard(io_);
    listener_running_.store(true, std::memory_order_release);
    panic_barrier([&] { io_.run(); });
    listener_running_.store(false, std::memory_order_release);
  }

  std::vector<performance::ProcessPerformanceSample> run_command_in_children_blocking() {
    if (!listener_running_.load(std::memory_order_acquire)) return {};
    std::lock_guard one_at_a_time(fan_out_mutex_);
    // The answer comes back through a promise set on the listener thread
    // (asio's own future support would start a pool of threads of its own).
    using Samples = std::vector<performance::ProcessPerformanceSample>;
    auto done = std::make_shared<std::promise<Samples>>();
    std::future<Samples> answers = done->get_future();
    asio::co_spawn(io_, run_command_in_children(), [done](std::exception_ptr failure, Samples samples) {
      done->set_value(failure ? Samples{} : std::move(samples));
    });
    if (answers.wait_for(FAN_OUT_GIVE_UP) != std::future_status::ready) return {};
    return answers.get();
  }

 private:
  asio::awaitable<void> listen() {
    asio::steady_timer backoff(io_);
    for (;;) {
      // Each accept waits for a connection first (the wait re-arms the
      // descriptor, so one already queued is reported at once): an accept
      // that finds none still holds the lowest free descriptor number for a
      // moment, the one the program's next file should get (0-2 when it was
      // started without them).
      std::error_code ec;
      co_await listener_.async_wait(asio::posix::descriptor_base::wait_read,
                                    asio::redirect_error(asio::use_awaitable, ec));
      (void)ec;
      platform::SysResult<int> accepted = platform::unix_accept(listen_fd_);
      if (platform::failed_with(accepted, EAGAIN) || platform::failed_with(accepted, EINTR) ||
          platform::failed_with(accepted, ECONNABORTED)) {
        continue;
      }
      if (!accepted.ok()) {
        print_line("=Korvane= Error accepting unix socket for subprocess IPC: " +
                   platform::os_error_text(accepted.error().value));
        backoff.expires_after(ACCEPT_BACKOFF);
        std::error_code ignored;
        co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        continue;
      }
      if (!peer_is_same_user(accepted.value())) continue;
      asio::co_spawn(io_, connection_task(accepted.value()), asio::detached);
    }
  }

  // Only processes of the same user may use the channel.
  static bool peer_is_same_user(int fd) {
    platform::SysResult<uid_t> uid = platform::peer_uid(fd);
    if (uid.ok() && uid.value() == platform::own_uid()) return true;
    // An unknown peer shows as its negated errno.
    int64_t shown = uid.ok() ? int64_t(uid.value()) : -int64_t(uid.error().value);
    print_line("=Korvane= Refused subprocess IPC connection from another user (uid " + std::to_string(shown) + ")");
    if (uid.ok() || !descriptor_was_replaced(uid.error().value)) platform::close_fd(fd);
    return false;
  }

  asio::awaitable<void> connection_task(int fd) {
    platform::PeerProcess peer = platform::peer_process(fd);
    child_exits_.connected(peer);
    IoStatus handled = co_await handle_connection(fd);
    if (!handled.ok()) {
      print_line("=Korvane= Error handling subprocess IPC in parent: Err(" + handled.error().message + ")");
    }
    co_await child_exits_.disconnected(peer);
  }

  asio::awaitable<IoStatus> handle_connection(int fd) {
    auto channel = channel_from_stream<RunCommandInChild, MessageFromChild>(io_, fd);
    if (!channel.ok()) co_return channel.take_error();
    auto& ends = channel.value();
    auto connection = std::make_shared<ChildConnection>(ChildConnection{std::move(ends.first)});
    Receiver<MessageFromChild>& receiver = ends.second;
    connections_[fd] = connection;
    struct Unregister {
      ChildProcessManager& manager;
      int fd;
      std::shared_ptr<ChildConnection> connection;
      ~Unregister() {
        connection->handler_ended = true;
        auto it = manager.connections_.find(fd);
        if (it != manager.connections_.end() && it->second == connection) manager.connections_.erase(it);
      }
    } unregister{*this, fd, connection};

    for (;;) {
      IoResult<MessageFromChild> message = co_await receiver.recv();
      if (!message.ok()) {
        if (is_connection_closed(message.error())) co_return io_ok();
        co_return message.take_error();
      }
      MessageFromChild& received = message.value();
      if (auto* update = std::get_if<UpdateFromChild>(&received)) {
        if (!tracking_->send(std::move(update->command))) {
          co_return IoError{IoKind::Other, memory::SEND_ON_CLOSED_CHANNEL};
        }
        continue;
      }
      auto& response = std::get<Response>(received);
      auto pending = pending_responses_.find(response.command_id);
      if (pending == pending_responses_.end()) continue;  // late, repeated or unknown: dropped
      PendingResponse target = std::move(pending->second);
      pending_responses_.erase(pending);
      target.fan_out->settle(target.index, std::move(response.response));
    }
  }

  asio::awaitable<std::vector<performance::ProcessPerformanceSample>> run_command_in_children() {
    std::map<int, std::shared_ptr<ChildConnection>> held;
    held.swap(connections_);
    pending_responses_.clear();  // the previous fan-out's late answers are dropped
    auto fan_out = std::make_shared<FanOut>(io_, held.size());
    // Every deadline is fixed before the first send.
    auto deadline = std::chrono::steady_clock::now() + ANSWER_DEADLINE;
    fan_out->all_answered.expires_at(deadline);

    std::vector<std::pair<std::shared_ptr<ChildConnection>, Frame>> sends;
    for (auto& [fd, connection] : held) {
      uint64_t id = next_command_id_.fetch_add(1, std::memory_order_relaxed);
      pending_responses_[id] = PendingResponse{fan_out, sends.size()};
      sends.emplace_back(connection, encode_frame(RunCommandInChild{id}).value());
    }
    for (size_t i = 0; i < sends.size(); ++i) {
      auto& [connection, frame] = sends[i];
      IoStatus sent = could_not_read();
      if (!connection->handler_ended) sent = co_await connection->sender.raw().send_until(frame, deadline);
      if (sent.ok()) continue;
      const IoError& error = sent.error();
      if (!is_connection_closed(error) && error.kind != IoKind::TimedOut) {
        print_line("=Korvane= Unexpected error sending command to child process via IPC: " + error.message);
      }
      fan_out->settle(i, std::nullopt);  // no answer will come: do not wait for it
    }
    if (fan_out->outstanding > 0) {
      std::error_code ec;
      co_await fan_out->all_answered.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      (void)ec;
    }
    put_back(held);

    std::vector<performance::ProcessPerformanceSample> answers;
    for (auto& answer : fan_out->answers) {
      if (answer) answers.push_back(std::move(*answer));
    }
    co_return answers;
  }

  // A connection whose task ended meanwhile is dropped (its descriptor
  // closes); so is one left mid-frame by a send given up at the deadline,
  // whose stream can no longer be read in frames: shutting it down ends the
  // child's side and the connection's task.
  void put_back(std::map<int, std::shared_ptr<ChildConnection>>& held) {
    for (auto& [fd, connection] : held) {
      if (connection->handler_ended) continue;
      if (connection->sender.raw().broken()) {
        platform::shutdown_socket(fd);
        continue;
      }
      connections_.emplace(fd, connection);
    }
  }

  asio::io_context io_{1};
  int listen_fd_;
  std::shared_ptr<memory::CommandSender> tracking_;
  ChildExits child_exits_{io_, tracking_};
  std::map<int, std::shared_ptr<ChildConnection>> connections_;
  std::unordered_map<uint64_t, PendingResponse> pending_responses_;
  std::atomic<uint64_t> next_command_id_{0};
  std::atomic<bool> listener_running_{false};
  std::mutex fan_out_mutex_;
  // Made with the manager, on the thread that starts the profiler: the
  // runtime's own descriptors (epoll, wake-up event, timer) come with it,
  // before the program runs on.
  asio::posix::stream_descriptor listener_;
};

std::shared_ptr<ChildProcessManager> run_ipc_parent(std::string ipc_directory,
                                                    std::shared_ptr<memory::CommandSender> sender) {
  // Only the owner may reach the socket (the peer's uid is checked as well).
  if (Status private_dir = platform::make_private_directory(ipc_directory); !private_dir.ok()) {
    panic(private_dir.error().to_string());
  }
  Result<int> listen_fd = platform::unix_listen(ipc_directory + "/memory.sock", 128);
  if (!listen_fd.ok()) panic(listen_fd.error().to_string());
  auto manager = std::make_shared<ChildProcessManager>(listen_fd.value(), std::move(sender));
  auto started = platform::spawn_thread([manager] { manager->run_listener(); }, "", true, platform::ThreadStack::Small);
  if (!started.ok()) panic("Failed to start the IPC listener thread: " + started.error().to_string());
  return manager;
}

std::vector<performance::ProcessPerformanceSample> run_command_in_children_blocking(ChildProcessManager& manager) {
  return manager.run_command_in_children_blocking();
}

}  // namespace korvane::ipc
