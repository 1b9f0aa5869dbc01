// libFuzzer target for the event loop: a script of client moves over socket pairs on one loop with
// a clock of our own; after every move the loop's books, its next wait, its reaping and every
// client's answers are checked against what the script has done.
//
// Input: byte 0 picks the memory budget (low three bits) and where the clock starts (bits 3-4);
// then steps, each an opcode byte and its argument bytes (see script::Step), until the input ends.
// A step can make the system refuse the loop memory from then on (a shortage that lasts, as under
// an address-space limit), and another can end that: the global allocation functions below are
// the system.
#include <dirent.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "http/protocol/handler.h"
#include "http/serving/loop.h"
#include "http/serving/loop_harness.h"

// The system's memory as the loop sees it. Counted only while the fuzzer's thread is inside the
// loop's own calls (RunOnce, Add): the script's bookkeeping and libFuzzer's are never refused.
// While a shortage is on, the loop can have only what it has freed since the shortage began, and
// the credit the script began it with. Sizes are what was asked for (AddressSanitizer's usable
// size), so an input runs the same every time.
namespace sys {

thread_local bool armed = false;
thread_local bool shortage = false;
thread_local std::size_t credit = 0;
thread_local std::uint64_t refusals = 0;  // in this input

void* Raw(std::size_t n, std::size_t align) {
  if (n == 0) n = 1;
  // malloc, not a pool of our own: AddressSanitizer sees every block.
  if (align <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) return std::malloc(n);
  return std::aligned_alloc(align, (n + align - 1) / align * align);
}

void* Allocate(std::size_t n, std::size_t align) noexcept {
  if (!armed || !shortage) return Raw(n, align);
  if (n > credit) {
    ++refusals;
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

}  // namespace sys

void* operator new(std::size_t n) { return sys::AllocateOrThrow(n, 0); }
void* operator new[](std::size_t n) { return sys::AllocateOrThrow(n, 0); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return sys::Allocate(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return sys::Allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) {
  return sys::AllocateOrThrow(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return sys::AllocateOrThrow(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return sys::Allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return sys::Allocate(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { sys::Free(p); }
void operator delete[](void* p) noexcept { sys::Free(p); }
void operator delete(void* p, std::size_t) noexcept { sys::Free(p); }
void operator delete[](void* p, std::size_t) noexcept { sys::Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { sys::Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { sys::Free(p); }
void operator delete(void* p, std::align_val_t) noexcept { sys::Free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { sys::Free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { sys::Free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { sys::Free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { sys::Free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { sys::Free(p); }

namespace {

int step_no = 0;  // for messages

[[gnu::format(printf, 2, 3)]] void Require(bool ok, const char* fmt, ...) {
  if (ok) return;
  std::fprintf(stderr, "loop_fuzz: step %d: ", step_no);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
  std::abort();
}

constexpr int kClients = 8;
constexpr std::size_t kBudgets[8] = {4 << 10,  6 << 10,  8 << 10,   16 << 10,
                                     32 << 10, 64 << 10, 256 << 10, 4 << 20};
// One start well past 2^32 and one just short of it, where the loop's 32-bit deadlines wrap.
constexpr long long kStarts[4] = {1'000'000, (1LL << 32) - 1'000, (1LL << 31) - 700, 5'000'000'000};
// Answer bodies: around the output high mark, and past the 1 MiB that makes the loop give memory
// back once it is no longer held.
constexpr std::size_t kSizes[16] = {0,     1,     50,    200,   1000,   4000,   8000,   8300,
                                    12000, 20000, 33000, 70000, 150000, 300000, 700000, 1100000};
// Header padding of a GET, or the body of a POST.
constexpr std::size_t kExtra[16] = {0,    20,    100,   300,   700,   1500,  3000,  5000,
                                    8000, 12000, 16000, 24000, 32000, 40000, 52000, 62000};
// Bytes of a request sent in one piece.
constexpr std::size_t kPieces[16] = {1,   2,    3,    7,    16,    40,    100,   250,
                                     600, 1500, 3000, 6000, 10000, 20000, 35000, 60000};
// Milliseconds the clock moves: around the trim delay (100) and the lingering time (2000).
constexpr long long kWaits[16] = {1,    10,   50,   99,   100,  101,  150,  500,
                                  1000, 1500, 1999, 2000, 2001, 2500, 4000, 100000};
constexpr long long kTrimDelay = 100;              // as the loop's
constexpr std::size_t kLingerBytes = 1024 * 1024;  // as the connection's
// All answers of one input together: room for a peak past 1 MiB and a second one below it, and
// little more, since megabyte answers are what makes an input slow.
constexpr std::size_t kAnswerBytes = 5u << 19;
constexpr int kSendBuffer = 16 * 1024;  // what the listener gives accepted sockets
constexpr int kMaxSteps = 256;
// What a shortage begins with: nothing, or room for a few small blocks, or for the spare again.
constexpr std::size_t kCredits[4] = {0, 4 << 10, 64 << 10, 1 << 20};
// Answers of at most this size leave the loop's buffers for an event (the handler's body and the
// event's output, each at most doubled as it grows) within the spare together: the one retry a
// refused answer has is enough for them. Past it, the asker may rightly pay.
constexpr std::size_t kSpareAnswer = http::kSpare / 6;
constexpr long kMaxRounds = 50000;  // per input
constexpr int kSettleRounds = 5000;

// The loop's clock: only the script's waits move it.
long long& now_ms = harness::fake_now;

// The states the loop was left in after each step, as coverage of their own: libFuzzer keeps an
// input that brings the loop to a state not seen before (which timer it has set, how much memory
// is held, how many connections it has), not only one that runs new code. A fault several steps
// deep, such as a timer left set after the memory it was for came back, is reached through the
// states on the way. `mem`: no shortage, one with the spare set aside, one with it spent, or the
// spare still spent after the shortage ended.
[[gnu::used, gnu::section("__libfuzzer_extra_counters")]] std::uint8_t states[4 * 3 * 8 * 4 * 3];

void Count(int mem, int timer, std::size_t used, std::size_t limit, std::size_t live,
           std::size_t idle) {
  int held = used == 0 ? 0 : used < (64u << 10) ? 1 : used < (1u << 20) ? 2 : 3;
  std::size_t at =
      static_cast<std::size_t>((mem * 3 + timer) * 8 + held * 2 + (used * 2 > limit ? 1 : 0));
  at = (at * 4 + std::min<std::size_t>(live, 3)) * 3 + std::min<std::size_t>(idle, 2);
  if (states[at] < 255) ++states[at];
}

// The answer body of a target is the target followed by one letter up to the size its last
// segment names, so every answer shows which request it belongs to and the client can check it
// byte for byte.
char Letter(std::string_view target) {
  unsigned sum = 0;
  for (unsigned char c : target) sum += c;
  return static_cast<char>('a' + sum % 26);
}

std::size_t SizeOf(std::string_view target) {
  std::size_t n = 0;
  for (std::size_t i = target.rfind('/') + 1; i < target.size(); ++i) {
    if (target[i] < '0' || target[i] > '9') return 0;
    n = std::min<std::size_t>(n * 10 + static_cast<std::size_t>(target[i] - '0'), kAnswerBytes);
  }
  return n;
}

// The largest answer body in one letter, made once per letter: a body is written in one piece.
std::string_view Block(char letter) {
  static std::string blocks[26];
  std::string& b = blocks[static_cast<std::size_t>(letter - 'a')];
  if (b.empty()) b.assign(kSizes[15], letter);
  return b;
}

class echo_handler final : public http::handler {
 public:
  void ServeHTTP(http::response_writer& w, const http::request& req) const override {
    w.SetContentType("text/plain");
    w.Write(req.target);
    std::size_t want = SizeOf(req.target);
    if (want > req.target.size())
      w.Write(Block(Letter(req.target)).substr(0, want - req.target.size()));
  }
};

using harness::FdOpen;

// Descriptors the process has open: an input must leave none behind, or millions of runs would
// run out of them.
std::size_t OpenDescriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// The loop has ended its side: shut it down (a lingering close) or closed it.
bool PeerShut(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  ::poll(&p, 1, 0);
  return p.revents & (POLLRDHUP | POLLHUP);
}

enum class kind : std::uint8_t { plain, close, bad };  // bad: HTTP/1.1 without Host, a 400

struct request {
  std::string target;
  std::size_t body = 0;  // length of its answer's body
  kind how = kind::plain;
  std::uint64_t start = 0, head_end = 0, end = 0;  // offsets in the client's byte stream
};

// How far a client's answers have been matched.
struct progress {
  std::size_t answered = 0;
  bool done = false;  // a last answer arrived (to Connection: close, a bad request, or a 503)
  bool got503 = false;
};

struct client {
  int fd = -1;    // our end; -1: the slot is free
  int peer = -1;  // the loop's end: its number stays ours to check until the loop closes it
  bool peer_open = false;
  bool ended = false;  // the loop shut its side or closed it
  long long ended_at = 0;
  bool reading = true;
  bool half_closed = false;
  bool broken = false;  // a send failed: the loop has closed
  bool any_read = false;
  std::vector<request> reqs;
  std::string stream;        // bytes from offset `sent` on: made, not yet sent
  std::uint64_t sent = 0;    // bytes that left
  std::uint64_t queued = 0;  // bytes the script has let go; the rest of a piecewise request waits
  std::size_t complete = 0;  // requests sent in full
  std::size_t terminal = SIZE_MAX;  // the first request after which the loop answers no more
  std::string in;                   // received and not yet matched
  progress got;
  int connect_step = 0;
  int last_sure = 0;    // the last step the loop surely heard from it (connected, or bytes arrived)
  int last_read = 0;    // the last step it read bytes (the loop may hear of it then)
  int hold_since = -1;  // the step its piecewise request began, when it held nothing before
  std::size_t hold_req = 0;
  std::uint64_t hold_sent = 0;  // what it had sent then
  int clean_step = -1;          // the last step after which it surely held nothing
  // What the loop can hold for it since it last held nothing: a bound on its budget charge.
  std::uint64_t acc_req = 0, acc_ans = 0;
  bool pressure = false;  // since then, the budget could have run short
};

std::size_t Expected(const client& c) {
  return c.terminal == SIZE_MAX ? c.complete : std::min(c.complete, c.terminal + 1);
}
bool InProgress(const client& c) { return !c.reqs.empty() && c.reqs.back().end > c.sent; }
bool Partial(const client& c) {
  return c.complete < c.reqs.size() && c.sent > c.reqs[c.complete].start;
}
bool MidHead(const client& c) { return Partial(c) && c.sent < c.reqs[c.complete].head_end; }
// Holding since hold_since for sure: still on the piecewise request it began then, and it has not
// sent the loop enough since to count as young again (what a holder must move, as the loop's).
constexpr std::uint64_t kProgressBytes = 4096;
// Bytes of a head not yet whole never count: the loop carries them without parsing them away.
bool Holds(const client& c) {
  return !c.ended && c.hold_since >= 0 && c.complete == c.hold_req && Partial(c) &&
         (c.sent < c.reqs[c.complete].head_end || c.sent - c.hold_sent < kProgressBytes);
}
std::uint64_t Bound(const client& c) { return 4 * c.acc_req + 2 * c.acc_ans + 4096; }

struct answer {
  int status = 0;
  bool close = false;
  std::string_view body;
  std::size_t size = 0;
};

// One answer from the front of `s`; false when it has not all arrived.
bool Cut(std::string_view s, int k, answer& a) {
  std::size_t end = s.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    Require(s.size() < 4096, "client %d: no end of an answer's head in %zu bytes", k, s.size());
    return false;
  }
  std::string_view head = s.substr(0, end + 2);
  Require(head.starts_with("HTTP/1.1 ") && head.size() > 12 && head[12] == ' ',
          "client %d: not a status line: %.40s", k, head.data());
  a.status = (head[9] - '0') * 100 + (head[10] - '0') * 10 + (head[11] - '0');
  constexpr std::string_view key = "\r\nContent-Length: ";
  std::size_t at = head.find(key);
  Require(at != std::string_view::npos, "client %d: an answer without Content-Length", k);
  std::size_t length = 0;
  for (std::size_t i = at + key.size(); i < head.size() && head[i] >= '0' && head[i] <= '9'; ++i)
    length = length * 10 + static_cast<std::size_t>(head[i] - '0');
  a.close = head.find("\r\nConnection: close\r\n") != std::string_view::npos;
  if (s.size() < end + 4 + length) return false;
  a.body = s.substr(end + 4, length);
  a.size = end + 4 + length;
  return true;
}

void Match(const client& c, int k, const answer& a, progress& p) {
  Require(!p.done, "client %d: bytes after the connection's last answer (status %d)", k, a.status);
  if (a.status == 503) {
    std::size_t seen = c.complete + (Partial(c) ? 1 : 0);
    Require(a.close, "client %d: a 503 that keeps the connection", k);
    Require(p.answered < seen, "client %d: a 503 with no request left to refuse", k);
    p.got503 = p.done = true;
    return;
  }
  Require(p.answered < c.complete, "client %d: answer %zu (status %d) but only %zu requests sent",
          k, p.answered, a.status, c.complete);
  const request& r = c.reqs[p.answered];
  int want = r.how == kind::bad ? 400 : 200;
  Require(a.status == want, "client %d: answer %zu to %s is %d, not %d", k, p.answered,
          r.target.c_str(), a.status, want);
  Require(a.close == (r.how != kind::plain), "client %d: answer %zu to %s %s Connection: close", k,
          p.answered, r.target.c_str(), a.close ? "has" : "lacks");
  if (r.how != kind::bad) {
    bool same = a.body.size() == r.body && a.body.starts_with(r.target);
    std::size_t rest = a.body.size() - std::min(a.body.size(), r.target.size());
    same = same && a.body.substr(r.target.size()) == Block(Letter(r.target)).substr(0, rest);
    Require(same, "client %d: answer %zu is not the one to %s (%zu bytes, want %zu)", k, p.answered,
            r.target.c_str(), a.body.size(), r.body);
  }
  ++p.answered;
  if (r.how != kind::plain) p.done = true;
}

// Matches the whole answers at the front of `s`; how many bytes they take.
std::size_t Scan(const client& c, int k, std::string_view s, progress& p) {
  std::size_t pos = 0;
  answer a;
  while (pos < s.size() && Cut(s.substr(pos), k, a)) {
    Match(c, k, a, p);
    pos += a.size;
  }
  return pos;
}

// What a step may explain, taken before its move.
struct step_info {
  int op = 0;
  int actor = -1;
  bool budget_may = false;  // the move can make a connection ask for memory
  bool reap = false;
  std::uint32_t asked = 0;
  int shield = -1;               // a client that must survive the round of the ask
  bool shortage = false;         // the system refuses memory beyond what the loop frees
  std::uint64_t actor_sent = 0;  // what the actor had sent before its move
  std::uint64_t reaped_before = 0;
  std::array<bool, kClients> idle{};       // idle when the reaping was asked for
  std::array<bool, kClients> lingering{};  // a lingering close then
  std::array<bool, kClients> holder{};     // neither: a request in flight or answers withheld
  std::array<bool, kClients> evictable{};  // holds only a piecewise request, reads, left alone
  std::array<bool, kClients> mid_head{};
  std::array<bool, kClients> clean{};  // held nothing and was owed nothing (during a shortage)
  std::array<int, kClients> hold_since{};
  std::vector<int> gone;      // the loop's ends of clients closed by this step
  bool actor_clean = false;   // the actor held nothing and was owed nothing before its move
  bool actor_small = true;    // each answer the actor asked for in its move is within kSpareAnswer
  bool spare_at_hand = true;  // the loop had its spare when the step began
};

class script {
 public:
  script(std::size_t budget, long long start) : loop_(handler_, budget), budget_(budget) {
    now_ms = start;
    loop_.SetClock(harness::FakeClock);
    Require(!loop_.Open(), "cannot open the event loop");
    static const bool trace = std::getenv("LOOP_FUZZ_TRACE") != nullptr;
    trace_ = trace;
    if (trace_) std::fprintf(stderr, "budget %zu, clock at %lld\n", budget, start);
  }
  ~script() {
    for (client& c : c_)
      if (c.fd >= 0) ::close(c.fd);
  }
  script(const script&) = delete;
  script& operator=(const script&) = delete;

  // One step from the front of [p, end); false when the input has run out.
  bool Step(const std::uint8_t*& p, const std::uint8_t* end);

 private:
  bool Arg(const std::uint8_t*& p, const std::uint8_t* end, std::uint8_t& v) {
    if (p == end) return false;
    v = *p++;
    return true;
  }
  bool Usable(int k) const {
    const client& c = c_[k];
    return c.fd >= 0 && !c.half_closed && !c.broken;
  }
  void Connect(step_info& s, std::uint8_t a);
  void Generate(int k, kind how, bool post, std::size_t extra, std::size_t size_class);
  void Send(int k, std::uint8_t a, std::uint8_t b);
  void Piece(int k, std::uint8_t a, std::uint8_t b);
  void Close(step_info& s, int k, bool abrupt);
  void Ask(step_info& s, std::uint32_t n);
  bool Pump(int k);
  bool Receive(int k);
  void Consume(int k);
  void DrainAll(int k);
  bool Delivered(int k);
  bool Clean(int k);
  void Settle(int shield);
  // The loop's own calls, their allocations the system's to grant or refuse.
  void Run() {
    sys::armed = true;
    loop_.RunOnce(0);
    sys::armed = false;
  }
  bool Hand(int fd) {
    sys::armed = true;
    bool queued = loop_.Add(fd);
    sys::armed = false;
    return queued;
  }
  void Round();  // one round of the loop, its books checked
  bool EpollReady() const { return harness::EpollReady(loop_); }
  // The next round would not wait.
  bool Busy() const { return harness::WouldNotWait(loop_); }
  void Explain(const step_info& s, int k, std::vector<int>& reaped);
  std::uint64_t Most() const;
  void Verify(const step_info& s);

  echo_handler handler_;
  http::event_loop loop_;
  std::size_t budget_;
  std::array<client, kClients> c_{};
  std::size_t answers_left_ = kAnswerBytes;
  unsigned seq_ = 0;
  long rounds_ = 0;
  int shortage_end_ = 0;  // the step the last shortage ended in
  bool trace_ = false;
};

void script::Connect(step_info& s, std::uint8_t a) {
  int k = 0;
  while (k < kClients && c_[k].fd >= 0) ++k;
  if (k == kClients) return;
  const harness::socket_pair sv = harness::Pair(kSendBuffer);
  Require(sv.client >= 0, "socketpair failed");
  Require(Hand(sv.server), "the loop refused a socket");
  client& c = c_[k];
  c = client{};
  c.fd = sv.client;
  c.peer = sv.server;
  c.peer_open = true;
  c.connect_step = c.last_sure = step_no;
  if (s.shortage) {
    // Its adoption asks for memory the system may refuse.
    s.actor = k;
    s.actor_clean = true;
    s.budget_may = true;
  }
  if (a & 8) {
    // The request comes before the round that takes the socket over. That round registers it
    // under its connection and the next answers it in its turn, with no sleep between; or, while
    // the system refuses memory, the connection may be refused (Verify says when it may).
    Generate(k, kind::plain, false, 0, 1);
    c.queued = c.sent + c.stream.size();
    Pump(k);
    char byte;
    auto done = [&] {
      return ::recv(c.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1 ||
             (s.shortage && !FdOpen(c.peer));
    };
    for (int i = 0; i < 2 && !done(); ++i) {
      Require(Busy(), "a handed-over connection with a request waiting, yet the loop would sleep");
      Round();
    }
    Require(done(), "two rounds after the hand-over left client %d's request unanswered", k);
    return;
  }
  // Asked for in the round that adopts it: that round must not close it. Not while the system
  // refuses memory: that round may refuse the newcomer for want of it, which is not a reaping.
  if ((a & 1) && !s.shortage) {
    s.shield = k;
    Ask(s, ((a >> 1) & 3) + 1);
  }
}

void script::Round() {
  Run();
  ++rounds_;
  std::string audit = loop_.Audit();
  Require(audit.empty(), "after a round of the step: %s", audit.c_str());
}

void script::Generate(int k, kind how, bool post, std::size_t extra, std::size_t size_class) {
  client& c = c_[k];
  std::size_t size = std::min(kSizes[size_class], answers_left_);
  answers_left_ -= size;
  request r;
  r.target = "/" + std::to_string(k) + "/" + std::to_string(seq_++) + "/" + std::to_string(size);
  r.how = how;
  std::string text = (post ? "POST " : "GET ") + r.target + " HTTP/1.1\r\n";
  if (how != kind::bad) text += "Host: a\r\n";
  if (post) {
    text += "Content-Length: " + std::to_string(extra) + "\r\n";
  } else if (extra > 0) {
    text += "X-Pad: " + std::string(extra, 'p') + "\r\n";
  }
  if (how == kind::close) text += "Connection: close\r\n";
  text += "\r\n";
  r.start = c.sent + c.stream.size();
  r.head_end = r.start + text.size();
  if (post) text.append(extra, 'q');
  r.end = r.start + text.size();
  r.body = std::max(size, r.target.size());
  // Made here, not in the handler: the loop's calls may find memory short, the script's never.
  Block(Letter(r.target));
  c.stream += text;
  c.acc_req += text.size();
  c.acc_ans += r.body + 512;
  if (how != kind::plain && c.terminal == SIZE_MAX) c.terminal = c.reqs.size();
  c.reqs.push_back(std::move(r));
}

// a: client (bits 0-2), requests (bits 3-4; none: only finish the piecewise one), what they are
// (bits 5-7: plain GETs; the first with Connection: close, the rest dropped unanswered; padded
// GETs; the last with Connection: close; the last bad; POSTs); b: answer size (low four bits),
// padding or body (high four bits).
void script::Send(int k, std::uint8_t a, std::uint8_t b) {
  if (!Usable(k)) return;
  client& c = c_[k];
  int count = (a >> 3) & 3;
  int what = a >> 5;
  for (int i = 0; i < count; ++i) {
    bool last = i == count - 1;
    kind how = (i == 0 && what == 2) || (last && what == 4) ? kind::close
               : last && what == 5                          ? kind::bad
                                                            : kind::plain;
    bool post = what >= 6;
    std::size_t extra = what == 3 || post ? kExtra[b >> 4] : 0;
    Generate(k, how, post, extra, b & 15);
  }
  c.queued = c.sent + c.stream.size();
  Pump(k);
}

// Sends a piece of a request, never its last byte: starts one (a GET padded, or a POST with a
// body when bit 3 of a is set, padding or body from the high four bits of a, answer size from the
// low four bits of b) or goes on with the one begun; the piece's length from the high bits of b.
void script::Piece(int k, std::uint8_t a, std::uint8_t b) {
  if (!Usable(k)) return;
  client& c = c_[k];
  if (!InProgress(c)) {
    bool clean = Clean(k);
    bool post = a & 8;
    std::size_t extra = kExtra[a >> 4] + (post ? 1 : 0);
    Generate(k, kind::plain, post, extra, b & 15);
    if (clean) {
      c.hold_since = step_no;
      c.hold_req = c.reqs.size() - 1;
      c.hold_sent = c.sent;
    }
  }
  std::uint64_t last = c.reqs.back().end - 1;
  if (c.queued >= last) return;  // all but the last byte is on its way already
  c.queued = std::min(c.queued + kPieces[b >> 4], last);
  Pump(k);
}

void script::Close(step_info& s, int k, bool abrupt) {
  client& c = c_[k];
  if (c.fd < 0) return;
  // Reading what has come first makes it a plain close; leaving it unread, a reset.
  if (!abrupt) DrainAll(k);
  ::close(c.fd);
  if (c.peer_open) s.gone.push_back(c.peer);
  c = client{};
}

void script::Ask(step_info& s, std::uint32_t n) {
  s.reap = true;
  s.asked = n;
  for (int k = 0; k < kClients; ++k) {
    const client& c = c_[k];
    if (c.fd < 0 || !c.peer_open) continue;
    s.idle[k] = c.connect_step < step_no && Clean(k);
    s.lingering[k] = c.ended;
    s.holder[k] = !c.ended && !s.idle[k] && c.connect_step < step_no;
  }
  loop_.AskToReap(n);
}

bool script::Pump(int k) {
  client& c = c_[k];
  bool moved = false;
  while (c.queued > c.sent && !c.broken) {
    ssize_t n = ::send(c.fd, c.stream.data(), c.queued - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.sent += static_cast<std::uint64_t>(n);
      c.stream.erase(0, static_cast<std::size_t>(n));
      c.last_sure = step_no;
      moved = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    c.broken = true;  // the loop has closed: what was not sent never will be
  }
  while (c.complete < c.reqs.size() && c.reqs[c.complete].end <= c.sent) ++c.complete;
  return moved;
}

void script::Consume(int k) {
  client& c = c_[k];
  std::size_t used = Scan(c, k, c.in, c.got);
  c.in.erase(0, used);
}

bool script::Receive(int k) {
  client& c = c_[k];
  if (!c.reading) return false;
  harness::inbox got;  // whether the loop ended its side is for Verify to find out
  if (!harness::Read(c.fd, got)) return false;
  c.in += got.bytes;
  c.any_read = true;
  c.last_read = step_no;
  Consume(k);
  return true;
}

void script::DrainAll(int k) {
  bool reading = c_[k].reading;
  c_[k].reading = true;
  Receive(k);
  c_[k].reading = reading;
}

// Every answer owed has reached the client's socket (read or not).
bool script::Delivered(int k) {
  client& c = c_[k];
  if (c.reading) return c.got.answered == Expected(c) && c.in.empty();
  static char buf[1 << 20];
  ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
  std::string all = c.in;
  if (n > 0) all.append(buf, static_cast<std::size_t>(n));
  progress p = c.got;
  std::size_t used = Scan(c, k, all, p);
  return p.answered == Expected(c) && used == all.size();
}

// The loop holds nothing for it and owes it nothing: between requests, or never sent a byte.
bool script::Clean(int k) {
  const client& c = c_[k];
  return c.fd >= 0 && c.peer_open && !c.ended && !c.half_closed && !c.broken && !InProgress(c) &&
         c.terminal == SIZE_MAX && Delivered(k);
}

// Runs rounds without blocking until nothing moves; readers read after every round. Then, with
// the clock stopped, the next wait must not be 0: a reaping left undone, or a trim or lingering
// deadline at or before now, would all have been done by the rounds just run, so a 0 here is a
// timer the loop will never clear, and a server that returns from every wait at once.
void script::Settle(int shield) {
  struct books {
    std::size_t live, idle, used;
    std::uint64_t reaped;
    std::uint32_t reaping;
    bool operator==(const books&) const = default;
  };
  books last{};
  int still = 0;
  for (int i = 0; i < kSettleRounds; ++i) {
    Run();
    ++rounds_;
    std::string audit = loop_.Audit();
    Require(audit.empty(), "after round %d of the step: %s", i + 1, audit.c_str());
    if (i == 0 && shield >= 0)
      Require(FdOpen(c_[shield].peer),
              "reaping closed client %d in the round it was asked for, though that round listed "
              "it",
              shield);
    bool moved = false;
    for (int k = 0; k < kClients; ++k) {
      if (c_[k].fd < 0) continue;
      moved |= Pump(k);
      moved |= Receive(k);
    }
    books now{loop_.live(), loop_.idle_count(), loop_.budget().used(), loop_.reaped(),
              loop_.owed_reaps()};
    if (!(now == last)) moved = true;
    last = now;
    still = moved ? 0 : still + 1;
    // Work due at once may take a round or two more; past that it is a spin.
    if (still >= 2 && (!Busy() || still >= 10)) break;
  }
  Require(still >= 2, "bytes still move after %d rounds", kSettleRounds);
  // A connection put back on epoll's ready list (its turn after a bounded read) shows there, not
  // in the loop's timers.
  Require(!EpollReady(),
          "nothing left to do, yet the epoll set reports events every round: the loop would spin "
          "(live %zu, next wait %d)",
          loop_.live(), loop_.Timeout());
  Require(loop_.Timeout() != 0,
          "nothing left to do and the clock stopped, yet the next round would not wait "
          "(reaping %u, live %zu, budget used %zu): the loop would spin",
          loop_.owed_reaps(), loop_.live(), loop_.budget().used());
}

// Why the loop ended its side of client k in this step: it must be a reason the script gave. A
// request of its own (Connection: close, a bad request), answered in full; the client ending its
// stream, answered in full; reaping (in a step that asks for it, and nowhere else); or memory,
// in a step where a connection may ask for it and only when what the loop could hold passes the
// budget or the system refuses memory (then never one that held nothing and did nothing). One
// that only held a piecewise request and did nothing is evicted with a 503 when mid-head, and
// never while someone who began holding earlier keeps memory.
void script::Explain(const step_info& s, int k, std::vector<int>& reaped) {
  client& c = c_[k];
  bool full = c.got.answered == Expected(c) && c.in.empty() && !c.got.got503;
  if (trace_)
    std::fprintf(stderr, "  client %d ended (%s): answers %zu of %zu%s, %zu bytes left over\n", k,
                 c.peer_open ? "lingers" : "closed", c.got.answered, Expected(c),
                 c.got.got503 ? ", then 503" : "", c.in.size());
  if (s.reap) {
    // Nothing else in a reaping step can end a connection.
    Require(!c.peer_open, "client %d: a lingering close began in a step that only reaps", k);
    if (s.idle[k] || k == s.shield)
      Require(full, "reaping closed idle client %d, which was owed answers (%zu of %zu)", k,
              c.got.answered, Expected(c));
    else
      Require(s.holder[k], "reaping closed client %d, which was neither idle nor holding", k);
    reaped.push_back(k);
    return;
  }
  if (full && c.got.done)
    return;  // it asked to close, or sent a bad request: answered, then closed
  if (c.half_closed && full) return;  // the client ended its stream; everything was answered
  Require(s.budget_may,
          "client %d was closed in a step (op %d) that gives no reason: no request of its asked "
          "for it, no memory was asked for, no reaping (answers %zu of %zu%s)",
          k, s.op, c.got.answered, Expected(c), c.got.got503 ? ", then 503" : "");
  if (s.shortage) {
    // The system refused memory: that may cost a holder, or the one whose move asked for memory;
    // never one that held nothing and did nothing.
    Require(!s.clean[k] || k == s.actor,
            "client %d held nothing and did nothing, yet was closed while the system refused "
            "memory",
            k);
  } else {
    // Memory the system refused no longer explains anything once the shortage is over.
    Require(c.pressure,
            "client %d was refused as if memory ran short, yet everything the loop could hold "
            "fits its budget of %zu%s",
            k, budget_, shortage_end_ > 0 ? ", and the system's shortage is over" : "");
  }
  if (!s.evictable[k] || k == s.actor) return;
  // It held only a piecewise request and did nothing: evicted to make room for someone else.
  Require(c.got.got503 || !s.mid_head[k], "client %d was evicted mid-head without a 503", k);
  for (int y = 0; y < kClients; ++y) {
    const client& o = c_[y];
    if (y == k || o.fd < 0 || !o.peer_open || !Holds(o)) continue;
    Require(o.hold_since > s.hold_since[k],
            "client %d (holding since step %d) was evicted while client %d, holding since step "
            "%d, kept its memory",
            k, s.hold_since[k], y, o.hold_since);
  }
}

// After every step: each connection the loop ended has a reason (Explain); reaping closed no more
// than asked, in its order, and counts what it closed; a closed client's socket is gone on the
// loop's side; a client that reads has all its answers, in order; the loop's count of
// connections and its budget agree with the sockets open; its next wait agrees with its timers.
void script::Verify(const step_info& s) {
  // What the loop ended in this step.
  std::vector<int> ended;
  std::vector<int> lingered;  // lingering closes that reaping ended
  for (int k = 0; k < kClients; ++k) {
    client& c = c_[k];
    if (c.fd < 0) continue;
    bool was_open = c.peer_open;
    if (c.peer_open && !FdOpen(c.peer)) c.peer_open = false;
    if (!c.ended && (!c.peer_open || PeerShut(c.fd))) {
      c.ended = true;
      c.ended_at = now_ms;
      DrainAll(k);  // it has written all it will
      ended.push_back(k);
    } else if (c.ended && was_open && !c.peer_open) {
      if (trace_) std::fprintf(stderr, "  client %d: lingering close over\n", k);
      if (s.reap) {
        Require(s.lingering[k], "client %d: reaping ended a lingering close begun meanwhile", k);
        lingered.push_back(k);
        continue;
      }
      Require(now_ms >= c.ended_at + http::kLingerMillis || c.half_closed || c.sent > kLingerBytes,
              "client %d: a lingering close ended after %lld ms, with the client still there", k,
              now_ms - c.ended_at);
    }
  }
  std::vector<int> reaped;
  for (int k : ended) Explain(s, k, reaped);
  // While the system refuses memory, an actor that held only its piecewise request and sends more
  // of it is judged as a clean one is: by the holders older than it.
  bool held = s.shortage && (s.op == 1 || s.op == 2) && s.evictable[s.actor];
  if ((s.actor_clean || held) && std::find(ended.begin(), ended.end(), s.actor) != ended.end()) {
    const client& a = c_[s.actor];
    bool own = a.got.answered == Expected(a) && a.in.empty() && !a.got.got503 && a.got.done;
    if (!own) {
      // A piece from a clean client is read in one event, which passes the budget once: either
      // older holders make the room or the served one goes, never both. Memory the system refuses
      // may take both: the holders give the spare back oldest first, and the served one is next.
      if (s.op == 2 && !s.shortage)
        for (int k : ended)
          Require(k == s.actor || !s.evictable[k],
                  "client %d was evicted for nothing: client %d, whose piece passed the budget, "
                  "was evicted as well",
                  k, s.actor);
      // The served one goes only when the holders older than it cannot make the room together:
      // then it and everyone younger hold more than the budget. Memory the system refuses never
      // costs it while an older holder stays and the loop had its spare: the spare lets its
      // allocation through and the holders older than it give the spare back first. Without
      // the spare (the holders gave up what was refused and the spare's size again, and the
      // system still would not grant it), the one that asked pays and the holders are asked
      // again. So with an older one kept, only the budget rule explains its end (or an answer
      // larger than the spare covers, or a spare missing when the step began).
      int since = s.actor_clean ? step_no : s.hold_since[s.actor];
      std::uint64_t rest = 0;
      int kept = -1;
      for (int x = 0; x < kClients; ++x) {
        const client& o = c_[x];
        if (o.fd < 0) continue;
        bool older = x != s.actor && o.peer_open && !o.ended && Holds(o) && s.hold_since[x] >= 0 &&
                     s.hold_since[x] < since;
        if (older) {
          kept = x;
          continue;
        }
        if (o.ended && std::find(ended.begin(), ended.end(), x) == ended.end()) continue;
        rest += Bound(o);
      }
      if (kept >= 0 && (!s.shortage || (s.actor_small && s.spare_at_hand)))
        Require(rest > budget_,
                "client %d was %s while client %d, holding since step %d, kept its memory, "
                "though everyone else together holds at most %llu of the budget of %zu",
                s.actor, s.shortage ? "refused for memory the system refused" : "evicted", kept,
                s.hold_since[kept], static_cast<unsigned long long>(rest), budget_);
    }
  }
  // Once the shortage is over the system grants the spare again, and the first event takes it
  // back: a loop left without one would make the next refusal cost whoever asked.
  if (!s.shortage && s.actor >= 0 && c_[s.actor].fd >= 0 && c_[s.actor].sent > s.actor_sent)
    Require(!loop_.budget().spent(),
            "the spare is still spent though the system's shortage is over and client %d sent "
            "the loop bytes",
            s.actor);
  reaped.insert(reaped.end(), lingered.begin(), lingered.end());

  std::uint64_t delta = loop_.reaped() - s.reaped_before;
  if (trace_)
    std::fprintf(stderr,
                 "  reaped %llu, live %zu, idle %zu, budget used %zu, next wait %d, spare %s, "
                 "%llu allocations refused\n",
                 static_cast<unsigned long long>(delta), loop_.live(), loop_.idle_count(),
                 loop_.budget().used(), loop_.Timeout(),
                 loop_.budget().spent() ? "spent" : "set aside",
                 static_cast<unsigned long long>(sys::refusals));
  Require(loop_.owed_reaps() == 0, "reaping left %u undone", loop_.owed_reaps());
  if (s.reap) {
    Require(delta <= s.asked, "asked to reap %u, reaped %llu", s.asked,
            static_cast<unsigned long long>(delta));
    Require(reaped.size() == delta, "the loop counts %llu reaped, but %zu connections closed",
            static_cast<unsigned long long>(delta), reaped.size());
    // Reaping goes lingering closes first (earliest end first), then whoever has given nothing
    // longest: an idle connection counted from its last event, a holder from when it began to
    // hold (oldest first across both). Asked for more than it closed, it has run out of all.
    if (delta < s.asked)
      Require(loop_.live() == 0, "asked to reap %u, reaped %llu, and %zu connections are left",
              s.asked, static_cast<unsigned long long>(delta), loop_.live());
    for (int y = 0; y < kClients; ++y) {
      const client& o = c_[y];
      if (o.fd < 0 || !o.peer_open) continue;
      bool idle = !o.ended && (s.idle[y] || y == s.shield) && Clean(y);
      bool silent = idle && o.sent == 0 && !o.any_read && o.connect_step < step_no;
      bool holds = Holds(o);
      for (int x : reaped) {
        const client& r = c_[x];
        bool was_idle = s.idle[x] || x == s.shield;
        Require(s.lingering[x] || !(o.ended && s.lingering[y]),
                "reaping closed client %d (%s) while client %d was lingering", x,
                was_idle ? "idle" : "holding memory", y);
        if (s.lingering[x] && o.ended && s.lingering[y])
          Require(o.ended_at >= r.ended_at,
                  "reaping ended client %d's lingering close (begun at %lld) before client %d's "
                  "(begun at %lld)",
                  x, r.ended_at, y, o.ended_at);
        if (s.holder[x] && holds)
          Require(o.hold_since > r.clean_step,
                  "reaping closed client %d (holding since after step %d) before client %d, "
                  "holding since step %d",
                  x, r.clean_step, y, o.hold_since);
        if (was_idle && holds)
          Require(o.hold_since >= r.last_sure,
                  "reaped idle client %d (last heard from in step %d) before client %d, holding "
                  "since step %d",
                  x, r.last_sure, y, o.hold_since);
        // A holder goes only once every idle connection quiet since before its hold is gone.
        if (s.holder[x] && s.hold_since[x] >= 0 && s.idle[y] && y != s.shield && idle)
          Require(std::max(o.last_sure, o.last_read) >= s.hold_since[x],
                  "reaped client %d (holding since step %d) before idle client %d, quiet "
                  "since step %d",
                  x, s.hold_since[x], y, std::max(o.last_sure, o.last_read));
        if (s.holder[x] && s.hold_since[x] >= 0 && silent)
          Require(o.connect_step >= s.hold_since[x],
                  "reaped client %d (holding since step %d) before client %d, silent since it "
                  "connected in step %d",
                  x, s.hold_since[x], y, o.connect_step);
        // One that did nothing since it connected is older than anyone the loop heard from
        // later, and idle ones go oldest first.
        if (was_idle && silent)
          Require(r.last_sure <= o.connect_step,
                  "reaped client %d (last heard from in step %d) before client %d, silent since "
                  "it connected in step %d",
                  x, r.last_sure, y, o.connect_step);
      }
    }
  } else {
    Require(delta == 0, "reaped %llu connections without being asked",
            static_cast<unsigned long long>(delta));
  }

  for (int fd : s.gone)
    Require(!FdOpen(fd), "the loop kept its socket %d after the client closed its end", fd);

  std::size_t open = 0;
  bool owes = false;  // some connection may rightly hold memory
  long long linger_end = -1;
  for (int k = 0; k < kClients; ++k) {
    client& c = c_[k];
    if (c.fd < 0) continue;
    open += c.peer_open;
    if (c.ended && c.peer_open) {
      long long until = c.ended_at + http::kLingerMillis;
      Require(now_ms < until, "client %d: a lingering close outlived its %d ms", k,
              http::kLingerMillis);
      if (linger_end < 0 || until < linger_end) linger_end = until;
    }
    if (c.peer_open && !c.ended) {
      if (c.reading) {
        Require(c.got.answered == Expected(c) && c.in.empty(),
                "client %d reads, yet %zu of its %zu requests are answered (%zu bytes of a "
                "partial answer)",
                k, c.got.answered, Expected(c), c.in.size());
        Require(c.sent == c.queued || c.broken, "client %d: the loop stopped reading its requests",
                k);
        Require(!c.half_closed, "client %d ended its stream, was answered, and is still open", k);
      } else if (c.half_closed) {
        Require(!Delivered(k), "client %d ended its stream, was answered, and is still open", k);
      }
      if (!c.reading || InProgress(c) || c.sent != c.queued) owes = true;
    }
    // Bookkeeping for later steps.
    if (c.hold_since >= 0 &&
        (c.ended || c.complete > c.hold_req || (c.hold_since == step_no && c.sent < c.queued)))
      c.hold_since = -1;
    if (c.reading && !InProgress(c) && c.got.answered == Expected(c) && c.in.empty()) {
      c.acc_req = c.acc_ans = 0;
      c.pressure = false;
      if (c.peer_open && !c.ended && c.terminal == SIZE_MAX) c.clean_step = step_no;
    }
    if (c.ended && !c.peer_open) {
      ::close(c.fd);  // the loop is done with it: free the slot
      c = client{};
    }
  }
  Require(loop_.live() == open, "the loop has %zu connections, %zu sockets are open", loop_.live(),
          open);
  Require(owes || loop_.budget().used() == 0,
          "%zu bytes of the budget in use while every client is answered and idle",
          loop_.budget().used());
  int t = loop_.Timeout();
  int timer = t < 0 ? 0 : linger_end < 0 ? 1 : 2;  // none, a trim, a lingering close
  int mem = loop_.budget().spent() ? (sys::shortage ? 2 : 3) : (sys::shortage ? 1 : 0);
  Count(mem, timer, loop_.budget().used(), budget_, loop_.live(), loop_.idle_count());
  // The wait must match the timers the script knows of: a lingering close's end, or else at most
  // the trim delay (a trim due once memory has stayed given back).
  if (linger_end >= 0)
    Require(t > 0 && t <= linger_end - now_ms + 1,
            "a lingering close ends in %lld ms, yet the loop would wait %d", linger_end - now_ms,
            t);
  else
    Require(t == -1 || (t > 0 && t <= kTrimDelay + 1),
            "nothing lingers, yet the loop would wait %d ms", t);
}

std::uint64_t script::Most() const {
  std::uint64_t most = 0;
  for (const client& c : c_)
    if (c.fd >= 0 && c.peer_open && !c.ended) most += Bound(c);
  return most;
}

// Opcodes (first byte modulo 10) and their arguments:
//   0 connect a                 bit 0: ask to reap ((a >> 1) & 3) + 1 before any round runs;
//                               bit 3 (instead): a request and a round before the push
//   1 send a b                  whole requests (see Send)
//   2 piece a b                 part of a request (see Piece)
//   3 stop reading k            4 resume reading k
//   5 half-close k              6 close a: client a & 7, bit 3: without reading first (a reset)
//   7 wait a                    the clock moves kWaits[a & 15] ms
//   8 reap a b                  ask to reap (a & 7) + 1; bit 3: first a small request on b & 7
//   9 memory a                  bit 0: the system refuses the loop memory from now on, all but
//                               what the loop frees and kCredits[(a >> 1) & 3]; clear: it grants
//                               memory again
bool script::Step(const std::uint8_t*& p, const std::uint8_t* end) {
  std::uint8_t op = 0, a = 0, b = 0;
  if (!Arg(p, end, op)) return false;
  ++step_no;
  step_info s;
  s.op = op % 10;
  s.reaped_before = loop_.reaped();
  s.spare_at_hand = !loop_.budget().spent();
  s.shortage = sys::shortage;
  // Arguments first, so a step cut short by the end of the input does nothing.
  int nargs = s.op == 1 || s.op == 2 || s.op == 8 ? 2 : 1;
  if (!Arg(p, end, a) || (nargs == 2 && !Arg(p, end, b))) return false;
  int k = a & 7;
  if (trace_)
    std::fprintf(stderr, "step %d: op %d a %02x b %02x (clock %lld%s)\n", step_no, s.op, a, b,
                 now_ms, s.shortage ? ", memory short" : "");
  for (int x = 0; x < kClients; ++x) {
    const client& c = c_[x];
    s.hold_since[x] = c.hold_since;
    s.mid_head[x] = MidHead(c);
    s.evictable[x] = c.fd >= 0 && c.reading && c.hold_since >= 0 && !c.ended && !c.half_closed &&
                     c.complete == c.hold_req && Partial(c);
    if (s.shortage) s.clean[x] = Clean(x);
  }
  s.actor_sent = c_[k].sent;
  std::size_t answered = c_[k].complete;  // the first request the actor's move may finish
  std::uint64_t most = Most();
  switch (s.op) {
    case 0:
      Connect(s, a);
      break;
    case 1:
      s.actor = k;
      s.budget_may = true;
      s.actor_clean = Usable(k) && Clean(k);
      Send(k, a, b);
      break;
    case 2:
      s.actor = k;
      s.budget_may = true;
      s.actor_clean = Usable(k) && Clean(k);
      Piece(k, a, b);
      break;
    case 3:
      if (c_[k].fd >= 0) c_[k].reading = false;
      break;
    case 4:
      s.actor = k;
      s.budget_may = true;
      if (c_[k].fd >= 0) c_[k].reading = true;
      break;
    case 5:
      s.actor = k;
      s.budget_may = true;
      if (c_[k].fd >= 0 && !c_[k].half_closed) {
        client& c = c_[k];
        c.queued = c.sent;  // what is not sent yet never will be
        c.stream.clear();
        c.half_closed = true;
        c.last_sure = step_no;
        ::shutdown(c.fd, SHUT_WR);
      }
      break;
    case 6:
      s.actor = k;
      s.budget_may = true;  // the loop may still answer what it had read, and carry the rest
      Close(s, k, a & 8);
      break;
    case 7:
      now_ms += kWaits[a & 15];
      break;
    case 8: {
      int pre = (a & 8) ? b & 7 : -1;
      bool send = pre >= 0 && c_[pre].reading && c_[pre].connect_step < step_no && Clean(pre);
      Ask(s, (a & 7) + 1);
      if (send) {
        // Served in the round of the ask: that round must not close it, though the next may.
        Generate(pre, kind::plain, false, 0, 1);
        c_[pre].queued = c_[pre].sent + c_[pre].stream.size();
        Pump(pre);
        s.shield = pre;
        s.idle[pre] = true;  // idle again once answered
      }
      break;
    }
    case 9:
      if (!(a & 1) && sys::shortage) shortage_end_ = step_no;
      sys::shortage = a & 1;
      sys::credit = kCredits[(a >> 1) & 3];
      break;
  }
  if (s.op == 0) answered = 0;  // a newcomer
  if (s.actor >= 0)
    for (std::size_t i = answered; i < c_[s.actor].reqs.size(); ++i)
      s.actor_small = s.actor_small && c_[s.actor].reqs[i].body <= kSpareAnswer;
  // When the most the loop could hold in this step fits the budget, nobody may be refused for
  // memory. A client the step closed counts as it was before.
  most = std::max(most, Most());
  if (most > budget_)
    for (client& c : c_) c.pressure = true;
  Settle(s.shield);
  Verify(s);
  return rounds_ < kMaxRounds && step_no < kMaxSteps;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  step_no = 0;
  sys::shortage = false;
  sys::credit = 0;
  sys::refusals = 0;
  std::size_t before = OpenDescriptors();
  {
    script run(kBudgets[data[0] & 7], kStarts[(data[0] >> 3) & 3]);
    const std::uint8_t* p = data + 1;
    const std::uint8_t* end = data + size;
    while (run.Step(p, end)) {
    }
    sys::shortage = false;
  }
  std::size_t after = OpenDescriptors();
  Require(after == before, "the input left %zu descriptors open (%zu before, %zu after)",
          after - before, before, after);
  return 0;
}
