// The event loop. Connections are freed only after the batch of events that closed them, so a
// later event in the same batch never touches freed memory.
#include "http/loop.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <new>

namespace http {
namespace {

long long MonotonicMillis() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

event_loop::~event_loop() {
  for (auto& e : lingering_) delete e.conn;
  if (ctx_.epfd >= 0) ::close(ctx_.epfd);
}

std::error_code event_loop::Open() {
  ctx_.epfd = ::epoll_create1(EPOLL_CLOEXEC);
  if (ctx_.epfd < 0) return {errno, std::system_category()};
  doomed_.reserve(256);
  ctx_.out.reserve(2 * kOutputHighMark);
  ctx_.dates.Tick();
  return {};
}

std::error_code event_loop::Add(int fd) {
  auto* c = new (std::nothrow) connection(fd);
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
  return {};
}

void event_loop::Run() {
  for (;;) RunOnce(-1);
}

int event_loop::NextTimeout(long long now_ms) const {
  if (lingering_.empty()) return -1;
  long long wait = lingering_.front().deadline_ms - now_ms;
  return wait < 0 ? 0 : static_cast<int>(wait) + 1;
}

void event_loop::Expire(long long now_ms) {
  while (!lingering_.empty()) {
    linger_entry& e = lingering_.front();
    if (e.conn->current() != connection::state::closed && e.deadline_ms > now_ms) break;
    e.conn->Close();
    delete e.conn;
    lingering_.pop_front();
  }
}

void event_loop::RunOnce(int timeout_ms) {
  constexpr int kBatch = 256;
  epoll_event events[kBatch];
  if (!lingering_.empty()) {
    int t = NextTimeout(MonotonicMillis());
    if (timeout_ms < 0 || t < timeout_ms) timeout_ms = t;
  }
  int n = ::epoll_wait(ctx_.epfd, events, kBatch, timeout_ms);
  ctx_.dates.Tick();  // once per round: the Date text changes once a second
  for (int i = 0; i < n; ++i) {
    auto* c = static_cast<connection*>(events[i].data.ptr);
    connection::state before = c->current();
    c->OnEvent(events[i].events, ctx_);
    connection::state after = c->current();
    if (after == connection::state::lingering && before != after) {
      lingering_.push_back({MonotonicMillis() + kLingerMillis, c});
    } else if (after == connection::state::closed && before != after &&
               before != connection::state::lingering) {
      doomed_.push_back(c);
    }
  }
  for (connection* c : doomed_) delete c;
  doomed_.clear();
  if (!lingering_.empty()) Expire(MonotonicMillis());
}

}  // namespace http
