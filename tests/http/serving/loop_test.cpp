// The event loop's own books, driven on the test's thread with a clock of the test's: timers
// that must not spin, reaping that closes no more than asked, and a hand-over that fails
// without touching the loop.
#include "http/serving/loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "http/serving/loop_harness.h"

namespace {

using harness::kGet;
using harness::OpenHead;

class listing final : public http::handler {
 public:
  void ServeHTTP(http::response_writer& w, const http::request&) const override { w.Write("hi\n"); }
};

const std::string kHalf = "GET / HTTP/1.1\r\nHost: a\r\n";

class loop_test : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_.SetClock(harness::FakeClock);
    ASSERT_FALSE(loop_.Open());
  }
  int Connect() {
    std::error_code ec;
    int fd = run_.Connect(&ec);
    EXPECT_GE(fd, 0) << ec.message();
    return fd;
  }
  // A new connection that sends `bytes`, in a round of its own.
  int Arrive(std::string_view bytes) {
    int fd = Connect();
    Send(fd, bytes);
    Turn();
    return fd;
  }
  void Hangup(int fd) { run_.Hangup(fd); }
  void Send(int fd, std::string_view bytes) { ASSERT_TRUE(harness::Send(fd, bytes)); }
  void Turn() { run_.Turn(); }
  static bool Closed(int fd) { return harness::Closed(fd); }

  listing handler_;
  // Its clients hang up, and the loop sees them go, when the test ends.
  harness::driven_loop run_{handler_, 16u << 20};
  http::event_loop& loop_ = run_.loop();
};

TEST_F(loop_test, QuietLoopSleepsAfterMemoryComesBackBeforeItsTrim) {
  // Memory falls well below its peak, which arms a trim; before the trim is due, it comes back
  // near the peak. The trim has nothing to give, and a quiet loop must then wait for ever, not
  // find a timer in the past on every round.
  std::vector<int> first;
  for (int i = 0; i < 40; ++i) first.push_back(Connect());
  for (int fd : first) Send(fd, OpenHead(60000));
  Turn();
  for (int fd : first) Hangup(fd);
  Turn();
  EXPECT_GT(loop_.Timeout(), 0) << "memory given up: a trim is due soon";
  harness::fake_now += 30;
  for (int i = 0; i < 30; ++i) Send(Connect(), OpenHead(60000));
  Turn();
  harness::fake_now += 500;
  Turn();
  EXPECT_EQ(loop_.Timeout(), -1) << "nothing is due, yet the next round would not wait";
  EXPECT_EQ(loop_.Audit(), "");
}

TEST_F(loop_test, ReapingClosesAtMostWhatIsAskedOldestFirstAndNeverTheJustAdopted) {
  std::vector<int> idle;
  for (int i = 0; i < 6; ++i) idle.push_back(Connect());
  loop_.AskToReap(4);  // the round that adopts them may not close them
  loop_.RunOnce(0);
  EXPECT_EQ(loop_.reaped(), 0u);
  Turn();
  EXPECT_EQ(loop_.reaped(), 4u);
  EXPECT_EQ(loop_.owed_reaps(), 0u);
  for (std::size_t i = 0; i < idle.size(); ++i) EXPECT_EQ(Closed(idle[i]), i < 4) << i;
  // Asked for more than there is: the two left go, and the rest of the ask is dropped.
  loop_.AskToReap(100);
  Turn();
  EXPECT_EQ(loop_.reaped(), 6u);
  EXPECT_EQ(loop_.owed_reaps(), 0u);
  EXPECT_EQ(loop_.Timeout(), -1);
  EXPECT_EQ(loop_.Audit(), "");
}

