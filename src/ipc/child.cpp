// The child side of the process channel. A forked child pays for every
// thread that runs beside its own (each copy-on-write fault then costs a
// cross-CPU TLB flush, and each thread costs its start and its end), so one
// profiler thread, untracked, serves the channel on a blocking connection:
// it forwards the tracking command queue in batches (one write per batch)
// and, between batches, reads the parent's commands, takes each sample and
// writes the answer. It sleeps in poll() on the connection and on the
// queue's wake-up event.
//
// Every descriptor the thread keeps (the connection, the wake-up event, the
// task directory and stat files it samples from) is made before it starts,
// by the thread that starts the profiler, before the program runs on (in a
// forked child, inside fork()): a program that names a low number itself,
// safe under plain python while it has one thread, never races with ours.
#include "ipc/child.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include "core/failpoint.h"
#include "core/log.h"
#include "core/panic.h"
#include "ipc/messages.h"
#include "memory/command_queue.h"
#include "performance/process_sample.h"
#include "platform/fd.h"
#include "platform/threads.h"
#include "platform/unix_socket.h"
#include "python/pyutil.h"

namespace korvane::ipc::child {

namespace {

// A batch of forwarded commands is sent once it holds this many commands or
// bytes, or the queue has nothing more.
constexpr size_t BATCH_COMMANDS = 512;
constexpr size_t BATCH_BYTES = 256 * 1024;
// While commands keep coming, the IPC thread wakes at most this often: every
// wake-up of a thread beside the program costs a forked child dearly, and the
// exit flush and urgent commands still wake it at once.
constexpr std::chrono::milliseconds FORWARD_GATHER{20};

// What the IPC thread keeps, made before it starts.
struct ChildSide {
  explicit ChildSide(const std::string& socket_path) : started(platform::start_unix_connect(socket_path)) {
    process_table.open_now();
  }

  Result<platform::UnixConnect, platform::ConnectError> started;
  performance::ProcessTable process_table;
};

// One connected, blocking stream to the parent. It is never closed: it ends
// with the process.
class ChildLink {
 public:
  ChildLink(int fd, performance::ProcessTable& process_table) : fd_(fd), process_table_(process_table) {}

  int fd() const { return fd_; }

  // Whether the parent has sent something (or hung up), without waiting.
  bool command_waiting() const { return platform::poll_readable(fd_, -1, 0).a; }

  // Writes whole frames; after a failure every later write fails the same way.
  IoStatus write_frames(const std::vector<uint8_t>& bytes) {
    if (written_.ok()) written_ = write_all(bytes);
    return written_;
  }

  // Reads one of the parent's commands and answers it; false once the
  // connection has ended or failed (nothing more will be read).
  bool serve_one_command() {
    IoResult<RunCommandInChild> command = read_command();
    if (!command.ok()) {
      if (!is_connection_closed(command.error())) {
        log::write_standard_error("=Korvane= Error reading IPC command from parent: " + command.error().message + "\n");
      }
      return false;
    }
    answer(command.value().command_id);
    return true;
  }

 private:
  // A sample that panics sends nothing; a failed write is not reported (the
  // parent counts the child as not having answered).
  void answer(uint64_t command_id) {
    panic_barrier([&] {
      Response response{command_id, GetCurrentProcessCallstacks::call(process_table_)};
      IoResult<Frame> frame = encode_frame(MessageFromChild{std::move(response)});
      if (frame.ok()) (void)write_frames(frame.value().bytes);
    });
  }

  IoStatus write_all(const std::vector<uint8_t>& bytes) {
    static const FdList NO_FDS;
    for (size_t written = 0; written < bytes.size();) {
      platform::SysResult<size_t> sent =
          platform::send_some(fd_, bytes.data() + written, bytes.size() - written, NO_FDS);
      if (!sent.ok()) return os_io_error(sent.error().value);
      if (sent.value() == 0) return could_not_send();
      written += sent.value();
    }
    return io_ok();
  }

  IoStatus read_exact(uint8_t* data, size_t size, uint32_t fd_count, FdList& fds) {
    for (size_t filled = 0; filled < size;) {
      platform::SysResult<size_t> got = platform::recv_some(fd_, data + filled, size - filled, fd_count, fds);
      if (!got.ok()) return os_io_error(got.error().value);
      if (got.value() == 0) return could_not_read();
      filled += got.value();
    }
    return io_ok();
  }

  IoResult<RunCommandInChild> read_command() {
    MsgHeader header;
    FdList fds;
    IoStatus header_read = read_exact(reinterpret_cast<uint8_t*>(&header), sizeof(header), 0, fds);
    if (!header_read.ok()) return header_read.take_error();
    if (IoStatus checked = check_header(header); !checked.ok()) return checked.take_error();
    payload_.resize(header.payload_len);
    IoStatus payload_read = read_exact(payload_.data(), payload_.size(), header.fd_count, fds);
    if (!payload_read.ok()) {
      for (int fd : fds) platform::close_fd(fd);
      return payload_read.take_error();
    }
    return decode_run_command(payload_.data(), payload_.size(), std::move(fds));
  }

