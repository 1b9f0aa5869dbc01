// Who goes when descriptors or memory run short. This is the one place that decides it; the rest
// of the server points here.
//
// No timeouts: while neither runs short, every connection stays open for ever. Each connection
// has a `quiet_since` (connection::spot): the round since which it has given the server nothing,
// that is, its last event while idle, or the round it began to hold memory or last made
// kProgressBytes of progress while holding (a transfer under way is not squatting; a request
// trickled a few bytes at a time still ages).
//  - Descriptors (the accepting thread asks, event_loop::AskToReap; the loop does it in Reap):
//    lingering closes go first, earliest first (their exchange is over); then whoever, idle or
//    holding, has the oldest `quiet_since` (the idle one on a tie), closed outright. Nobody whose
//    `quiet_since` is this round: its first request may be on its way. An idle one with bytes
//    waiting in its socket counts as having had an event (it goes to the young end): its request
//    would be lost.
//  - Memory (the budget passed its limit during one connection's event; checked right after that
//    event, never inside one): the holders older than that connection, oldest `quiet_since` first,
//    are evicted until the budget is back within its limit, when together they can make that
//    room; when they cannot, the one whose event passed the limit is evicted instead, and nobody
//    is evicted for nothing. Its progress in that event counts: it was placed first.
//  - Memory the system refuses (an address-space limit, strict overcommit) is memory short too.
//    The refused allocation is tried once more with the loop's spare given up (memory_budget), so
//    the one that asked is served, and a connection whose event spent the spare reads no more in
//    that event. Right after that event or arrival, the holders give the spare back: oldest
//    `quiet_since` first, each evicted in turn until the system grants it again, or until they
//    have given up what was refused and the spare's size again (the memory may be there, in pieces
//    the system cannot hand out as one spare: the loop then asks again each round, Tidy).
//    A newcomer whose connection is refused with no spare at hand makes the holders go the same
//    way, one at a time until it fits: its arrival is between events. Any other allocation refused
//    with no spare costs the one that asked (a 503 where an answer can be written), and the
//    holders are asked for the spare again right after.
//  Evicting answers a partial request with 503 and a lingering close (a close, when the answer
//  cannot go out whole at once); any other holder is closed.
#include <cstdint>

#include "http/serving/loop.h"

namespace http {
namespace {

// What a holder must take or send to count as having given something.
constexpr std::uint32_t kProgressBytes = 4096;
// Connections looked at per round when reaping, at most: the rest waits for the next round.
constexpr std::size_t kReapVisits = 1024;

}  // namespace

roster* event_loop::List(connection::list which) noexcept {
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
}

void event_loop::Move(connection* c, roster* to) {
  if (roster* from = List(c->spot.on)) from->Remove(c);
  if (!to) return;
  if (to == &idle_ || to == &holding_) {
    c->spot.quiet_since = round_;
    c->spot.progress = 0;
  } else if (to == &lingering_) {
    c->spot.linger_began = now_();
  }
  to->Append(c);
}

void event_loop::Place(connection* c) {
  connection::list want = c->Belongs();
  if (want == c->spot.on) {
    // Already there: to the young end only when what it did since counts.
    bool gave = want == connection::list::idle ||
                (want == connection::list::holding && c->spot.progress >= kProgressBytes);
    if (!gave || c->spot.quiet_since == round_) return;
  }
  Move(c, List(want));
}

void event_loop::AfterEvent(connection* c) {
  // Placed first: its progress in this event counts before anyone is chosen to go.
  Place(c);
  if (ctx_.budget.over() || ctx_.budget.owing()) Shed(c);
}

void event_loop::Shed(connection* served) {
  memory_budget& budget = ctx_.budget;
  if (budget.over()) {
    std::size_t excess = budget.used() - budget.limit();
    std::size_t room = 0;
    for (const connection* c = holding_.Oldest(); c && c != served && room < excess;
         c = roster::Newer(c))
      room += c->charged();
    if (room < excess) {
      if (served) Evict(served);
    } else {
      while (budget.over()) Evict(holding_.Oldest());
    }
  }
  // The system may grant the spare again already (it refused once); if not, the oldest holders
  // give it back, asked again after each once they have given up what the refused allocations
  // took, and no more than that and the spare's size again.
  std::size_t owed = budget.TakeOwed();
  if (owed == 0 || budget.Restock()) return;
  for (std::size_t freed = 0; freed < owed + kSpare;) {
    connection* oldest = holding_.Oldest();
    if (!oldest) return;
    freed += Evict(oldest);
    if (freed >= owed && budget.Restock()) return;
  }
}

connection* event_loop::Make(int fd) {
  auto* c = new (std::nothrow) connection(fd);
  if (!c && ctx_.budget.Refused(sizeof(connection))) c = new (std::nothrow) connection(fd);
  // No spare at hand: holders make room one at a time, oldest first.
  for (connection* oldest; !c && (oldest = holding_.Oldest());) {
    Evict(oldest);
    c = new (std::nothrow) connection(fd);
  }
  return c;
}

std::size_t event_loop::Evict(connection* c) {
  std::size_t n = c->charged();
  churned_ += n;
  c->Evict(ctx_);
  Place(c);
  return n;
}

void event_loop::Reap() {
  std::uint32_t asked = owed_reaps_.load(std::memory_order_acquire);
  std::uint32_t closed = 0;
  bool later = false;  // stopped before the lists ran out: go on next round
  std::size_t visits = kReapVisits;
  auto close_one = [&](connection* c) {
    c->Close(ctx_.budget);
    Move(c, &doomed_);
    ++closed;
  };
  while (closed < asked) {
    connection* c = lingering_.Oldest();
    if (!c) break;
    if (visits-- == 0) {
      later = true;
      break;
    }
    close_one(c);
  }
  while (!later && closed < asked) {
    connection* idle = idle_.Oldest();
    connection* held = holding_.Oldest();
    if (idle && idle->spot.quiet_since == round_) idle = nullptr;
    if (held && held->spot.quiet_since == round_) held = nullptr;
    if (!idle && !held) {
      later = idle_.size() + holding_.size() > 0;
      break;
    }
    if (visits-- == 0) {
      later = true;
      break;
    }
    // The idle one on a tie: it has no request in flight.
    if (held && (!idle || held->spot.quiet_since < idle->spot.quiet_since)) {
      close_one(held);
      continue;
    }
    // A request may have arrived that the loop has yet to hear of: closing the connection would
    // lose it. It counts as an event; the event itself will place it again.
    if (idle->Unread()) {
      Move(idle, &idle_);
      continue;
    }
    close_one(idle);
  }
  // When the lists ran out, the rest of the ask is dropped: the accepting thread asks again.
  std::uint32_t done = later ? closed : asked;
  // Closed ones counted before the ask goes down: whoever sees the ask done sees them too.
  if (closed > 0) reaped_.fetch_add(closed, std::memory_order_release);
  if (done > 0) owed_reaps_.fetch_sub(done, std::memory_order_acq_rel);
}

}  // namespace http
