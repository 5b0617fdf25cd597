#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/KernelObjectFile.h"
#include "platform/LocalPipe.h"
#include "platform/MainThread.h"
#include "platform/MessageWindow.h"
#include "platform/Paths.h"
#include "platform/TextConv.h"

namespace platform {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// ---- wire format: one request per connection ----
//
// Request: RequestHeader, then `size` bytes of copy data. A sent message is
// answered with one marker byte and the 64-bit answer; a posted one is not
// answered. Both ends are processes of this user on this machine, so the
// header travels in host byte order.

constexpr uint32_t kMagic = 0x564C574D;  // "VLWM"
enum RequestKind : uint32_t { kSend = 1, kPost = 2 };
constexpr uint64_t kMaxData = 64u << 20;
// Every connection is read on a thread of its own, so a stalled sender
// holds only its own request: its header must come within a short limit,
// its data within a longer one.
constexpr auto kHeaderReadTimeout = 1s;
constexpr auto kRequestReadTimeout = 5s;

struct RequestHeader {
  uint32_t magic;
  uint32_t kind;
  uint32_t message;
  int32_t senderPid;
  uint64_t wParam;
  int64_t lParam;
  uint64_t dwData;
  uint64_t size;
};
static_assert(sizeof(RequestHeader) == 48);

std::string PipeName(WindowHandle handle) { return "VLWindow\\" + std::to_string(handle); }
fs::path ObjectPath(WindowHandle handle) { return detail::KernelObjectPath("window", std::to_string(handle)); }
constexpr std::string_view kObjectPrefix = "window.";

// ---- sent messages waiting for their owner thread ----
//
// Every thread that owns poster-served windows has one queue. Its poster is
// asked to drain it, and the thread drains it itself while it waits in a
// send, so that a sent message reaches its handler even while the owner is
// blocked in a send of its own.
class SentQueue {
 public:
  void Push(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  void Drain() {
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lock(mutex_);
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
};

std::mutex g_queuesMutex;
std::map<std::thread::id, std::weak_ptr<SentQueue>>& Queues() {
  static auto* queues = new std::map<std::thread::id, std::weak_ptr<SentQueue>>();
  return *queues;
}

std::shared_ptr<SentQueue> QueueOf(std::thread::id thread, bool create) {
  std::lock_guard lock(g_queuesMutex);
  auto& queues = Queues();
  if (auto it = queues.find(thread); it != queues.end()) {
    if (auto q = it->second.lock()) return q;
    queues.erase(it);
  }
  if (!create) return nullptr;
  auto q = std::make_shared<SentQueue>();
  queues[thread] = q;
  return q;
}

// What the serving side shares with the jobs it hands to the owner thread:
// a job that runs after the window was destroyed does nothing.
struct Shared {
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;
  MessageHandler handler;
  std::thread::id owner;
};

// Windows of this process, for sends that must call the handler directly.
std::mutex g_localMutex;
std::map<WindowHandle, std::weak_ptr<Shared>>& LocalWindows() {
  static auto* windows = new std::map<WindowHandle, std::weak_ptr<Shared>>();
  return *windows;
}

std::shared_ptr<Shared> LocalWindow(WindowHandle handle) {
  std::lock_guard lock(g_localMutex);
  auto& windows = LocalWindows();
  auto it = windows.find(handle);
  return it == windows.end() ? nullptr : it->second.lock();
}

// The next handle: a counter shared by the processes of this user.
WindowHandle AllocateHandle() {
  WindowHandle handle = 0;
  std::string error;
  const bool ok = UpdateFileAtomically(RuntimeDir() / "window-counter",
                                       [&](const std::string& current) {
                                         const unsigned long last = std::strtoul(current.c_str(), nullptr, 10);
                                         handle = static_cast<WindowHandle>(last >= 0x7FFFFFFF ? 1 : last + 1);
                                         return std::to_string(handle);
                                       },
                                       error);
  if (!ok) throw std::system_error(EIO, std::generic_category(), error);
  return handle;
}

// The object file holds "<pid> <class length> <title length>\n<class><title>".
std::string DescribeWindow(std::string_view className, std::string_view title) {
  return std::to_string(CurrentProcessId()) + " " + std::to_string(className.size()) + " " +
         std::to_string(title.size()) + "\n" + std::string(className) + std::string(title);
}

bool ReadDescription(int fd, WindowInfo& info) {
  std::string text;
  char buffer[4096];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  const size_t eol = text.find('\n');
  if (eol == std::string::npos) return false;
  long pid = 0;
  unsigned long classSize = 0, titleSize = 0;
  if (std::sscanf(text.substr(0, eol).c_str(), "%ld %lu %lu", &pid, &classSize, &titleSize) != 3) return false;
  if (text.size() - eol - 1 != classSize + titleSize) return false;
  info.pid = static_cast<ProcessId>(pid);
  info.className = text.substr(eol + 1, classSize);
  info.title = text.substr(eol + 1 + classSize, titleSize);
  return true;
}

// Looks a window up through its object; nothing when it is gone.
std::optional<WindowInfo> Describe(WindowHandle handle) {
  std::unique_ptr<detail::KernelObjectFile> file;
  try {
    file = detail::KernelObjectFile::OpenExisting(ObjectPath(handle), nullptr);
  } catch (const std::system_error&) {
    return std::nullopt;  // no usable runtime folder, or not our file
  }
  if (!file) return std::nullopt;
  WindowInfo info;
  info.handle = handle;
  if (!ReadDescription(file->fd(), info)) return std::nullopt;
  return info;
}

bool ReadHeader(LocalPipe& pipe, RequestHeader& header) {
  // The wait for the first byte ends early when the window goes away.
  const auto deadline = Clock::now() + kHeaderReadTimeout;
  if (pipe.WaitReadable(kHeaderReadTimeout) != PipeWait::Readable) return false;
  const auto left = std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  if (pipe.ReadExact(&header, sizeof header, left) != PipeStatus::Ok) return false;
  return header.magic == kMagic && (header.kind == kSend || header.kind == kPost) && header.size <= kMaxData;
}

// The buffer grows with the bytes that arrive, never ahead of them by more
// than what came so far (at least one first step): a sender that announces
// much and sends little holds little.
bool ReadData(LocalPipe& pipe, const RequestHeader& header, std::string& data) {
  constexpr size_t kFirstStep = 64u << 10;
  const auto deadline = Clock::now() + kRequestReadTimeout;
  const size_t total = static_cast<size_t>(header.size);
  data.clear();
  while (data.size() < total) {
    const size_t have = data.size();
    const size_t step = std::min(total - have, std::max(kFirstStep, have));
    data.resize(have + step);
    const auto left = std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (pipe.ReadExact(data.data() + have, step, left) != PipeStatus::Ok) return false;
  }
  return true;
}

WindowMessage ToMessage(const RequestHeader& header, std::string data) {
  WindowMessage m;
  m.message = header.message;
  m.wParam = header.wParam;
  m.lParam = header.lParam;
  m.dwData = header.dwData;
  m.data = std::move(data);
  m.senderPid = header.senderPid;
  m.posted = header.kind == kPost;
  m.came = std::chrono::steady_clock::now();
  return m;
}

int64_t RunHandler(Shared& shared, const WindowMessage& message) {
  MessageHandler handler;
  {
    std::lock_guard lock(shared.mutex);
    if (shared.closed) return 0;
    handler = shared.handler;
  }
  return handler ? handler(message) : 0;
}

std::chrono::milliseconds Left(Clock::time_point deadline) {
  return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// ---- several copies of this layer in one process ----
// A host program and a library that links this layer statically (with its
// symbols hidden) each keep their own window table. Each copy publishes its
// direct-call function in the environment under this process's id, so that
// a send from one copy to a window another copy serves on the calling
// thread is a plain call there too, as a same-thread send is. Entries of
// other process ids (inherited by a child) are ignored.
using DirectCallFn = int (*)(WindowHandle window, const RequestHeader* header, const char* data, uint64_t size,
                             int64_t* result);
constexpr const char* kDirectCallVar = "VL_MSGWIN_DIRECT";

// The variable is in the environment from the load of the first copy of
// this unit, before the engine's threads read the environment: a later
// publication only replaces its value (an empty one when no copy is left),
// and never grows (moves) the environment under a thread that reads it.
__attribute__((constructor)) void ReserveDirectCallVar() { ::setenv(kDirectCallVar, "", 0); }

int DirectCall(WindowHandle window, const RequestHeader* header, const char* data, uint64_t size, int64_t* result) {
  auto local = LocalWindow(window);
  if (!local || local->owner != std::this_thread::get_id()) return 0;
  *result = RunHandler(*local, ToMessage(*header, std::string(data, size)));
  return 1;
}

// The direct-call functions of this process's copies ("pid:address,...").
std::vector<DirectCallFn> PublishedCalls(std::string* keep = nullptr) {
  std::vector<DirectCallFn> calls;
  const char* value = std::getenv(kDirectCallVar);
  if (value == nullptr) return calls;
  const std::string own = std::to_string(::getpid()) + ":";
  std::string list = value;
  size_t from = 0;
  while (from <= list.size()) {
    const size_t end = std::min(list.find(',', from), list.size());
    const std::string entry = list.substr(from, end - from);
    if (entry.rfind(own, 0) == 0) {
      calls.push_back(reinterpret_cast<DirectCallFn>(std::stoull(entry.substr(own.size()), nullptr, 16)));
      if (keep != nullptr) *keep += (keep->empty() ? "" : ",") + entry;
    }
    from = end + 1;
  }
  return calls;
}

std::string OwnEntry() {
  char address[32];
  std::snprintf(address, sizeof address, "%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&DirectCall)));
  return std::to_string(::getpid()) + ":" + address;
}

// Takes this copy's entry out again when its module is unloaded (or the
// process ends), so no send calls into unmapped code.
struct Unpublish {
  ~Unpublish() {
    std::string keep;
    PublishedCalls(&keep);
    const std::string own = OwnEntry();
    std::string rest;
    size_t from = 0;
    while (from <= keep.size()) {
      const size_t end = std::min(keep.find(',', from), keep.size());
      const std::string entry = keep.substr(from, end - from);
      if (!entry.empty() && entry != own) rest += (rest.empty() ? "" : ",") + entry;
      from = end + 1;
    }
    ::setenv(kDirectCallVar, rest.c_str(), 1);
  }
};

void PublishDirectCall() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::string keep;
    PublishedCalls(&keep);
    keep += (keep.empty() ? "" : ",") + OwnEntry();
    ::setenv(kDirectCallVar, keep.c_str(), 1);
    static Unpublish unpublish;
  });
}

bool OtherCopyCall(WindowHandle window, const RequestHeader& header, std::string_view data, int64_t& result) {
  for (DirectCallFn call : PublishedCalls()) {
    if (call != &DirectCall && call(window, &header, data.data(), data.size(), &result) != 0) return true;
  }
  return false;
}

// The longest wait of a send: a longer time-out (up to the largest number
// of milliseconds) is taken as this one, which a deadline on the steady
// clock holds without overflowing.
constexpr std::chrono::milliseconds kLongestSendWait = std::chrono::hours(24 * 365 * 100);

SendResult Deliver(WindowHandle window, const RequestHeader& header, std::string_view data,
                   std::chrono::milliseconds timeout, const std::function<bool()>& aborted = {}) {
  timeout = std::min(timeout, kLongestSendWait);
  if (header.kind == kSend) {
    // A send to a window of the calling thread is a plain call.
    if (auto local = LocalWindow(window); local && local->owner == std::this_thread::get_id()) {
      return {SendStatus::Ok, RunHandler(*local, ToMessage(header, std::string(data)))};
    }
    if (int64_t result = 0; OtherCopyCall(window, header, data, result)) return {SendStatus::Ok, result};
  }
  if (!IsWindow(window)) return {SendStatus::NoWindow, 0};
  const auto deadline = Clock::now() + std::max(timeout, 0ms);
  std::unique_ptr<LocalPipe> pipe;
  try {
    pipe = LocalPipe::Connect(PipeName(window), timeout);
  } catch (const std::system_error&) {
    return {SendStatus::Failed, 0};
  }
  if (!pipe) return {IsWindow(window) ? SendStatus::TimedOut : SendStatus::NoWindow, 0};
  PipeStatus s = pipe->WriteExact(&header, sizeof header, Left(deadline));
  if (s == PipeStatus::Ok) s = pipe->WriteExact(data.data(), data.size(), Left(deadline));
  if (s == PipeStatus::TimedOut) return {SendStatus::TimedOut, 0};
  if (s != PipeStatus::Ok) return {SendStatus::NoWindow, 0};
  if (header.kind == kPost) return {SendStatus::Ok, 0};

  // Wait for the marker byte in short steps, handling the messages sent
  // meanwhile to this thread's own windows.
  const auto queue = QueueOf(std::this_thread::get_id(), false);
  char marker = 0;
  for (;;) {
    if (queue) queue->Drain();
    if (aborted && aborted()) return {SendStatus::Aborted, 0};
    const auto step =
        queue || aborted ? std::min(Left(deadline), std::chrono::milliseconds(5)) : Left(deadline);
    s = pipe->ReadExact(&marker, 1, step);
    if (s != PipeStatus::TimedOut) break;
    if (Clock::now() >= deadline) return {SendStatus::TimedOut, 0};
  }
  if (s != PipeStatus::Ok) return {SendStatus::NoWindow, 0};  // the window went away first
  int64_t answer = 0;
  s = pipe->ReadExact(&answer, sizeof answer, std::max(Left(deadline), 1000ms));
  if (s != PipeStatus::Ok) return {SendStatus::Failed, 0};
  return {SendStatus::Ok, answer};
}

RequestHeader MakeHeader(RequestKind kind, uint32_t message, uint64_t wParam, int64_t lParam) {
  RequestHeader h{};
  h.magic = kMagic;
  h.kind = kind;
  h.message = message;
  h.senderPid = CurrentProcessId();
  h.wParam = wParam;
  h.lParam = lParam;
  return h;
}

}  // namespace

// ---- the window ----

// The thread that owns a window without a poster: it runs the window's
// handler, one message at a time, in the order they came.
class HandlerThread {
 public:
  HandlerThread() : thread_([this] { Run(); }) {}
  ~HandlerThread() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  HandlerThread(const HandlerThread&) = delete;
  HandlerThread& operator=(const HandlerThread&) = delete;