TEST_F(loop_test, ReapingClosesLingeringFirstThenWhoeverHasGivenNothingLongest) {
  // Half-sent requests hold a descriptor each as surely as idle connections do. After lingering
  // closes, reaping takes whoever has given nothing longest: an idle connection counted from its
  // last request, a holder from when it began to hold. Each step below is a round of its own.
  int held_first = Arrive(kHalf);
  int idle_first = Arrive(kGet);
  int held_second = Arrive(kHalf);
  int idle_second = Arrive(kGet);
  Send(idle_first, kGet);  // asks again: now the youngest
  Turn();
  Arrive("GET / HTTP/1.1\r\n\r\n");  // no Host: 400 and a lingering close
  ASSERT_EQ(loop_.Audit(), "");
  const int open[] = {held_first, held_second, idle_second, idle_first};
  // How many of `open`, in order, reaping has closed after each ask.
  struct ask {
    std::uint32_t n;
    std::size_t gone;
  };
  std::uint64_t reaped = 0;
  for (ask a : {ask{1, 0}, ask{2, 2}, ask{1, 3}}) {
    loop_.AskToReap(a.n);
    Turn();
    reaped += a.n;
    EXPECT_EQ(loop_.reaped(), reaped);
    for (std::size_t i = 0; i < std::size(open); ++i)
      EXPECT_EQ(Closed(open[i]), i < a.gone) << "after " << reaped << " reaped: connection " << i;
    EXPECT_EQ(loop_.Audit(), "");
  }
}

TEST_F(loop_test, ReapingCountsAnIdleConnectionFromItsLastRequestAndAHolderFromItsLastProgress) {
  // An idle connection that asked again before an older one did is younger than it, and a
  // holder that began to hold after both is younger still.
  int quiet = Connect();
  int asked = Connect();
  Turn();
  Send(asked, kGet);
  Send(quiet, kGet);
  Turn();
  Send(asked, kGet);
  Turn();
  int holder = Arrive(kHalf);
  // An upload under way makes progress every round; silent newcomers arrived after it began.
  int upload = Arrive("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100000000\r\n\r\n");
  std::vector<int> silent = {Connect(), Connect()};
  Turn();
  for (int i = 0; i < 6; ++i) {
    Send(upload, std::string(1000, 'b'));
    Turn();
  }
  ASSERT_EQ(loop_.Audit(), "");
  const int order[] = {quiet, asked, holder, silent[0], silent[1], upload};
  for (std::size_t n = 1; n < std::size(order); ++n) {
    if (n == 1) Connect();  // the first ask comes with a newcomer, adopted in the same round
    loop_.AskToReap(1);
    Turn();
    ASSERT_EQ(loop_.reaped(), n);
    for (std::size_t i = 0; i < std::size(order); ++i)
      EXPECT_EQ(Closed(order[i]), i < n) << n << " reaped: connection " << i;
  }
  EXPECT_EQ(loop_.Audit(), "");
}

TEST_F(loop_test, NobodyIsEvictedWhenTheOlderHoldersCouldNotMakeEnoughRoom) {
  // Two small half-sent heads are older than a third that grows past what evicting both would
  // free: the third is refused, and the two keep their memory.
  harness::driven_loop run(handler_, 8192);
  http::event_loop& loop = run.loop();
  loop.SetClock(harness::FakeClock);
  ASSERT_FALSE(loop.Open());
  int fd[3];
  for (int& c : fd) {
    std::error_code ec;
    c = run.Connect(&ec);
    ASSERT_GE(c, 0) << ec.message();
  }
  Send(fd[0], kHalf);
  Send(fd[1], kHalf);
  run.Turn();
  Send(fd[2], OpenHead(7000));
  run.Turn();
  Send(fd[2], std::string(3000, 'x'));  // now past what the whole budget holds
  run.Turn();
  EXPECT_FALSE(Closed(fd[0]));
  EXPECT_FALSE(Closed(fd[1]));
  char buf[64] = {};
  EXPECT_GT(::recv(fd[2], buf, sizeof buf - 1, MSG_DONTWAIT), 0);
  EXPECT_EQ(std::string(buf).rfind("HTTP/1.1 503 ", 0), 0u) << buf;
  EXPECT_EQ(loop.Audit(), "");
  run.HangupAll();
  run.Turn();
  EXPECT_EQ(loop.live(), 0u);
  EXPECT_EQ(loop.budget().used(), 0u);
}

