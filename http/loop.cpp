// The event loop. Every connection it has adopted is on exactly one of its lists, and Place is the
// one rule that says which; connections are freed only after the batch of events that closed
// them, so a later event in the same batch never touches freed memory.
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
// Memory evicted to make room, past this, is given back at the end of the round.
constexpr std::size_t kChurnTrim = 4u << 20;
// Lingering connections closed per round, at most.
constexpr int kExpireBatch = 64;
// Connections looked at per round when reaping, at most: the rest waits for the next round.
constexpr std::size_t kReapVisits = 1024;
// What a holder must take or send to count as young again: a transfer under way is not
// squatting, while a request trickled a few bytes at a time still ages.
constexpr std::uint32_t kProgressBytes = 4096;
// How old a stamp may grow before it is pulled forward, well short of where comparing two of
// them modulo 2^32 would turn round.
constexpr std::uint32_t kOldestStamp = 1u << 30;

long long MonotonicMillis() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Milliseconds until `until` from `now`, on a 32-bit clock that wraps; 0 when it has passed.
long long Until(std::uint32_t until, long long now) {
  auto left = static_cast<std::int32_t>(until - static_cast<std::uint32_t>(now));
  return left > 0 ? left : 0;
}

}  // namespace

event_loop::event_loop(const handler& h, std::size_t budget)
    : ctx_(h, budget), now_(MonotonicMillis) {
  ctx_.room = this;
}