  void Post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_all();
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  void Run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
        if (stop_) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      try {
        task();
      } catch (const std::exception& e) {
        // A handler on the window's own thread has nobody to throw to.
        std::fprintf(stderr, "message window: handler failed: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "message window: handler failed\n");
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

// One accepted connection, read and answered on a thread of its own.
struct Connection {
  std::shared_ptr<LocalPipe> pipe;
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
};

struct MessageWindow::Impl {
  WindowHandle handle = 0;
  std::string className;
  std::string title;
  MessagePoster poster;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::shared_ptr<SentQueue> sentQueue;  // the owner thread's
  std::unique_ptr<detail::KernelObjectFile> object;
  std::unique_ptr<LocalPipeServer> server;
  std::unique_ptr<HandlerThread> handlerThread;  // windows without a poster
  std::thread thread;                           // accepts connections
  std::mutex connectionsMutex;
  std::list<Connection> connections;
  // Requests reach the owner in the order their connections came, as far
  // as one sender is concerned: a connection whose header is not read yet
  // (-1) or that comes from the same sender holds the later ones of that
  // sender until it is handed over (or fails; its header has a short limit).
  std::mutex orderMutex;
  std::condition_variable orderChanged;
  uint64_t nextSequence = 0;
  std::map<uint64_t, int64_t> unsent;  // sequence -> sender process id, -1 unknown

  void Serve();
  void ServeConnection(const std::shared_ptr<LocalPipe>& pipe, uint64_t sequence);
  void SetSender(uint64_t sequence, int64_t pid);
  // Waits until no earlier connection may come from the same sender.
  void AwaitTurn(uint64_t sequence, int64_t pid);
  void HandedOver(uint64_t sequence);
  // Joins the connection threads that ended (all of them when `all`).
  void ReapConnections(bool all);
  // Hands a request to the owner; for a send, waits for the answer.
  std::optional<int64_t> Dispatch(WindowMessage message, const std::shared_ptr<LocalPipe>& sender,
                                  const std::function<void()>& handedOver);
};

void MessageWindow::Impl::Serve() {
  for (;;) {
    std::unique_ptr<LocalPipe> accepted = server->Accept();
    if (!accepted) return;  // aborted: the window is going away
    ReapConnections(false);
    uint64_t sequence = 0;
    {
      std::lock_guard lock(orderMutex);
      sequence = nextSequence++;
      unsent[sequence] = -1;
    }
    Connection connection;
    connection.pipe = std::move(accepted);
    std::lock_guard lock(connectionsMutex);
    connections.push_back(std::move(connection));
    Connection& added = connections.back();
    added.thread = std::thread([this, pipe = added.pipe, done = added.done, sequence] {
      ServeConnection(pipe, sequence);
      HandedOver(sequence);
      *done = true;
    });
  }
}

void MessageWindow::Impl::SetSender(uint64_t sequence, int64_t pid) {
  {
    std::lock_guard lock(orderMutex);
    if (auto it = unsent.find(sequence); it != unsent.end()) it->second = pid;
  }
  orderChanged.notify_all();
}

void MessageWindow::Impl::AwaitTurn(uint64_t sequence, int64_t pid) {
  std::unique_lock lock(orderMutex);
  orderChanged.wait(lock, [&] {
    {
      std::lock_guard closedLock(shared->mutex);
      if (shared->closed) return true;
    }
    for (const auto& [earlier, sender] : unsent) {
      if (earlier >= sequence) break;
      if (sender == -1 || sender == pid) return false;
    }
    return true;
  });
}

void MessageWindow::Impl::HandedOver(uint64_t sequence) {
  {
    std::lock_guard lock(orderMutex);
    unsent.erase(sequence);
  }
  orderChanged.notify_all();
}

void MessageWindow::Impl::ServeConnection(const std::shared_ptr<LocalPipe>& pipe, uint64_t sequence) {
  RequestHeader header{};
  std::string data;
  if (!ReadHeader(*pipe, header)) return;
  SetSender(sequence, header.senderPid);
  if (!ReadData(*pipe, header, data)) return;
  AwaitTurn(sequence, header.senderPid);
  std::optional<int64_t> answer;
  try {
    answer = Dispatch(ToMessage(header, std::move(data)), pipe, [&] { HandedOver(sequence); });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "message window %u: handler failed: %s\n", handle, e.what());
    answer = 0;
  }
  if (header.kind == kPost || !answer) return;  // nobody waits, or closed while waiting
  char reply[1 + sizeof(int64_t)] = {1};
  std::memcpy(reply + 1, &*answer, sizeof(int64_t));
  // A sender that gave up has closed its end; that is no error here.
  pipe->WriteExact(reply, sizeof reply, 1000ms);
}

void MessageWindow::Impl::ReapConnections(bool all) {
  std::list<Connection> ended;
  {
    std::lock_guard lock(connectionsMutex);
    for (auto it = connections.begin(); it != connections.end();) {
      if (all || it->done->load()) {
        if (all) it->pipe->Abort();
        ended.splice(ended.end(), connections, it++);
      } else {
        ++it;
      }
    }
  }
  for (Connection& connection : ended)
    if (connection.thread.joinable()) connection.thread.join();
}

std::optional<int64_t> MessageWindow::Impl::Dispatch(WindowMessage message, const std::shared_ptr<LocalPipe>& sender,
                                                     const std::function<void()>& handedOver) {
  auto state = shared;
  if (message.posted) {
    poster([state, message = std::move(message)] { RunHandler(*state, message); });
    handedOver();
    return 0;
  }
  struct Job {
    bool done = false;
    int64_t answer = 0;
  };
  auto job = std::make_shared<Job>();
  sentQueue->Push([state, job, sender = std::weak_ptr<LocalPipe>(sender), message = std::move(message)] {
    // The sender gets 0 when the handler throws; the exception goes on to
    // the owner's loop. A sender that gave up (and closed its end: the only
    // thing left to read) is not served any more.
    int64_t answer = 0;
    std::exception_ptr error;
    const auto pipe = sender.lock();
    const bool gaveUp = pipe && pipe->WaitReadable(0ms) == PipeWait::Readable;
    try {
      if (!gaveUp) answer = RunHandler(*state, message);
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard lock(state->mutex);
      job->answer = answer;
      job->done = true;
      state->changed.notify_all();
    }
    if (error) std::rethrow_exception(error);
  });
  poster([queue = sentQueue] { queue->Drain(); });
  handedOver();
  std::unique_lock lock(shared->mutex);
  shared->changed.wait(lock, [&] { return job->done || shared->closed; });
  if (!job->done) return std::nullopt;
  return job->answer;
}

std::unique_ptr<MessageWindow> MessageWindow::Create(std::string_view className, std::string_view title,
                                                     MessageHandler handler, MessagePoster poster) {
  auto impl = std::make_unique<Impl>();
  impl->className = className;
  impl->title = title;
  impl->poster = std::move(poster);
  impl->shared->handler = std::move(handler);
  impl->handle = AllocateHandle();
  // The server is up before the window can be found.
  impl->server = LocalPipeServer::Listen(PipeName(impl->handle));
  if (impl->poster) {
    impl->shared->owner = std::this_thread::get_id();
  } else {
    impl->handlerThread = std::make_unique<HandlerThread>();
    impl->poster = [thread = impl->handlerThread.get()](std::function<void()> task) { thread->Post(std::move(task)); };
    impl->shared->owner = impl->handlerThread->id();
  }
  impl->sentQueue = QueueOf(impl->shared->owner, true);
  const std::string description = DescribeWindow(className, title);
  impl->object = detail::KernelObjectFile::CreateOrOpen(
      ObjectPath(impl->handle),
      [&](detail::KernelObjectFile& file, bool) {
        if (::ftruncate(file.fd(), 0) != 0 ||
            ::pwrite(file.fd(), description.data(), description.size(), 0) != static_cast<ssize_t>(description.size())) {
          throw std::system_error(errno, std::generic_category(), "cannot describe window");
        }
      },
      nullptr);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->Serve(); });
  PublishDirectCall();
  {
    std::lock_guard lock(g_localMutex);
    LocalWindows()[impl->handle] = impl->shared;
  }
  return std::unique_ptr<MessageWindow>(new MessageWindow(std::move(impl)));
}

MessageWindow::MessageWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MessageWindow::~MessageWindow() {
  {
    std::lock_guard lock(g_localMutex);
    LocalWindows().erase(impl_->handle);
  }
  // Gone from look-ups first, then no longer served.
  ::unlink(ObjectPath(impl_->handle).c_str());
  impl_->object.reset();
  {
    std::lock_guard lock(impl_->shared->mutex);
    impl_->shared->closed = true;
    impl_->shared->changed.notify_all();
  }
  {
    std::lock_guard lock(impl_->orderMutex);
  }
  impl_->orderChanged.notify_all();
  impl_->server->Abort();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->ReapConnections(true);
  impl_->handlerThread.reset();
}

WindowHandle MessageWindow::handle() const { return impl_->handle; }
const std::string& MessageWindow::className() const { return impl_->className; }
const std::string& MessageWindow::title() const { return impl_->title; }

MessagePoster MainThreadPoster() {
  return [](std::function<void()> task) { QueueOnMainThread(std::move(task)); };
}

// ---- look-ups ----

std::vector<WindowInfo> EnumWindows() {
  std::vector<WindowInfo> windows;
  fs::path dir;
  try {
    dir = RuntimeDir();
  } catch (const std::system_error&) {
    return windows;  // no usable runtime folder: no windows to see
  }
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return windows;
  while (dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name.substr(0, kObjectPrefix.size()) != kObjectPrefix) continue;
    const std::string digits(name.substr(kObjectPrefix.size()));
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto handle = static_cast<WindowHandle>(std::strtoul(digits.c_str(), nullptr, 10));
    if (auto info = Describe(handle)) {
      windows.push_back(std::move(*info));
    } else {
      // Left by a process that died. A file younger than a minute may be a
      // window being made right now, whose object is not set up yet.
      struct stat st {};
      const fs::path path = dir / name;
      if (::stat(path.c_str(), &st) == 0 && st.st_mtime + 60 < ::time(nullptr)) ::unlink(path.c_str());
    }
  }
  ::closedir(d);
  std::sort(windows.begin(), windows.end(), [](const WindowInfo& a, const WindowInfo& b) { return a.handle < b.handle; });
  return windows;
}