TEST_F(loop_test, LingeringCloseEndsOnTimeAndLeavesNoTimer) {
  int fd = Connect();
  Send(fd, "BAD\r\n\r\n");
  Turn();
  EXPECT_GT(loop_.Timeout(), 0);
  EXPECT_EQ(loop_.live(), 1u) << "lingering: the read side waits for the client";
  harness::fake_now += http::kLingerMillis;
  Turn();
  EXPECT_EQ(loop_.Timeout(), -1);
  EXPECT_EQ(loop_.live(), 0u);
  EXPECT_EQ(loop_.Audit(), "");
}

// Descriptors open in this process.
std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += !e.is_directory();
  return n;
}

TEST(loop, HandOverThatEpollRefusesLeavesTheLoopAlone) {
  // The loop runs on its own thread, taking and giving memory for clients that send heads in
  // pieces, while another thread hands it descriptors that epoll refuses (a regular file). The
  // refused ones are closed on the handing thread without touching the loop's books.
  listing h;
  harness::driven_loop run(h, 1u << 20);
  http::event_loop& loop = run.loop();
  ASSERT_FALSE(loop.Open());
  std::vector<int> clients;
  for (int i = 0; i < 8; ++i) {
    std::error_code ec;
    clients.push_back(run.Connect(&ec));
    ASSERT_GE(clients.back(), 0) << ec.message();
  }
  char path[] = "/tmp/loop_test.XXXXXX";
  int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  ::unlink(path);
  // The first refusal's log line may leave the log a descriptor of its own: counted from after it.
  int first = ::dup(file);
  ASSERT_GE(first, 0);
  EXPECT_TRUE(loop.Add(first));
  const std::size_t before = OpenDescriptors();
  std::atomic<bool> stop{false};
  std::thread runner([&] {
    while (!stop.load()) loop.RunOnce(1);
  });
  std::string head = OpenHead(3000);
  for (int round = 0; round < 200; ++round) {
    for (int c : clients) {
      (void)!::send(c, head.data(), head.size(), MSG_NOSIGNAL);
      (void)!::send(c, "\r\n", 2, MSG_NOSIGNAL);
    }
    int fd = ::dup(file);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(loop.Add(fd));
  }
  stop = true;
  runner.join();
  run.Turn(2);  // takes over what the last rounds had not
  EXPECT_EQ(OpenDescriptors(), before) << "refused descriptors left open";
  ::close(file);
  run.HangupAll();
  run.Turn(8);
  EXPECT_EQ(loop.Audit(), "");
  EXPECT_EQ(loop.budget().used(), 0u);
  EXPECT_EQ(loop.live(), 0u);
}

}  // namespace

namespace {

class pages final : public http::handler {
 public:
  void ServeHTTP(http::response_writer& w, const http::request&) const override {
    w.Write(std::string(3000, 'p'));
  }
};

using harness::Drain;

TEST(loop, HolderThatMovedKiBInTheEventThatAsksForMemoryIsYoungAgain) {
  // A holder that catches up in the very event that needs memory counts from then, not from when
  // it began to hold: the one that has given nothing since before makes room.
  pages h;
  harness::driven_loop run(h, 16384);
  http::event_loop& loop = run.loop();
  loop.SetClock(harness::FakeClock);
  ASSERT_FALSE(loop.Open());
  std::error_code ec;
  const int a = run.Connect(&ec, 1024);  // its answers leave the server's socket slowly
  ASSERT_GE(a, 0) << ec.message();
  const int b = run.Connect(&ec);
  ASSERT_GE(b, 0) << ec.message();
  auto turn = [&] { run.Turn(); };
  auto send = [](int fd, const std::string& s) {
    ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  };
  turn();
  // A asks for three 3 KB answers and reads none: it holds what its socket does not take.
  send(a, kGet + kGet + kGet);
  turn();
  const std::size_t a_holds = loop.budget().used();
  ASSERT_GT(a_holds, 4096u);
  // B, later, begins a head that leaves less room than A's next request will need.
  send(b, OpenHead(16384 - 1000 - a_holds - 200));
  turn();
  ASSERT_LT(16384 - loop.budget().used(), 3000u);
  // A reads everything (well past 4 KiB moved) and sends a request and a head to be carried.
  Drain(a);
  send(a, kGet + OpenHead(3000));
  std::string seen;
  for (int i = 0; i < 6; ++i) {
    turn();
    seen += Drain(a);
  }
  EXPECT_EQ(seen.find(" 503 "), std::string::npos) << "A, which caught up this event, was refused";
  EXPECT_NE(Drain(b).find(" 503 "), std::string::npos) << "B was not the one evicted";
  EXPECT_EQ(loop.Audit(), "");
  run.HangupAll();
  turn();
}

}  // namespace