  int fd_;
  performance::ProcessTable& process_table_;
  IoStatus written_ = io_ok();    // after a failure, that failure
  std::vector<uint8_t> payload_;  // the receive buffer
};

// Appends the frame of each queued command, starting with `first`, until the
// batch is full or the queue is empty.
IoStatus fill_batch(memory::TrackingCommandEnum first, memory::CommandReceiver& receiver, std::vector<uint8_t>& batch) {
  IoStatus appended = append_frame(MessageFromChild{UpdateFromChild{std::move(first)}}, batch);
  for (size_t count = 1; appended.ok() && count < BATCH_COMMANDS && batch.size() < BATCH_BYTES; ++count) {
    std::optional<memory::TrackingCommandEnum> next = receiver.try_recv();
    if (!next) break;
    appended = append_frame(MessageFromChild{UpdateFromChild{std::move(*next)}}, batch);
  }
  return appended;
}

// Connects, then forwards and answers until the queue is closed and drained
// (ok), the parent is gone (ok) or another failure (its error).
Status connect_and_forward(ChildSide& side, memory::CommandReceiver& receiver) {
  KV_FAILPOINT("child_ipc");
  Result<int, platform::ConnectError> fd = side.started.ok()
                                               ? platform::finish_unix_connect(side.started.value())
                                               : Result<int, platform::ConnectError>(side.started.take_error());
  // A child that starts once its parent has ended (a helper started late, a
  // daemon) finds no listener: it says so once and runs unprofiled.
  if (!fd.ok()) return fd.take_error().error;
  ChildLink link(fd.value(), side.process_table);
  int commands = link.fd();  // -1 once the parent's commands have ended
  std::vector<uint8_t> batch;
  for (;;) {
    switch (receiver.wait_with(commands, FORWARD_GATHER)) {
      case memory::CommandReceiver::Woken::Disconnected:
        // Nothing more goes either way: ending the stream now lets the
        // parent read the last batch and the end in one wake-up instead of
        // waiting for the process's exit to close it.
        platform::shutdown_socket(link.fd());
        return ok_status();
      case memory::CommandReceiver::Woken::Other:
        if (!link.serve_one_command()) commands = -1;
        continue;
      case memory::CommandReceiver::Woken::Command: break;
    }
    std::optional<memory::TrackingCommandEnum> command = receiver.try_recv();
    if (!command) continue;
    batch.clear();
    IoStatus forwarded = fill_batch(std::move(*command), receiver, batch);
    if (forwarded.ok()) forwarded = link.write_frames(batch);
    if (forwarded.ok()) {
      // With a steady backlog the queue is never empty when the thread looks
      // for work: the parent's request is looked for between two batches, so
      // that its answer waits for one batch at most.
      if (commands >= 0 && link.command_waiting() && !link.serve_one_command()) commands = -1;
      continue;
    }
    if (is_connection_closed(forwarded.error())) return ok_status();
    return Error(forwarded.error().message).context("Error sending from IPC child to parent");
  }
}

void ipc_thread(ChildSide& side, const std::shared_ptr<memory::CommandReceiver>& receiver,
                const std::shared_ptr<std::atomic<bool>>& ipc_flushed) {
  KV_FAILPOINT("child_ipc_startup");
  Status forwarded = connect_and_forward(side, *receiver);
  ipc_flushed->store(true, std::memory_order_release);
  if (!forwarded.ok()) {
    log::write_standard_error("=Korvane= Error in subprocess IPC: " + forwarded.error().to_string() + "\n");
  }
  // Forwarding has ended: commands still queued, and those recorded until
  // the queue closes at exit, are taken and dropped rather than kept.
  while (receiver->recv()) {}
}

using python::PyRef;

// The names the exit-flush registration looks up, interned once by the
// process that forks (see `load_flush_module_for_children`): a forked child
// pays for each page it touches first, so it finds them ready instead of
// creating and interning each text again.
struct FlushNames {
  PyObject* main = nullptr;
  PyObject* atexit = nullptr;
  PyObject* api = nullptr;
  PyObject* load_module = nullptr;
  PyObject* child_ipc_module = nullptr;
  PyObject* child_ipc = nullptr;
  PyObject* register_ = nullptr;
  PyObject* clear_child_ipc_queue = nullptr;
};

FlushNames FLUSH_NAMES;

// Interned names live as long as the process; null when out of memory.
const FlushNames* flush_names() {
  if (FLUSH_NAMES.clear_child_ipc_queue != nullptr) return &FLUSH_NAMES;
  FlushNames names;
  std::pair<PyObject**, const char*> texts[] = {
      {&names.main, "__main__"},
      {&names.atexit, "atexit"},
      {&names.api, "korvane.api"},
      {&names.load_module, "_load_module"},
      {&names.child_ipc_module, "_korvane_child_ipc"},
      {&names.child_ipc, "child_ipc"},
      {&names.register_, "register"},
      {&names.clear_child_ipc_queue, "clear_child_ipc_queue"},
  };
  for (auto& [slot, text] : texts) {
    *slot = PyUnicode_InternFromString(text);
    if (*slot == nullptr) return nullptr;
  }
  FLUSH_NAMES = names;
  return &FLUSH_NAMES;
}

// `sys.modules[name]`, or null (with an exception only when the lookup
// failed).
PyRef module_in_sys(PyObject* name) {
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  return PyRef::borrow(PyDict_GetItemWithError(modules, name));
}

// The module `name` as `import` gives it: a forked child finds it in
// `sys.modules`.
PyRef imported(PyObject* name) {
  PyRef module = module_in_sys(name);
  if (module || PyErr_Occurred()) return module;
  return PyRef::steal(PyImport_Import(name));
}

// `_load_module("_korvane_child_ipc")`: the module from `sys.modules` when
// it was loaded before, as `_load_module` would return it.
PyRef flush_module(const FlushNames& names, const PyRef& load_module) {
  if (!load_module) return PyRef();
  PyRef module = module_in_sys(names.child_ipc_module);
  if (module || PyErr_Occurred()) return module;
  return PyRef::steal(PyObject_CallOneArg(load_module.get(), names.child_ipc_module));
}

PyRef load_module_function(const FlushNames& names) {
  PyRef api = imported(names.api);
  return api ? PyRef::steal(PyObject_GetAttr(api.get(), names.load_module)) : PyRef();
}

// Sets `name` in the `__main__` namespace, as the flush's registration leaves
// it there.
bool set_in_main(PyObject* main_dict, PyObject* name, const PyRef& value) {
  return value && PyDict_SetItem(main_dict, name, value.get()) == 0;
}

// What `import atexit; from korvane.api import _load_module; child_ipc =
// _load_module("_korvane_child_ipc"); atexit.register(child_ipc.clear_child_ipc_queue)`
// does in `__main__`, without compiling that text in every child.
Status register_flush_in_main() {
  const FlushNames* names = flush_names();
  if (names == nullptr) return Error(python::take_exception_text());
  PyRef main_module = imported(names->main);
  if (!main_module) return Error(python::take_exception_text());
  PyObject* main_dict = PyModule_GetDict(main_module.get());  // borrowed
  PyRef atexit = imported(names->atexit);
  if (!set_in_main(main_dict, names->atexit, atexit)) return Error(python::take_exception_text());
  PyRef load_module = load_module_function(*names);
  if (!set_in_main(main_dict, names->load_module, load_module)) return Error(python::take_exception_text());
  PyRef child_ipc = flush_module(*names, load_module);
  if (!set_in_main(main_dict, names->child_ipc, child_ipc)) return Error(python::take_exception_text());
  PyRef flush = PyRef::steal(PyObject_GetAttr(child_ipc.get(), names->clear_child_ipc_queue));
  PyRef register_ = flush ? PyRef::steal(PyObject_GetAttr(atexit.get(), names->register_)) : PyRef();
  PyRef registered = register_ ? PyRef::steal(PyObject_CallOneArg(register_.get(), flush.get())) : PyRef();
  if (!registered) return Error(python::take_exception_text());
  return ok_status();
}

// Runs later on the interpreter's main thread: in a forked child the start-up
// runs inside fork(), before the interpreter has finished its own after-fork
// work, so Python code must wait until then.
int register_atexit_flush(void*) {
  panic_barrier([] {
    Status status = register_flush_in_main();
    if (!status.ok()) panic(status.error().to_string());
  });
  return 0;
}

}  // namespace

void run_ipc_child(std::string ipc_directory, std::shared_ptr<memory::CommandReceiver> receiver,
                   std::shared_ptr<std::atomic<bool>> ipc_flushed) {
  auto side = std::make_shared<ChildSide>(ipc_directory + "/memory.sock");
  receiver->prepare_wait_with();
  auto body = [side, receiver, ipc_flushed] { ipc_thread(*side, receiver, ipc_flushed); };
  auto started = platform::spawn_thread(body, "", true, platform::ThreadStack::Small);
  if (!started.ok()) panic("Failed to start the IPC thread: " + started.error().to_string());
}

void register_shutdown_hook() { (void)Py_AddPendingCall(register_atexit_flush, nullptr); }

void load_flush_module_for_children() {
  const FlushNames* names = flush_names();
  if (names == nullptr || !flush_module(*names, load_module_function(*names))) PyErr_Clear();
}

}  // namespace korvane::ipc::child