WindowHandle FindWindow(std::string_view className, std::optional<std::string_view> title) {
  for (const WindowInfo& w : EnumWindows()) {
    if ((className.empty() || SameText(w.className, className)) && (!title || SameText(w.title, *title))) return w.handle;
  }
  return 0;
}

WindowHandle FindProcessWindow(std::string_view className, ProcessId pid) {
  for (const WindowInfo& w : EnumWindows()) {
    if (w.pid == pid && SameText(w.className, className)) return w.handle;
  }
  return 0;
}

bool IsWindow(WindowHandle window) { return window != 0 && Describe(window).has_value(); }

ProcessId GetWindowProcessId(WindowHandle window) {
  if (window == 0) return 0;
  auto info = Describe(window);
  return info ? info->pid : 0;
}

// ---- messages ----

SendResult SendMessageTimeout(WindowHandle window, uint32_t message, uint64_t wParam, int64_t lParam,
                              std::chrono::milliseconds timeout) {
  return Deliver(window, MakeHeader(kSend, message, wParam, lParam), {}, timeout);
}

SendResult SendCopyData(WindowHandle window, uint64_t dwData, std::string_view data,
                        std::chrono::milliseconds timeout, uint64_t wParam) {
  if (data.size() > kMaxData) return {SendStatus::Failed, 0};
  RequestHeader header = MakeHeader(kSend, WM_COPYDATA, wParam, 0);
  header.dwData = dwData;
  header.size = data.size();
  return Deliver(window, header, data, timeout);
}

