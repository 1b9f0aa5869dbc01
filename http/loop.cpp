// The event loop. Connections are freed only after the batch of events that closed them, so a
// later event in the same batch never touches freed memory.
#include "http/loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <new>

namespace http {
namespace {

// Memory given up since the last peak, past this, goes back to the system once it has stayed
// given up for a moment: after a crowd of hostile clients leaves, the process shrinks again.
constexpr std::size_t kTrimStep = 1u << 20;
constexpr long long kTrimDelayMillis = 100;
// Lingering connections closed per round, at most.
constexpr int kExpireBatch = 64;

long long MonotonicMillis() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

event_loop::~event_loop() {
  for (auto& e : lingering_) delete e.conn;
  for (connection* c : orphans_) delete c;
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
  doomed_.reserve(256);
  ctx_.out.reserve(2 * kOutputHighMark);
  ctx_.dates.Tick();
  return {};
}

std::error_code event_loop::Add(int fd) {
  auto* c = new (std::nothrow) connection(fd, ctx_.budget);
  if (!c) {
    ::close(fd);
    return std::make_error_code(std::errc::not_enough_memory);
  }
  // Edge-triggered: the connection reads until a short read, and writability is added only
  // when a write falls short, so a connection normally costs no epoll_ctl beyond this one.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = c;
  if (::epoll_ctl(ctx_.epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    std::error_code ec(errno, std::system_category());
    delete c;  // closes fd
    return ec;
  }
  // The loop may already be serving it; it frees nothing that has not yet left the intake, and
  // learns here of connections that never send a byte.
  c->newer_ = intake_.load(std::memory_order_relaxed);
  while (!intake_.compare_exchange_weak(c->newer_, c, std::memory_order_release,
                                        std::memory_order_relaxed)) {
  }
  return {};
}

void event_loop::Reap(std::uint32_t n) noexcept {
  if (reap_.fetch_add(n, std::memory_order_acq_rel) != 0) return;  // a wake-up is on its way
  std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void event_loop::Run() {
  for (;;) RunOnce(-1);
}

int event_loop::NextTimeout(long long now_ms) const {
  long long next = trim_at_;
  if (!lingering_.empty() && (next == 0 || lingering_.front().deadline_ms < next))
    next = lingering_.front().deadline_ms;
  if (next == 0) return -1;
  long long wait = next - now_ms;
  return wait < 0 ? 0 : static_cast<int>(wait) + 1;
}

void event_loop::Expire(long long now_ms) {
  // A crowd refused at once also expires at once; closing thousands of sockets in one round would
  // hold up everyone else's answers, so a round closes a batch and the next round comes at once.
  for (int n = 0; n < kExpireBatch && !lingering_.empty(); ++n) {
    linger_entry& e = lingering_.front();
    if (e.conn->current() != connection::state::closed && e.deadline_ms > now_ms) break;
    e.conn->Close();
    Free(e.conn);
    lingering_.pop_front();
  }
}

void event_loop::Free(connection* c) {
  if (!c->adopted_) {  // still on the intake: the accepting thread's push may be under way
    orphans_.push_back(c);
    return;
  }
  --live_;
  delete c;
}

void event_loop::Adopt() {
  // The intake is a stack; turn it around so the idle list has the oldest first.
  connection* oldest = nullptr;
  for (connection* c = intake_.exchange(nullptr, std::memory_order_acquire); c;) {
    connection* next = c->newer_;
    c->newer_ = oldest;
    oldest = c;
    c = next;
  }
  for (connection* c = oldest; c;) {
    connection* next = c->newer_;
    c->newer_ = nullptr;
    c->adopted_ = true;
    ++live_;
    if (c->idle()) {
      c->active_ = c->listed_round_ = round_;
      idle_.Append(c);
    }
    c = next;
  }
  std::erase_if(orphans_, [this](connection* c) {
    if (!c->adopted_) return false;
    --live_;
    delete c;
    return true;
  });
}

void event_loop::OnWake() {
  std::uint64_t count = 0;
  (void)!::read(wake_fd_, &count, sizeof count);
  std::uint32_t n = reap_.exchange(0, std::memory_order_acq_rel);
  std::uint64_t closed = 0;
  for (std::size_t visits = idle_.size(); n > 0 && visits > 0; --visits) {
    connection* c = idle_.Oldest();
    idle_.Remove(c);
    if (!c->idle()) continue;  // busy now; listed again once idle
    if (c->active_ != c->listed_round_) {  // active since it was listed: young again
      c->listed_round_ = c->active_;
      idle_.Append(c);
      continue;
    }
    // A request may have arrived that the loop has yet to hear of: that connection is no longer
    // idle, and closing it would lose the request.
    if (c->Pending()) continue;
    c->Close();
    doomed_.push_back(c);
    ++closed;
    --n;
  }
  reaped_.fetch_add(closed, std::memory_order_release);
  reaps_.fetch_add(1, std::memory_order_release);
}

void event_loop::Tidy() {
  std::size_t held = live_ * sizeof(connection) + ctx_.budget.used();
  if (held >= peak_) {
    peak_ = held;
    trim_at_ = 0;
    return;
  }
  if (peak_ - held < kTrimStep) return;
  long long now_ms = MonotonicMillis();
  if (trim_at_ == 0) {
    trim_at_ = now_ms + kTrimDelayMillis;
    return;
  }
  if (now_ms < trim_at_) return;
#if defined(__GLIBC__)
  ::malloc_trim(0);  // returns free pages of every arena, not only the top of the heap
#endif
  peak_ = held;
  trim_at_ = 0;
}

void event_loop::RunOnce(int timeout_ms) {
  constexpr int kBatch = 256;
  epoll_event events[kBatch];
  if (!lingering_.empty() || trim_at_ != 0) {
    int t = NextTimeout(MonotonicMillis());
    if (timeout_ms < 0 || t < timeout_ms) timeout_ms = t;
  }
  int n = ::epoll_wait(ctx_.epfd, events, kBatch, timeout_ms);
  ctx_.dates.Tick();  // once per round: the Date text changes once a second
  ++round_;
  if (intake_.load(std::memory_order_relaxed) != nullptr) Adopt();
  for (int i = 0; i < n; ++i) {
    if (events[i].data.ptr == &wake_fd_) {
      OnWake();
      continue;
    }
    auto* c = static_cast<connection*>(events[i].data.ptr);
    connection::state before = c->current();
    c->OnEvent(events[i].events, ctx_);
    connection::state after = c->current();
    c->active_ = round_;
    if (after == connection::state::open) {
      if (!c->listed_ && c->adopted_ && c->idle()) {
        c->listed_round_ = round_;
        idle_.Append(c);
      }
    } else if (before != after) {
      idle_.Remove(c);
      if (after == connection::state::lingering)
        lingering_.push_back({MonotonicMillis() + kLingerMillis, c});
      else if (after == connection::state::closed && before != connection::state::lingering)
        doomed_.push_back(c);  // a lingering one is freed by Expire
    }
  }
  for (connection* c : doomed_) Free(c);
  doomed_.clear();
  if (!lingering_.empty()) Expire(MonotonicMillis());
  Tidy();
}

}  // namespace http
