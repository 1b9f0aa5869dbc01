// The event loop: the hand-over from the accepting thread, rounds of events, timers and memory
// given back. Every connection it has adopted is on exactly one of its lists (Place, in
// http/serving/overload.cpp, says which); connections are freed only after the batch of events that
// closed them, so a later event in the same batch never touches freed memory.
#include "http/serving/loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "log/log.h"

namespace http {
namespace {

// Memory given up since the last peak, past this, goes back to the system once it has stayed
// given up for a moment: after a crowd of hostile clients leaves, the process shrinks again.
constexpr std::size_t kTrimStep = 1u << 20;
constexpr long long kTrimDelayMillis = 100;
// Memory evicted to make room, past this, is given back at the end of the round.
constexpr std::size_t kChurnTrim = 4u << 20;
// Lingering connections closed per round, at most.
constexpr int kExpireBatch = 64;

long long MonotonicMillis() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A new connection the loop could not take over: its socket is closed, the client sees a reset.
// A crowd can make one a connection, so at most one a second is written; built without
// allocating, as memory may be what ran out.
void NotServed(int err) noexcept {
  static stdlog::limited lines;
  char text[160];
  std::snprintf(text, sizeof text, "http: cannot serve a new connection: %s", std::strerror(err));
  lines.Print(text);
}

// Edge-triggered: a connection reads until a short read, and writability is added only when a
// write falls short, so a connection normally costs no epoll_ctl beyond its registration.
constexpr std::uint32_t kInterest = EPOLLIN | EPOLLRDHUP | EPOLLET;

}  // namespace

event_loop::event_loop(const handler& h, std::size_t budget)
    : ctx_(h, budget), now_(MonotonicMillis) {}

event_loop::~event_loop() {
  for (roster* r : {&idle_, &holding_, &lingering_, &doomed_}) {
    while (connection* c = r->Oldest()) {
      r->Remove(c);
      c->Close(ctx_.budget);
      delete c;
    }
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (ctx_.epfd >= 0) ::close(ctx_.epfd);
}

std::error_code event_loop::Open() {
  ctx_.epfd = ::epoll_create1(EPOLL_CLOEXEC);
  if (ctx_.epfd < 0) return {errno, std::system_category()};
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) return {errno, std::system_category()};
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.ptr = &wake_fd_;
  if (::epoll_ctl(ctx_.epfd, EPOLL_CTL_ADD, wake_fd_, &ev) != 0)
    return {errno, std::system_category()};
  // What answers need is had now: a loop answers its first request without allocating, and a
  // refused allocation has the spare to fall back on.
  if (!intake_.Open(ctx_.epfd) || !ctx_.budget.Restock())
    return std::make_error_code(std::errc::not_enough_memory);
  try {
    ctx_.out.reserve(2 * kOutputHighMark);
    ctx_.body.Reserve();
    ctx_.response_heads.Reserve();
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
  ctx_.dates.Tick();
  return {};
}

intake::~intake() {
  for (; size_ > 0; --size_, oldest_ = (oldest_ + 1) % kSlots) ::close(ring_[oldest_]);
}

bool intake::Open(int epfd) {
  epfd_ = epfd;
  ring_.reset(new (std::nothrow) int[kSlots]);
  return ring_ != nullptr;
}

intake::pushed intake::Push(int fd) noexcept {
  std::lock_guard guard(lock_);
  if (size_ == kSlots) return pushed::full;
  epoll_event ev{};
  ev.events = kInterest;
  ev.data.ptr = this;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return pushed::refused;
  ring_[(oldest_ + size_) % kSlots] = fd;
  hint_.store(++size_, std::memory_order_relaxed);
  return pushed::queued;
}

std::size_t intake::Take(int* out, std::size_t n, bool& busy) noexcept {
  // The accepting thread holds the lock across a system call, and may be preempted there: the
  // loop does not wait for it, it comes back next round.
  std::unique_lock guard(lock_, std::try_to_lock);
  busy = !guard.owns_lock();
  if (busy) return 0;
  n = std::min(n, size_);
  for (std::size_t i = 0; i < n; ++i, oldest_ = (oldest_ + 1) % kSlots) out[i] = ring_[oldest_];
  size_ -= n;
  hint_.store(size_, std::memory_order_relaxed);
  return n;
}

// The hand-over needs no wake-up of its own: the socket is registered under the intake's mark, so
// its first readiness wakes the loop, which then takes the intake over and registers each socket
// again under its connection (Admit). A socket that never becomes ready waits for the loop's next
// round, as does any round woken for something else; a full ring and reaping wake it too.
bool event_loop::Add(int fd) noexcept {
  switch (intake_.Push(fd)) {
    case intake::pushed::queued:
      return true;
    case intake::pushed::full:
      Wake();  // behind: take over what is queued
      return false;
    case intake::pushed::refused:
      break;
  }
  int err = errno;
  ::close(fd);
  NotServed(err);
  return true;
}

void event_loop::Wake() noexcept {
  std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void event_loop::AskToReap(std::uint32_t n) noexcept {
  if (n > 0) owed_reaps_.fetch_add(n, std::memory_order_acq_rel);
  // Woken on every ask while work is left, so one lost wake-up costs only until the next ask.
  if (owed_reaps_.load(std::memory_order_acquire) != 0) Wake();
}

void event_loop::Run() {
  for (;;) RunOnce(-1);
}

int event_loop::Timeout() const {
  if (owed_reaps_.load(std::memory_order_relaxed) != 0 || adopt_again_) return 0;
  long long wait = -1;
  auto sooner = [&wait](long long left) {
    if (wait < 0 || left < wait) wait = left;
  };
  connection* c = lingering_.Oldest();
  if (trim_at_ == 0 && !c) return static_cast<int>(wait);
  long long now = now_();
  if (trim_at_ != 0) sooner(std::max(trim_at_ - now, 0LL));
  if (c) sooner(std::max(c->spot.linger_began + kLingerMillis - now, 0LL));
  // Rounded up: a round that wakes a millisecond early would find nothing due and wait again.
  return wait <= 0 ? static_cast<int>(wait) : static_cast<int>(wait) + 1;
}

void event_loop::RunOnce(int timeout_ms) {
  constexpr int kBatch = 256;
  epoll_event events[kBatch];
  int t = Timeout();
  if (t >= 0 && (timeout_ms < 0 || t < timeout_ms)) timeout_ms = t;
  int n = ::epoll_wait(ctx_.epfd, events, kBatch, timeout_ms);
  ctx_.dates.Tick();  // once per round: the Date text changes once a second
  ++round_;
  if (adopt_again_ || intake_.waiting()) Adopt();
  for (int i = 0; i < n; ++i) {
    void* mark = events[i].data.ptr;
    if (mark == &wake_fd_) {
      std::uint64_t count = 0;
      (void)!::read(wake_fd_, &count, sizeof count);
    }
    if (mark == &wake_fd_ || mark == &intake_) {
      Adopt();  // a socket not yet taken over is ready, or the accepting thread asks
      continue;
    }
    Handle(static_cast<connection*>(mark), events[i].events);
  }
  if (owed_reaps_.load(std::memory_order_relaxed) != 0) Reap();
  Expire();
  while (connection* c = doomed_.Oldest()) {
    doomed_.Remove(c);
    --live_;
    delete c;
  }
  Tidy();
}

void event_loop::Adopt() {
  // At most a ring's worth a round: a flood of new connections waits its turn behind the events
  // of those already served.
  constexpr std::size_t kTake = 64;
  int fds[kTake];
  adopt_again_ = false;
  for (std::size_t n = kTake, taken = 0; n == kTake && taken < intake::kSlots; taken += n) {
    n = intake_.Take(fds, kTake, adopt_again_);
    for (std::size_t i = 0; i < n; ++i) Admit(fds[i]);
  }
}

void event_loop::Admit(int fd) {
  connection* c = Make(fd);
  if (!c) {
    ::close(fd);
    Shed(nullptr);  // the spare may have gone to the try that failed
    return NotServed(ENOMEM);
  }
  // Registered under the intake's mark (Add); from now on under this connection's. The kernel
  // looks at its readiness again.
  epoll_event ev{};
  ev.events = kInterest;
  ev.data.ptr = c;
  if (::epoll_ctl(ctx_.epfd, EPOLL_CTL_MOD, fd, &ev) != 0) {
    int err = errno;
    delete c;  // closes the descriptor
    Shed(nullptr);
    return NotServed(err);
  }
  ++live_;
  // Its requests are served in their turn: the kernel looked at its readiness again above, so
  // what the client sent already is reported by the next round's wait, behind the events before
  // it. Served here, a crowd of new connections would be served ahead of everyone else's events.
  AfterEvent(c);
}

void event_loop::Handle(connection* c, std::uint32_t events) {
  try {
    c->OnEvent(events, ctx_);
  } catch (...) {
    c->Close(ctx_.budget);  // whatever went wrong costs this connection only
  }
  AfterEvent(c);
}

void event_loop::Expire() {
  // A crowd refused at once also expires at once; closing thousands of sockets in one round would
  // hold up everyone else's answers, so a round closes a batch and the next round comes at once.
  if (!lingering_.Oldest()) return;
  long long now = now_();
  for (int n = 0; n < kExpireBatch; ++n) {
    connection* c = lingering_.Oldest();
    if (!c || c->spot.linger_began + kLingerMillis > now) return;
    c->Close(ctx_.budget);
    Move(c, &doomed_);
  }
}

void event_loop::Tidy() {
  // A spare the holders could not give back whole is asked for again once a round: what this
  // round freed may be what it needs.
  if (ctx_.budget.spent()) ctx_.budget.Restock();
#if defined(__GLIBC__)
  // A crowd that keeps evicting its own oldest members holds the budget full while it frees as
  // much as it takes: the freed blocks, split by the small objects of new connections, stay in the
  // process, and it grows well past the budget. Giving free pages back after every few MiB
  // evicted keeps it near what is in use.
  // At most once per trim delay: a trim holds the heap's one lock, and a crowd can churn fast.
  if (churned_ >= kChurnTrim) {
    long long now = now_();
    if (now >= churn_trim_at_) {
      ::malloc_trim(0);
      churned_ = 0;
      churn_trim_at_ = now + kTrimDelayMillis;
    }
  }
#endif
  std::size_t held = live_ * sizeof(connection) + ctx_.budget.used();
  if (held >= peak_) {
    peak_ = held;
    trim_at_ = 0;
    return;
  }
  if (peak_ - held < kTrimStep) {  // back near the peak: nothing worth giving back
    trim_at_ = 0;
    return;
  }
  long long now = now_();
  if (trim_at_ == 0) {
    trim_at_ = now + kTrimDelayMillis;
    return;
  }
  if (now < trim_at_) return;
#if defined(__GLIBC__)
  ::malloc_trim(0);  // returns free pages of every arena, not only the top of the heap
#endif
  peak_ = held;
  trim_at_ = 0;
}

std::string event_loop::Audit() const {
  std::size_t held = 0;
  std::size_t listed = 0;
  for (const roster* r : {&idle_, &holding_, &lingering_, &doomed_}) {
    std::size_t count = 0;
    std::int64_t last = 0;
    std::string name = "list " + std::to_string(int(r->which()));
    for (const connection* c = r->Oldest(); c; c = roster::Newer(c)) {
      ++count;
      if (c->spot.on != r->which() || c->Belongs() != r->which())
        return "a connection on " + name + " belongs on list " + std::to_string(int(c->Belongs()));
      held += c->charged();
      // Who goes is read off each list's oldest end: the order must hold.
      if (r == &doomed_) continue;
      std::int64_t stamp = r == &lingering_ ? c->spot.linger_began : c->spot.quiet_since;
      if (stamp < last) return name + " out of order";
      if (r != &lingering_ && stamp > round_) return name + " ahead of time";
      last = stamp;
    }
    if (count != r->size())
      return name + " counts " + std::to_string(r->size()) + " but holds " + std::to_string(count);
    listed += count;
  }
  if (held != ctx_.budget.used())
    return "budget in use " + std::to_string(ctx_.budget.used()) + ", connections hold " +
           std::to_string(held);
  if (listed != live_)
    return std::to_string(live_) + " live connections, " + std::to_string(listed) + " listed";
  if (ctx_.budget.over()) return "budget passed between events";
  if (ctx_.budget.owing()) return "the spare not asked back after the event that spent it";
  return {};
}

}  // namespace http