SendResult SendCopyDataAbortable(WindowHandle window, uint64_t dwData, std::string_view data,
                                 std::chrono::milliseconds timeout, const std::function<bool()>& aborted,
                                 uint64_t wParam) {
  if (data.size() > kMaxData) return {SendStatus::Failed, 0};
  if (aborted && aborted()) return {SendStatus::Aborted, 0};
  RequestHeader header = MakeHeader(kSend, WM_COPYDATA, wParam, 0);
  header.dwData = dwData;
  header.size = data.size();
  return Deliver(window, header, data, timeout, aborted);
}

bool PostMessage(WindowHandle window, uint32_t message, uint64_t wParam, int64_t lParam) {
  return Deliver(window, MakeHeader(kPost, message, wParam, lParam), {}, 1000ms).ok();
}

bool BringWindowUp(WindowHandle window) { return PostMessage(window, WM_BRINGUP, 0, 0); }

size_t BroadcastMessage(uint32_t message, uint64_t wParam, int64_t lParam, bool skipOwnProcess) {
  size_t count = 0;
  const ProcessId self = CurrentProcessId();
  for (const WindowInfo& w : EnumWindows()) {
    if (skipOwnProcess && w.pid == self) continue;
    if (PostMessage(w.handle, message, wParam, lParam)) ++count;
  }
  return count;
}