namespace {

using harness::WouldNotWait;

TEST(loop, HandOverServesTheRequestWithoutSleepingOnceARoundHasSeenBoth) {
  // The accepting thread hands a socket over (A); the client's request (S) and the loop's rounds
  // (W) may come before or after. Whatever the order, the loop never waits on a timer for either,
  // a request handed over wakes it, and once a round has seen both, the loop does not sleep
  // before a round answers it (in its turn behind the events before it).
  for (std::string order : {"AS", "SA"}) {
    for (int rounds = 0; rounds < 2; ++rounds) {  // a round between the two steps, or not
      std::string script = order.substr(0, 1) + (rounds ? "W" : "") + order.substr(1) + "W";
      SCOPED_TRACE(script);
      listing h;
      http::event_loop loop(h);
      loop.SetClock(harness::FakeClock);
      ASSERT_FALSE(loop.Open());
      harness::socket_pair sv = harness::Pair();
      ASSERT_GE(sv.client, 0) << std::strerror(errno);
      bool added = false, sent = false;
      std::string got;
      for (char step : script) {
        switch (step) {
          case 'A':
            ASSERT_TRUE(loop.Add(sv.server));
            added = true;
            break;
          case 'S':
            ASSERT_EQ(::send(sv.client, kGet.data(), kGet.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(kGet.size()));
            sent = true;
            break;
          case 'W': {
            EXPECT_LE(loop.Timeout(), 0) << "a timer for the hand-over";
            bool due = added && sent;
            if (due) {
              EXPECT_TRUE(WouldNotWait(loop)) << "the loop would sleep on a request handed over";
            }
            loop.RunOnce(0);
            got += Drain(sv.client);
            if (!due) {
              EXPECT_EQ(got, "");
            }
            EXPECT_EQ(loop.live(), added ? 1u : 0u);
            EXPECT_EQ(loop.Audit(), "");
            break;
          }
        }
      }
      for (int i = 0; i < 2 && got.empty(); ++i) {
        ASSERT_TRUE(WouldNotWait(loop)) << "the loop would sleep on a request handed over";
        loop.RunOnce(0);
        got += Drain(sv.client);
      }
      EXPECT_EQ(got.find("HTTP/1.1 200 OK"), 0u) << "not answered the round after";
      ::close(sv.client);
      harness::Turn(loop, 3);
      EXPECT_EQ(loop.live(), 0u);
    }
  }
}

TEST(loop, HandOverWakesALoopAsleepWithNothingToDo) {
  // The loop sleeps with no timer; a socket whose request is already there is handed over: its
  // request must wake the loop, which then answers it without sleeping again.
  listing h;
  http::event_loop loop(h);
  ASSERT_FALSE(loop.Open());
  harness::socket_pair sv = harness::Pair();
  ASSERT_GE(sv.client, 0) << std::strerror(errno);
  ASSERT_EQ(::send(sv.client, kGet.data(), kGet.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(kGet.size()));
  EXPECT_EQ(loop.Timeout(), -1) << "the loop would wait on a timer";
  std::atomic<int> tid{0};
  std::atomic<bool> done{false};
  std::thread runner([&] {
    tid = static_cast<int>(::gettid());
    loop.RunOnce(-1);  // told to wait for ever: only the loop's own timers bound it
    done = true;
  });
  // Hand over once the loop's thread sleeps (or after a while: the order is then the other one,
  // which the test above covers, and the test still holds).
  for (int i = 0; i < 2000 && !done; ++i) {
    if (tid != 0) {
      std::ifstream stat("/proc/self/task/" + std::to_string(tid.load()) + "/stat");
      std::string line;
      std::getline(stat, line);
      std::size_t paren = line.rfind(')');
      if (paren != std::string::npos && line.compare(paren + 2, 1, "S") == 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(loop.Add(sv.server));
  // Half a second, then wake it some other way so the test ends, and fail.
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  bool woken = done;
  if (!woken) loop.AskToReap(1);
  runner.join();
  EXPECT_TRUE(woken) << "the hand-over did not wake the sleeping loop";
  // Taken over in the woken round (or the next, should the hand-over still hold the intake when
  // the loop looks), answered in the one after, with no sleep between.
  std::string got = Drain(sv.client);
  for (int i = 0; i < 2 && got.empty(); ++i) {
    ASSERT_TRUE(WouldNotWait(loop)) << "the loop would sleep on a request handed over";
    loop.RunOnce(0);
    got = Drain(sv.client);
  }
  EXPECT_EQ(got.find("HTTP/1.1 200 OK"), 0u) << "not answered without sleeping";
  ::close(sv.client);
  harness::Turn(loop, 3);
  EXPECT_EQ(loop.live(), 0u);
}

// Queues a request head and then `fill` over and over, as much as the socket takes; how much.
std::size_t Flood(int fd, const std::string& start, const std::string& fill) {
  int big = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  std::string bytes = start;
  while (bytes.size() < (2u << 20)) bytes += fill;
  std::size_t queued = 0;
  for (ssize_t n;
       queued < bytes.size() && (n = ::send(fd, bytes.data() + queued, bytes.size() - queued,
                                            MSG_NOSIGNAL | MSG_DONTWAIT)) > 0;)
    queued += static_cast<std::size_t>(n);
  return queued;
}

int Unread(int fd) {
  int n = -1;
  EXPECT_EQ(::ioctl(fd, TIOCOUTQ, &n), 0);
  return n;
}

TEST(loop, OneEventReadsABoundedAmountWhateverTheConnectionIsDoing) {
  // A client that sends without end: one round reads a few reads' worth of it at most, whether
  // the bytes are a body being read or the rest of a refused request being drained; a request on
  // another connection that arrives meanwhile is answered in the next round; and the flooding
  // connection comes round again with no new bytes until its socket is empty.
  const std::string fill(0x4000, 'j');
  struct {
    const char* name;
    std::string start, fill;
  } cases[] = {
      {"chunked body", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
       "4000\r\n" + fill + "\r\n"},
      {"lingering after Connection: close",
       "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", fill},
      {"lingering after a bad request", "GET / HTTP/1.1\r\n\r\n", fill},  // no Host: 400
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    listing h;
    harness::driven_loop run(h);
    http::event_loop& loop = run.loop();
    loop.SetClock(harness::FakeClock);
    ASSERT_FALSE(loop.Open());
    std::error_code ec;
    const int up = run.Connect(&ec);
    ASSERT_GE(up, 0) << ec.message();
    const int other = run.Connect(&ec);
    ASSERT_GE(other, 0) << ec.message();
    loop.RunOnce(0);
    // More than one event's reads (4 x 64 KiB) take; a socket capped by the default
    // net.core.wmem_max (212992, doubled) still takes about 400 KiB.
    ASSERT_GT(Flood(up, t.start, t.fill), std::size_t{5} << 16)
        << "the socket took too little to show anything";
    loop.RunOnce(0);
    EXPECT_GT(Unread(up), 0) << "one event read everything the client had sent";
    ASSERT_EQ(::send(other, kGet.data(), kGet.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(kGet.size()));
    loop.RunOnce(0);
    EXPECT_EQ(Drain(other).find("HTTP/1.1 200 OK"), 0u) << "the other client waited its turn";
    int rounds = 2;
    while (Unread(up) > 0 && rounds < 1000) {
      loop.RunOnce(0);
      ++rounds;
    }
    EXPECT_EQ(Unread(up), 0) << "the flooding connection stalled with bytes in its socket";
    EXPECT_EQ(loop.Audit(), "");
    run.HangupAll();
    run.Turn(16);
    EXPECT_EQ(loop.live(), 0u);
  }
}

}  // namespace
