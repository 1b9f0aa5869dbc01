// An allocation-failure sweep: one scripted exchange of several clients with one event loop, run
// again with the Nth allocation failing, for every N the exchange reaches. A failed allocation
// may cost the connection that needed the memory and nothing else.
#include <dlfcn.h>
#include <execinfo.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/database.h"
#include "http/serving/loop.h"
#include "http/serving/loop_harness.h"

namespace {

// Counting is armed only while the test's thread is inside the loop's own calls, so GoogleTest's
// allocations, and the test's, never count.
thread_local bool armed = false;
thread_local std::uint64_t allocations = 0;  // counted while armed
thread_local std::uint64_t fail_at = 0;      // the one allocation that fails; 0: none
thread_local const char* stage = "";         // the script's step being driven
thread_local const char* failed_stage = "";
thread_local void* failed_frames[24];  // where that allocation was asked for
thread_local int failed_depth = 0;
// A shortage that lasts, as under an address-space limit: from allocation fail_at on, only what
// the loop has freed since can be had again.
thread_local bool sustained = false;
thread_local bool shortage = false;   // fail_at was reached
thread_local std::size_t credit = 0;  // bytes freed, while armed, since the shortage began
thread_local std::uint64_t refusals = 0;

void Record() {
  armed = false;  // the unwinder may allocate
  failed_stage = stage;
  failed_depth = ::backtrace(failed_frames, 24);
  armed = true;
}

void* Raw(std::size_t n, std::size_t align) {
  if (n == 0) n = 1;
  // malloc, not a pool of our own: AddressSanitizer sees every block and reports what leaks.
  if (align <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) return std::malloc(n);
  return std::aligned_alloc(align, (n + align - 1) / align * align);
}

// Null for the allocation chosen to fail, for what a sustained shortage cannot cover (or when
// malloc itself has nothing).
void* Allocate(std::size_t n, std::size_t align) noexcept {
  if (!armed) return Raw(n, align);
  if (++allocations < fail_at || fail_at == 0) return Raw(n, align);
  if (!sustained) {
    if (allocations > fail_at) return Raw(n, align);
    Record();
    return nullptr;
  }
  shortage = true;
  if (n > credit) {
    if (refusals++ == 0) Record();
    return nullptr;
  }
  void* p = Raw(n, align);
  if (p) credit -= std::min(credit, ::malloc_usable_size(p));
  return p;
}

void Free(void* p) noexcept {
  if (p && armed && shortage) credit += ::malloc_usable_size(p);
  std::free(p);
}

void* AllocateOrThrow(std::size_t n, std::size_t align) {
  if (void* p = Allocate(n, align)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return AllocateOrThrow(n, 0); }
void* operator new[](std::size_t n) { return AllocateOrThrow(n, 0); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) {
  return AllocateOrThrow(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return AllocateOrThrow(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, std::size_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t) noexcept { Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete(void* p, std::align_val_t) noexcept { Free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { Free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Free(p); }

namespace {

// Moderate, so that two half-sent heads of 36 KB cannot both be carried: the budget's eviction
// runs in every pass.
constexpr std::size_t kBudget = 64 * 1024;
constexpr std::string_view kType = "application/vnd.example.item+json; charset=utf-8";

std::string Rows(std::size_t size) {
  std::string s;
  for (int i = 0; s.size() < size; ++i) s += "row " + std::to_string(i) + "\n";
  s.resize(size);
  return s;
}

// Answers by target from bodies built beforehand, so that the allocations of a request are the
// server's own: the body buffer's growth ("/big" passes the loop's reserved output too), a media
// type longer than the cached one ("/t").
class paged_handler final : public http::handler {
 public:
  void ServeHTTP(http::response_writer& w, const http::request& req) const override {
    if (req.target == "/big") {
      w.Write(big);
    } else if (req.target == "/k") {
      w.Write(kilo);
    } else if (req.target == "/t") {
      w.SetContentType(kType);
      w.Write("{}\n");
    } else {
      w.Write("hi\n");
    }
  }
  const std::string big = Rows(20000);
  const std::string kilo = Rows(1000);
};

using harness::Answer;
using harness::OpenHead;
using harness::Refusal;
using harness::Undated;

// `s` from byte `from` on, escaped, at most 300 bytes of it.
std::string Show(std::string_view s, std::size_t from) {
  std::string out = from > 0 ? "[" + std::to_string(from) + " bytes] " : "";
  out += harness::Escaped(s.substr(std::min(from, s.size()), 300));
  if (s.size() > from + 300) out += " [" + std::to_string(s.size() - from - 300) + " more]";
  return out;
}

struct client {
  std::string name;
  std::vector<std::string> want;  // its answers, undated, in order, when nothing fails
  bool closes = false;            // the server ends the connection after the last of them
  // Its socket takes little at a time: an answer may end where the socket stopped taking it.
  // Any other client's socket takes every answer whole.
  bool narrow = false;
  int fd = -1;
  bool reads = true;  // reads what arrives after every step
  std::string got;
  bool eof = false;  // the server ended its side (FIN or reset)

  std::string Wanted() const {
    std::string s;
    for (const std::string& w : want) s += w;
    return s;
  }
};

struct outcome {
  std::string verdict;            // empty when every check held
  std::uint64_t allocations = 0;  // counted in the pass
  bool injected = false;          // the chosen allocation was reached, and failed
  std::size_t backlog = 0;        // budget in use while the slow reader's answers waited
};

// One pass of the script over a fresh loop.
class exchange {
 public:
  explicit exchange(const paged_handler& h) : h_(h), loop_(h, kBudget) {}

  outcome Run(std::uint64_t fail) {
    outcome o;
    if (loop_.Open()) return {"the loop did not open"};
    // Nothing here moves the clock: lingering closes end only when clients go.
    loop_.SetClock(harness::FakeClock);
    Cast();
    allocations = 0;
    fail_at = fail;
    failed_depth = 0;
    Script(o);
    Finish();
    o.allocations = allocations;
    o.injected = fail != 0 && allocations >= fail;
    fail_at = 0;
    o.verdict = Judge(o.injected);
    return o;
  }

 private:
  client& Client(std::string name, std::vector<std::string> want, bool closes) {
    client& c = clients_.emplace_back();
    c.name = std::move(name);
    c.want = std::move(want);
    c.closes = closes;
    return c;
  }

  void Cast() {
    const std::string hi = Answer("hi\n", "text/plain; charset=utf-8");
    const std::string big = Answer(h_.big, "text/plain; charset=utf-8");
    const std::string kilo = Answer(h_.kilo, "text/plain; charset=utf-8");
    const std::string typed = Answer("{}\n", kType);
    clients_.reserve(16);
    // The first three never send: the oldest two are reaped, the third stays.
    Client("idle1", {}, true);
    Client("idle2", {}, true);
    Client("idle3", {}, false);
    // A half-sent head, evicted by a newer one that the budget cannot carry beside it.
    Client("evicted", {Refusal(503, "Service Unavailable")}, true);
    Client("evictor", {hi}, false);
    Client("evictor2", {hi}, false);
    // Two clients answered with one head in one round, then pipelining.
    Client("pipeline",
           {hi, big, Answer(h_.big, "text/plain; charset=utf-8", "", true), Answer("", ""), hi},
           false);
    Client("twin",
           {hi, typed, Answer("hi\n", "text/plain; charset=utf-8", "Connection: close\r\n")}, true);
    Client("trickle", {typed, hi}, false);
    // Its answers back up into queued output that grows (the long one) and its requests into a
    // carry that shrinks as they are answered.
    std::vector<std::string> slow(40, kilo);
    slow[30] = big;
    Client("slow", slow, false).narrow = true;
    // Its answer, held for the body, is queued at the exact size; the refusal after it needs
    // more room than that.
    Client("body", {std::string(http::kContinue), kilo, Refusal(400, "Bad Request")}, true);
    Client("malformed", {Refusal(400, "Bad Request")}, true);
  }

  client& Named(std::string_view name) {
    for (client& c : clients_)
      if (c.name == name) return c;
    std::abort();  // a name the script does not cast
  }

  template <typename F>
  void Drive(const char* step, F f) {
    stage = step;
    armed = true;
    f();
    armed = false;
  }

  void Turn(const char* step) {
    for (int i = 0; i < 4; ++i) {
      Drive(step, [&] { loop_.RunOnce(0); });
      std::string audit = loop_.Audit();
      if (!audit.empty() && books_.empty()) books_ = std::string(step) + ": " + audit;
    }
    for (client& c : clients_)
      if (c.reads) Receive(c);
  }

  void Connect(client& c, int sndbuf) {
    harness::socket_pair p = harness::Pair(sndbuf);
    if (p.client < 0) std::abort();
    c.fd = p.client;
    bool queued = false;
    Drive("connect", [&] { queued = loop_.Add(p.server); });
    if (!queued && problems_.empty()) problems_ = c.name + ": Add refused the socket";
  }

  // Sends what the socket takes; a server that has closed its side takes nothing.
  void Send(client& c, std::string_view bytes) {
    for (int tries = 0; !bytes.empty() && tries < 64; ++tries) {
      ssize_t n = ::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        Turn("sending");
      } else {
        return;
      }
    }
  }

  void Receive(client& c) {
    harness::inbox in;
    harness::Read(c.fd, in);
    c.got += in.bytes;
    if (in.ended()) c.eof = true;
  }

  void Script(outcome& o) {
    client& evicted = Named("evicted");
    client& evictor = Named("evictor");
    client& evictor2 = Named("evictor2");
    client& pipeline = Named("pipeline");
    client& twin = Named("twin");
    client& trickle = Named("trickle");
    client& slow = Named("slow");
    client& body = Named("body");
    client& malformed = Named("malformed");
    const std::string& get = harness::kGet;

    for (client& c : clients_) Connect(c, c.narrow ? 4096 : 0);
    Turn("adopt");
    // Before anyone sends: a client that a failed allocation leaves lingering would go first.
    Drive("reap", [&] { loop_.AskToReap(2); });
    Turn("reap");
    if (loop_.reaped() != 2 && problems_.empty())
      problems_ = "reaped " + std::to_string(loop_.reaped()) + " idle connections, not 2";
    // The loop's first heads: the head cache is filled for one and reused for the other.
    Send(pipeline, get);
    Send(twin, get);
    Turn("twins");

    // The budget cannot carry both heads: the older holder is refused (with 503) to make room.
    // A second newcomer repeats it, so the eviction happens even when the first could not start.
    const std::string open = OpenHead(36000);
    Send(evicted, open);
    Turn("first holder");
    Send(evictor, open);
    Turn("second holder");
    Send(evictor, "\r\n");
    Send(malformed, "GET / HTTP/1.1\r\nHost : a\r\n\r\nand then some");

    // A head trickled in, growing its carry buffer, its last piece with a request after it.
    const std::string padded =
        "GET /t HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(200, 'p') + "\r\n\r\n" + get;
    std::size_t at = 0;
    auto trickled = [&](std::size_t n) {
      Send(trickle, std::string_view(padded).substr(at, n));
      at += n;
    };
    trickled(40);
    Turn("evictor done, malformed refused");
    Send(evictor2, open);
    Send(malformed, "more after the refusal");
    trickled(40);
    Turn("third holder");
    Send(evictor2, "\r\n");
    trickled(40);
    Turn("third holder done");

    // A client that pipelines and reads nothing: answers back up into queued output, the rest of
    // its requests into a carry.
    slow.reads = false;
    std::string backlog;
    for (int i = 0; i < 40; ++i)
      backlog +=
          i == 30 ? "GET /big HTTP/1.1\r\nHost: a\r\n\r\n" : "GET /k HTTP/1.1\r\nHost: a\r\n\r\n";
    Send(slow, backlog);
    trickled(40);
    Turn("backlog");
    o.backlog = loop_.budget().used();

    Send(pipeline,
         "GET /big HTTP/1.1\r\nHost: a\r\n\r\nHEAD /big HTTP/1.1\r\nHost: a\r\n\r\n"
         "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n" +
             get);
    Send(body,
         "POST /k HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n"
         "12345");
    Send(malformed, "still more");
    trickled(padded.size() - at);
    Turn("pipelined");
    Send(body, "67890GET / HTTP/1.1\r\nHost : a\r\n\r\n");
    Turn("body done");

    slow.reads = true;
    const std::size_t whole = slow.Wanted().size();
    for (int i = 0; i < 200 && slow.got.size() < whole && !slow.eof; ++i) Turn("slow reads");

    Send(
        twin,
        "GET /t HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    Turn("closing");
    Turn("settle");
  }

  // Every client leaves; the loop must then hold nothing.
  void Finish() {
    for (client& c : clients_) {
      ::close(c.fd);
      c.reads = false;
    }
    for (int i = 0; i < 4 && loop_.live() > 0; ++i) Turn("clients gone");
    if (problems_.empty() && loop_.live() != 0)
      problems_ = std::to_string(loop_.live()) + " connections live after every client left";
    if (problems_.empty() && loop_.budget().used() != 0)
      problems_ = "budget in use after every client left: " + std::to_string(loop_.budget().used());
  }

  // At most one client, the one whose allocation failed, may differ from what it wants: it gets
  // its first answers whole (or cut where its socket stopped taking them), perhaps a 503 after
  // them, and then the end of the connection.
  std::string Judge(bool injected) const {
    std::string verdict;
    auto add = [&](const std::string& s) { verdict += (verdict.empty() ? "" : "\n") + s; };
    if (!books_.empty()) add("books: " + books_);
    if (!problems_.empty()) add(problems_);
    int deviant = 0;
    for (const client& c : clients_) {
      std::string got = Undated(c.got);
      std::string want = c.Wanted();
      if (got == want && c.eof == c.closes) continue;
      ++deviant;
      std::string why;
      if (!c.eof) {
        why = "differs and was left open";
      } else {
        // Whole answers, perhaps a 503 after them; or, where the socket may cut, any prefix.
        std::string done;
        bool whole = c.narrow && want.starts_with(got);
        for (std::size_t i = 0; i <= c.want.size() && !whole; ++i) {
          whole = got == done || got == done + Refusal(503, "Service Unavailable");
          if (i < c.want.size()) done += c.want[i];
        }
        if (!whole) why = "is not whole answers, perhaps followed by a 503";
      }
      if (why.empty() && injected) continue;
      // Shown from a little before where they part.
      auto part = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
      std::size_t from = static_cast<std::size_t>(part.first - got.begin());
      from = from > 80 ? from - 80 : 0;
      add(c.name + " " + (why.empty() ? "lost answers with no allocation failing" : why) +
          "\n    got  " + Show(got, from) + (c.eof ? " <closed>" : "") + "\n    want " +
          Show(want, from) + (c.closes ? " <closed>" : ""));
    }
    if (deviant > 1) add(std::to_string(deviant) + " clients lost answers, not at most one");
    return verdict;
  }

  const paged_handler& h_;
  http::event_loop loop_;
  std::vector<client> clients_;
  std::string books_;     // the first broken invariant the loop's audit found
  std::string problems_;  // the first other check that failed
};

// Where the failed allocation was asked for, as addr2line reads it.
std::string Where() {
  std::string s = std::string("\n  in step \"") + failed_stage + "\", asked for at";
  const char* file = nullptr;
  for (int i = 2; i < failed_depth; ++i) {  // past Allocate and the frame that records it
    Dl_info info;
    if (!::dladdr(failed_frames[i], &info) || !info.dli_fname) continue;
    if (!file || std::strcmp(file, info.dli_fname) != 0) {
      file = info.dli_fname;
      s += std::string("\n    addr2line -Cfipe ") + file;
    }
    char off[24];  // a return address: the call is the byte before it
    std::snprintf(off, sizeof off, " %#tx",
                  static_cast<char*>(failed_frames[i]) - static_cast<char*>(info.dli_fbase) - 1);
    s += off;
  }
  return s;
}

TEST(alloc_failure, EachFailedAllocationCostsOneConnectionAtMost) {
  paged_handler h;
  void* warm[1];
  ::backtrace(warm, 1);  // loads the unwinder before any pass counts

  outcome clean = exchange(h).Run(0);
  ASSERT_TRUE(clean.verdict.empty()) << "with no allocation failing:\n" << clean.verdict;
  ASSERT_GT(clean.allocations, 0u);
  // The slow reader's answers were queued, not only left in the socket.
  EXPECT_GT(clean.backlog, http::kOutputHighMark);

  std::uint64_t n = 1;
  std::vector<std::uint64_t> failed;
  // Bounded, should every pass go on reaching the chosen allocation.
  for (; n <= clean.allocations + 1000; ++n) {
    outcome o = exchange(h).Run(n);
    if (!o.injected && n > clean.allocations) break;
    if (o.verdict.empty()) continue;
    failed.push_back(n);
    if (failed.size() <= 8)
      ADD_FAILURE() << "allocation " << n << " failing:\n" << o.verdict << Where();
  }
  std::string range = "1.." + std::to_string(n - 1);
  RecordProperty("swept", range);
  std::printf("allocation failure sweep: N = %s (a pass with none failing makes %llu)\n",
              range.c_str(), static_cast<unsigned long long>(clean.allocations));
  std::string list;
  for (std::uint64_t f : failed) list += " " + std::to_string(f);
  EXPECT_TRUE(failed.empty()) << failed.size() << " failing allocations broke a check:" << list;
}

// One pass of a scene of its own: three clients hold half-sent heads and one is idle; then, while
// the system refuses memory from the Nth allocation of what follows on (a shortage that lasts), a
// newcomer asks twice and a fourth client begins a head. The newcomer is always answered; when
// memory was refused, holders went for it, oldest first; nobody else is touched.
std::string Shortage(const paged_handler& h, std::uint64_t n, bool& refused) {
  http::event_loop loop(h);  // a budget far above what is held: only the system runs short
  if (loop.Open()) return "the loop did not open";
  loop.SetClock(harness::FakeClock);
  std::string books;
  auto turn = [&](const char* step) {
    stage = step;
    for (int i = 0; i < 4; ++i) {
      armed = true;
      loop.RunOnce(0);
      armed = false;
      std::string audit = loop.Audit();
      if (!audit.empty() && books.empty()) books = std::string(step) + ": " + audit;
    }
  };
  struct peer {
    const char* name;
    int fd = -1;
    harness::inbox in;
  };
  std::vector<peer> peers;
  peers.reserve(8);
  auto connect = [&](const char* name) -> peer& {
    harness::socket_pair p = harness::Pair();
    if (p.client < 0 || !loop.Add(p.server)) std::abort();
    return peers.emplace_back(peer{name, p.client, {}});
  };
  auto send = [](peer& p, const std::string& bytes) { harness::Send(p.fd, bytes); };
  const std::string open = OpenHead(4000);
  for (const char* name : {"A", "B", "C"}) send(connect(name), open);
  connect("idle");
  turn("holders");

  allocations = 0;
  credit = 0;
  refusals = 0;
  shortage = false;
  sustained = true;
  fail_at = n;
  peer& fresh = connect("fresh");
  send(fresh, harness::kGet);
  turn("newcomer");
  send(connect("D"), open);
  turn("fourth holder");
  send(fresh, harness::kGet);
  turn("newcomer again");
  refused = refusals > 0;
  fail_at = 0;
  sustained = false;
  shortage = false;

  std::string verdict = books;
  auto add = [&](const std::string& s) { verdict += (verdict.empty() ? "" : "\n") + s; };
  for (peer& p : peers) harness::Read(p.fd, p.in);
  const std::string hi = Answer("hi\n", "text/plain; charset=utf-8");
  if (Undated(fresh.in.bytes) != hi + hi || fresh.in.ended())
    add("the newcomer got " + harness::Escaped(fresh.in.bytes) +
        (fresh.in.ended() ? " <closed>" : ""));
  // The holders in order of age: those evicted, with a 503, come first.
  bool kept = false;
  int evicted = 0;
  for (peer& p : peers) {
    if (std::string_view(p.name) == "fresh") continue;
    bool untouched = p.in.bytes.empty() && !p.in.ended();
    bool gone = Undated(p.in.bytes) == Refusal(503, "Service Unavailable") && p.in.ended();
    if (std::string_view(p.name) == "idle") {
      if (!untouched) add("the idle client was touched");
      continue;
    }
    if (!untouched && !gone) add(std::string(p.name) + " got " + harness::Escaped(p.in.bytes));
    if (gone && kept) add(std::string(p.name) + " went while an older holder stayed");
    kept = kept || untouched;
    evicted += gone;
  }
  if (refused && evicted == 0) add("memory was refused, yet no holder made room");
  if (!refused && evicted > 0) add("a holder went though nothing was refused");

  for (peer& p : peers) ::close(p.fd);
  turn("clients gone");
  if (loop.live() != 0) add(std::to_string(loop.live()) + " connections live after all left");
  if (loop.budget().used() != 0) add("budget in use after all left");
  return verdict;
}

TEST(alloc_failure, ALastingShortageCostsTheOldestHoldersNeverTheNewcomer) {
  paged_handler h;
  std::uint64_t n = 1;
  for (bool refused = true; refused && n < 64; ++n) {
    std::string verdict = Shortage(h, n, refused);
    EXPECT_TRUE(verdict.empty()) << "memory refused from allocation " << n << " on:\n"
                                 << verdict << Where();
  }
  EXPECT_GT(n, 2u) << "the scene allocates nothing once the shortage begins";
  EXPECT_LT(n, 64u) << "the shortage never ended";
}

TEST(alloc_failure, ALoopAnswersItsFirstRequestWithoutAllocating) {
  // This test's handler, and the service's own catalogue; each on a loop of its own, whose first
  // answer it is.
  paged_handler paged;
  catalogue::database db;
  db.Set("shoes", catalogue::dollars(50));
  db.Set("socks", catalogue::dollars(5));
  const struct {
    const char* name;
    const http::handler& h;
    std::size_t body;
  } cases[] = {{"paged", paged, 3}, {"catalogue", db, 27}};
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    http::event_loop loop(t.h);
    ASSERT_FALSE(loop.Open());
    harness::socket_pair p = harness::Pair();
    ASSERT_GE(p.client, 0);
    ASSERT_TRUE(loop.Add(p.server));
    harness::Turn(loop);  // the connection itself is allocated here
    ASSERT_TRUE(harness::Send(p.client, harness::kGet));
    allocations = 0;
    armed = true;
    harness::Turn(loop);
    armed = false;
    EXPECT_EQ(allocations, 0u);
    std::string got = Undated(harness::Drain(p.client));
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(t.body) + "\r\n", 0),
              0u)
        << harness::Escaped(got);
    ::close(p.client);
    harness::Turn(loop);
    EXPECT_EQ(loop.live(), 0u);
  }
}

}  // namespace