uint32_t RegisterWindowMessage(std::string_view name) {
  if (name.empty()) return 0;
  // Lines "<number> <name>"; the first registration of a name decides.
  auto lookUp = [&](const std::string& table, uint32_t& next) -> uint32_t {
    next = 0xC000;
    size_t pos = 0;
    while (pos < table.size()) {
      size_t end = table.find('\n', pos);
      if (end == std::string::npos) end = table.size();
      const std::string line = table.substr(pos, end - pos);
      pos = end + 1;
      const size_t space = line.find(' ');
      if (space == std::string::npos) continue;
      const auto number = static_cast<uint32_t>(std::strtoul(line.c_str(), nullptr, 10));
      next = std::max(next, number + 1);
      if (SameText(std::string_view(line).substr(space + 1), name)) return number;
    }
    return 0;
  };
  if (name.find('\n') != std::string_view::npos) return 0;
  uint32_t result = 0;
  std::string error;
  const bool saved = UpdateFileAtomically(RuntimeDir() / "window-messages",
                       [&](const std::string& table) {
                         uint32_t next = 0;
                         result = lookUp(table, next);
                         if (result != 0 || next > 0xFFFF) return table;
                         result = next;
                         return table + std::to_string(next) + " " + std::string(name) + "\n";
                       },
                       error);
  return saved ? result : 0;
}

}  // namespace platform