event_loop::~event_loop() {
  for (connection* c = intake_.exchange(nullptr, std::memory_order_acquire); c;) {
    connection* next = c->next_;
    c->Close();
    delete c;
    c = next;
  }
  for (roster* r : {&idle_, &holding_, &lingering_, &doomed_}) {
    while (connection* c = r->Oldest()) {
      r->Remove(c);
      c->Close();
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
  ctx_.out.reserve(2 * kOutputHighMark);
  ctx_.spare.reserve(512);
  ctx_.dates.Tick();
  return {};
}

std::error_code event_loop::Add(int fd) {
  std::error_code ec;
  if (connection* c = Register(fd, ec)) Push(c);
  return ec;
}

connection* event_loop::Register(int fd, std::error_code& ec) noexcept {
  auto* c = new (std::nothrow) connection(fd, ctx_.budget);
  if (!c) {
    ::close(fd);
    ec = std::make_error_code(std::errc::not_enough_memory);
    return nullptr;
  }
  // Edge-triggered: the connection reads until a short read, and writability is added only
  // when a write falls short, so a connection normally costs no epoll_ctl beyond this one.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = c;
  if (::epoll_ctl(ctx_.epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    ec.assign(errno, std::system_category());
    delete c;  // the loop never saw it: closes the descriptor, touches nothing of the loop's
    return nullptr;
  }
  return c;
}

void event_loop::Push(connection* c) noexcept {
  // The loop may already have had an event for it, noted it and gone to sleep until the push:
  // it says so in awaiting_ before it last looks at the intake, and the push is made before
  // awaiting_ is read here. Both in one total order (seq_cst): either the loop sees the push and
  // does not sleep, or this sees that it sleeps and wakes it. From the push on, `c` is the
  // loop's: it may already be served, closed and freed.
  c->next_ = intake_.load(std::memory_order_relaxed);
  while (!intake_.compare_exchange_weak(c->next_, c, std::memory_order_seq_cst,
                                        std::memory_order_relaxed)) {
  }
  if (awaiting_.load(std::memory_order_seq_cst)) Wake();
}

void event_loop::Wake() noexcept {
  std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void event_loop::Reap(std::uint32_t n) noexcept {
  if (n > 0) reap_.fetch_add(n, std::memory_order_acq_rel);
  // Woken on every ask while work is left, so one lost wake-up costs only until the next ask.
  if (reap_.load(std::memory_order_acquire) != 0) Wake();
}

void event_loop::Run() {
  for (;;) RunOnce(-1);
}

int event_loop::Timeout() const {
  if (reap_.load(std::memory_order_relaxed) != 0) return 0;
  // A connection with an event waits for its push: serve it at once if it has come. If not, the
  // push wakes the loop (see Push); kLostWakeMillis only bounds what a lost wake-up costs.
  if (early_ > 0 && intake_.load(std::memory_order_seq_cst) != nullptr) return 0;
  long long wait = early_ > 0 ? kLostWakeMillis : -1;
  auto sooner = [&wait](long long left) {
    if (wait < 0 || left < wait) wait = left;
  };
  connection* c = lingering_.Oldest();
  if (trim_at_ == 0 && !c) return static_cast<int>(wait);
  long long now = now_();
  if (trim_at_ != 0) sooner(std::max(trim_at_ - now, 0LL));
  if (c) sooner(Until(c->linger_until_, now));
  // Rounded up: a round that wakes a millisecond early would find nothing due and wait again.
  return wait <= 0 ? static_cast<int>(wait) : static_cast<int>(wait) + 1;
}

void event_loop::RunOnce(int timeout_ms) {
  constexpr int kBatch = 256;
  epoll_event events[kBatch];
  // Said before Timeout looks at the intake for the last time: the order Push relies on.
  bool awaiting = early_ > 0;
  if (awaiting) awaiting_.store(true, std::memory_order_seq_cst);
  int t = Timeout();
  if (t >= 0 && (timeout_ms < 0 || t < timeout_ms)) timeout_ms = t;
  int n = ::epoll_wait(ctx_.epfd, events, kBatch, timeout_ms);
  if (awaiting) awaiting_.store(false, std::memory_order_relaxed);
  ctx_.dates.Tick();  // once per round: the Date text changes once a second
  ++round_;
  Age();
  if (intake_.load(std::memory_order_relaxed) != nullptr) Adopt();
  for (int i = 0; i < n; ++i) {
    if (events[i].data.ptr == &wake_fd_) {
      std::uint64_t count = 0;
      (void)!::read(wake_fd_, &count, sizeof count);
      continue;
    }
    auto* c = static_cast<connection*>(events[i].data.ptr);
    if (!c->adopted_) {
      // The accepting thread has yet to push it onto the intake: note the event, and serve the
      // connection once a round adopts it (the push wakes the loop for it).
      c->Note(events[i].events);
      if (!c->early_) ++early_;
      c->early_ = true;
      continue;
    }
    Handle(c, events[i].events);
  }
  if (reap_.load(std::memory_order_relaxed) != 0) ReapRound();
  Expire();
  while (connection* c = doomed_.Oldest()) {
    doomed_.Remove(c);
    --live_;
    delete c;
  }
  Tidy();
}

void event_loop::Adopt() {
  // The intake is a stack; turn it around so the idle list has the oldest first.
  connection* oldest = nullptr;
  for (connection* c = intake_.exchange(nullptr, std::memory_order_acquire); c;) {
    connection* next = c->next_;
    c->next_ = oldest;
    oldest = c;
    c = next;
  }
  for (connection* c = oldest; c;) {
    connection* next = c->next_;
    c->next_ = nullptr;
    c->adopted_ = true;
    ++live_;
    if (c->early_) {
      c->early_ = false;
      --early_;
      Handle(c, 0);  // serves what its early event said is there
    } else {
      Place(c);
    }
    c = next;
  }
}

void event_loop::Handle(connection* c, std::uint32_t events) {
  try {
    c->OnEvent(events, ctx_);
  } catch (...) {
    c->Close();  // whatever went wrong costs this connection only
  }
  Place(c);
}

void event_loop::Place(connection* c) {
  connection::list want = c->Belongs();
  if (want == c->list_) return Refresh(c);
  auto list = [this](connection::list which) -> roster* {
    switch (which) {
      case connection::list::idle:
        return &idle_;
      case connection::list::holding:
        return &holding_;
      case connection::list::lingering:
        return &lingering_;
      case connection::list::doomed:
        return &doomed_;
      case connection::list::none:
        break;
    }
    return nullptr;
  };
  if (roster* from = list(c->list_)) from->Remove(c);
  if (want == connection::list::idle || want == connection::list::holding) {
    c->listed_ = round_;
    c->moved_ = 0;
  }
  if (want == connection::list::lingering)
    c->linger_until_ = static_cast<std::uint32_t>(now_() + kLingerMillis);
  if (roster* to = list(want)) to->Append(c);
}

void event_loop::Refresh(connection* c) {
  // An idle connection that had an event is young again; a holder only once it has made
  // progress, so that a crowd trickling half requests ages however busy it looks.
  bool young = c->list_ == connection::list::idle ||
               (c->list_ == connection::list::holding && c->moved_ >= kProgressBytes);
  if (!young || c->listed_ == round_) return;
  roster& r = c->list_ == connection::list::idle ? idle_ : holding_;
  r.Remove(c);
  r.Append(c);
  c->listed_ = round_;
  c->moved_ = 0;
}

bool event_loop::MakeRoom(std::size_t n, connection* asker) {
  memory_budget& budget = ctx_.budget;
  // Progress the asker made in this very event counts, as it will once the event is over.
  if (asker) Refresh(asker);
  // Only those that have held memory without progress longer than the asker make room, and only
  // when together they can: nobody is evicted for nothing.
  std::size_t room = budget.limit() - budget.used();
  for (const connection* c = holding_.Oldest(); room < n; c = roster::Newer(c)) {
    if (!c || c == asker) return false;
    room += c->held();
  }
  while (budget.limit() - budget.used() < n) {
    connection* oldest = holding_.Oldest();
    if (!oldest || oldest == asker) return false;
    churned_ += oldest->held();
    oldest->Evict(ctx_);
    Place(oldest);
  }
  return true;
}

void event_loop::ReapRound() {
  std::uint32_t asked = reap_.load(std::memory_order_acquire);
  std::uint32_t closed = 0;
  bool later = false;  // stopped before the lists ran out: go on next round
  std::size_t visits = kReapVisits;
  auto reap = [&](roster& from, connection* c) {
    from.Remove(c);
    c->Close();
    doomed_.Append(c);
    ++closed;
  };
  // Lingering closes first, earliest end first: their answer is sent (though a close now may cut
  // it short with a reset), and they would end soon anyway.
  while (closed < asked) {
    connection* c = lingering_.Oldest();
    if (!c) break;
    if (visits-- == 0) {
      later = true;
      break;
    }
    reap(lingering_, c);
  }
  // Then whoever has given nothing longest: an idle connection since its last event, a holder
  // since it began to hold memory or last made progress (a real request completes in
  // milliseconds; a half-sent one older than a client's last request is a squatter). Closed
  // outright: a descriptor is what is short. A connection listed this round is never taken (nor
  // is anyone younger on its list): such a connection's first request may be on its way.
  while (!later && closed < asked) {
    connection* idle = idle_.Oldest();
    connection* held = holding_.Oldest();
    if (idle && idle->listed_ == round_) idle = nullptr;
    if (held && held->listed_ == round_) held = nullptr;
    if (!idle && !held) {
      later = idle_.size() + holding_.size() > 0;
      break;
    }
    if (visits-- == 0) {
      later = true;
      break;
    }
    // The idle one on a tie: it has no request in flight.
    if (held && (!idle || static_cast<std::int32_t>(held->listed_ - idle->listed_) < 0)) {
      reap(holding_, held);
      continue;
    }
    // A request may have arrived that the loop has yet to hear of: closing the connection would
    // lose it. It goes to the young end; its event will place it.
    if (idle->Pending()) {
      Refresh(idle);
      continue;
    }
    reap(idle_, idle);
  }
  // When the lists ran out, the rest of the ask is dropped: the accepting thread asks again.
  std::uint32_t done = later ? closed : asked;
  if (done > 0) reap_.fetch_sub(done, std::memory_order_acq_rel);
  if (closed > 0) reaped_.fetch_add(closed, std::memory_order_release);
}

void event_loop::Expire() {
  // A crowd refused at once also expires at once; closing thousands of sockets in one round would
  // hold up everyone else's answers, so a round closes a batch and the next round comes at once.
  if (!lingering_.Oldest()) return;
  long long now = now_();
  for (int n = 0; n < kExpireBatch; ++n) {
    connection* c = lingering_.Oldest();
    if (!c || Until(c->linger_until_, now) > 0) return;
    lingering_.Remove(c);
    c->Close();
    doomed_.Append(c);
  }
}

void event_loop::Age() noexcept {
  // The lists are in stamp order, so the stamps too old are a prefix of each. Pulled forward to
  // half the limit, they next need it only after as many rounds again.
  for (roster* r : {&idle_, &holding_}) {
    connection* c = r->Oldest();
    if (!c || round_ - c->listed_ <= kOldestStamp) continue;
    for (; c && round_ - c->listed_ > kOldestStamp / 2; c = roster::Newer(c))
      c->listed_ = round_ - kOldestStamp / 2;
  }
}

void event_loop::Tidy() {
#if defined(__GLIBC__)
  // A crowd that keeps evicting its own oldest members holds the budget full while it frees as
  // much as it takes: the freed blocks, split by the small objects of new connections, stay in the
  // process, and 15,000 clients pipelining without reading took it 12-28 MiB past the budget.
  // Giving free pages back after every few MiB evicted keeps it near what is in use.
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
    long long last = -1;
    long long now = now_();
    for (const connection* c = r->Oldest(); c; c = roster::Newer(c)) {
      ++count;
      if (c->list_ != r->which() || c->Belongs() != r->which())
        return "a connection on list " + std::to_string(int(r->which())) + " belongs on list " +
               std::to_string(int(c->Belongs()));
      if (!c->adopted_) return "a listed connection was never adopted";
      held += c->held();
      if (r == &idle_ || r == &holding_) {
        // Reaping compares the two lists' oldest: each must be in stamp order, within reach.
        long long age = round_ - c->listed_;
        if (age > kOldestStamp) return "a stamp too old to compare";
        if (last >= 0 && age > last)
          return "list " + std::to_string(int(r->which())) + " out of stamp order";
        last = age;
      }
      if (r == &lingering_) {
        long long left = Until(c->linger_until_, now);
        if (left < last) return "lingering closes out of deadline order";
        last = left;
      }
    }
    if (count != r->size())
      return "list " + std::to_string(int(r->which())) + " counts " + std::to_string(r->size()) +
             " but holds " + std::to_string(count);
    listed += count;
  }
  if (held != ctx_.budget.used())
    return "budget in use " + std::to_string(ctx_.budget.used()) + ", connections hold " +
           std::to_string(held);
  if (listed != live_)
    return std::to_string(live_) + " live connections, " + std::to_string(listed) + " listed";
  return {};
}

}  // namespace http
