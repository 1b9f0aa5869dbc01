// The real binary under resource pressure and misbehaving peers: crowds of idle connections, a
// starved descriptor table, trickling, flooding, vanishing and endless clients, and crowds that
// try to make it hold more memory than its budget or every descriptor it has.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/probe.h"
#include "http/budget.h"

namespace {

using namespace e2e;
using namespace std::literals;

const std::string kGet = "GET / HTTP/1.1\r\nHost: localhost:8000\r\n\r\n";

// Ends the connection with a reset instead of a FIN, as a crashing or impatient peer would.
void Reset(client& c) {
  linger l{1, 0};
  ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  c.Close();
}

void NoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Reads the answers to the first `count` requests of `b`, in order, sending more of `b` as the
// server takes it (`sent` bytes are already out), and half-closes once all of `b` is sent when
// `shut` says so. Returns how many answers were right before the first that was not.
std::size_t Answers(client& c, const batch& b, std::size_t& sent, std::size_t count,
                    steady::time_point deadline, bool shut = false) {
  std::size_t done = 0;
  bool closed = false;
  while (done < count) {
    if (sent < b.bytes.size()) {
      ssize_t n = Push(c.fd(), std::string_view(b.bytes).substr(sent));
      if (n < 0) {
        ADD_FAILURE() << "send failed after " << sent << " bytes: " << std::strerror(errno);
        return done;
      }
      sent += static_cast<std::size_t>(n);
    }
    if (shut && !closed && sent == b.bytes.size()) {
      c.ShutdownWrite();
      closed = true;
    }
    auto whole = static_cast<std::size_t>(std::upper_bound(b.ends.begin(), b.ends.end(), sent) -
                                          b.ends.begin());
    if (done >= whole) {
      // Everything sent so far is answered; the rest must go out before more can come back.
      if (Await(c.fd(), POLLOUT, deadline) == 0) {
        ADD_FAILURE() << "the server took no more requests after " << sent << " bytes";
        return done;
      }
      continue;
    }
    response r = b.head[done] ? c.ReadHead(Left(deadline)) : c.Read(Left(deadline));
    ::testing::AssertionResult ok = b.head[done] ? IsListingHead(r) : IsListing(r);
    if (!ok) {
      ADD_FAILURE() << "answer " << done << (b.head[done] ? " (to a HEAD)" : "") << ": "
                    << ok.message();
      return done;
    }
    ++done;
  }
  return done;
}

// A fresh client's exchange, checked, and how long it took.
milliseconds FreshListing() {
  auto start = steady::now();
  response r = Exchange(kGet);
  auto took = std::chrono::duration_cast<milliseconds>(steady::now() - start);
  EXPECT_TRUE(IsListing(r)) << "fresh client";
  return took;
}

class fault : public served {
 protected:
  // Round-robin hand-out means a handful of exchanges reaches every event loop, so each loop's
  // scratch buffers are in use before memory is measured.
  void WarmUp() {
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(IsListing(Exchange(kGet)));
  }
};

// ---------------------------------------------------------------------------------------------

TEST_F(fault, TenThousandIdleConnectionsAreHeldCheaplyWhileOthersAreServed) {
  const std::size_t count = 10000;
  rlim_t limit = RaiseFileLimit();
  if (limit < count + 500)
    GTEST_SKIP() << "descriptor hard limit " << limit << " is too low for " << count
                 << " connections";
  WarmUp();
  long files = QuietFiles(srv->pid());
  long rss = ResidentKiB(srv->pid());
  ASSERT_GT(rss, 0);
  ASSERT_GT(files, 0);
  auto deadline = steady::now() + 60s;

  std::vector<client> many;
  many.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    many.emplace_back();
    ASSERT_TRUE(many.back().connected()) << "connection " << i;
    ASSERT_LT(steady::now(), deadline) << "only " << i << " connections opened in time";
  }
  for (std::size_t i = 0; i < count; ++i) ASSERT_TRUE(many[i].Send(kGet)) << "connection " << i;

  // Answers are read where poll says they are, so one slow connection cannot hide the rest.
  std::vector<bool> answered(count, false);
  std::size_t got = 0, bad = 0;
  std::vector<pollfd> fds;
  std::vector<std::size_t> which;
  while (got + bad < count && bad < 10 && steady::now() < deadline) {
    fds.clear();
    which.clear();
    for (std::size_t i = 0; i < count; ++i) {
      if (answered[i]) continue;
      fds.push_back({many[i].fd(), POLLIN, 0});
      which.push_back(i);
    }
    int n = ::poll(fds.data(), fds.size(), 1000);
    if (n < 0 && errno != EINTR) FAIL() << "poll: " << std::strerror(errno);
    for (std::size_t k = 0; k < fds.size() && n > 0; ++k) {
      if (fds[k].revents == 0) continue;
      std::size_t i = which[k];
      answered[i] = true;
      if (::testing::AssertionResult ok = IsListing(many[i].Read()); ok) {
        ++got;
      } else {
        ++bad;
        ADD_FAILURE() << "connection " << i << ": " << ok.message();
      }
    }
  }
  ASSERT_EQ(got, count) << "answers read in time";

  // Give the loops a moment to finish their passes, then weigh the idle crowd.
  std::this_thread::sleep_for(300ms);
  long crowded = ResidentKiB(srv->pid());
  long held = OpenFiles(srv->pid()) - files;
  long long each = (static_cast<long long>(crowded) - rss) * 1024 / static_cast<long long>(count);
  Report("rss_before_kib", rss, "KiB");
  Report("rss_with_idle_connections_kib", crowded, "KiB");
  Report("rss_per_idle_connection_bytes", each, "bytes");
  EXPECT_GE(held, static_cast<long>(count)) << "the server let idle connections go";
  // An idle connection is meant to be a small object; keeping even the 2 KiB buffer a partial
  // request starts with would break this bound. Sanitizer shadow memory makes objects dearer.
  EXPECT_LT(each, kSanitized ? 2048 : 1024) << "RSS " << rss << " KiB before, " << crowded
                                            << " KiB with " << count << " idle connections";

  milliseconds took = FreshListing();
  Report("fresh_client_ms_beside_idle_crowd", took.count(), "ms");
  EXPECT_LT(took, 5s);

  // The crowd is still there: nothing was closed or sent unasked, and a sample can go on.
  fds.clear();
  for (auto& c : many) fds.push_back({c.fd(), POLLIN, 0});
  int stirred = ::poll(fds.data(), fds.size(), 0);
  EXPECT_EQ(stirred, 0) << "idle connections got data or a close they did not ask for";
  for (std::size_t i = 0; i < count; i += 97) {
    ASSERT_TRUE(many[i].Send(kGet)) << "connection " << i;
    EXPECT_TRUE(IsListing(many[i].Read())) << "connection " << i;
  }

  many.clear();
  long left = SettleFiles(srv->pid(), files, 10s);
  EXPECT_LE(left, files) << "descriptors still held after every client left";
}

// A server allowed few descriptors (its hard limit too, since it raises its soft limit).
class scarce : public fault {
 protected:
  scarce() {
    how.nofile = 64;
    silent = false;
  }
};

TEST_F(scarce, CrowdOfHalfSentRequestsPastTheDescriptorLimitMakesRoomOldestFirst) {
  const std::size_t count = 150;
  ASSERT_GE(RaiseFileLimit(), count + 64);
  {
    std::ifstream in("/proc/" + std::to_string(srv->pid()) + "/limits");
    std::string line;
    while (std::getline(in, line) && line.rfind("Max open files", 0) != 0) {
    }
    ASSERT_TRUE(std::regex_search(line, std::regex(R"(^Max open files\s+64\s+64\s)")))
        << "the limit did not reach the server: " << line;
  }
  WarmUp();  // as for the idle crowd: before the descriptors run out
  long files = QuietFiles(srv->pid());

  // Each connection has begun a request, so none is idle: with nothing idle to close, the ones
  // that have held a half-sent request longest must make room, or this crowd would lock every
  // newcomer out for as long as it likes. The requests are all in the kernel's queue before the
  // server takes the first connection.
  ASSERT_EQ(::kill(srv->pid(), SIGSTOP), 0);
  std::vector<client> many;
  many.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    many.emplace_back();
    ASSERT_TRUE(many.back().connected()) << "connection " << i;
    ASSERT_TRUE(many.back().Send("GET / HT")) << "connection " << i;
  }
  ASSERT_EQ(::kill(srv->pid(), SIGCONT), 0);
  milliseconds took = FreshListing();
  Report("fresh_client_ms_past_a_crowd_of_half_requests", took.count(), "ms");
  EXPECT_LT(took, 5s);
  std::this_thread::sleep_for(300ms);
  double cpu = CpuSeconds(srv->pid());
  std::this_thread::sleep_for(1000ms);
  double spent = CpuSeconds(srv->pid()) - cpu;
  ASSERT_TRUE(srv->Running()) << srv->Describe();
  EXPECT_LT(spent, 0.05) << "CPU seconds used by a quiet server holding a crowd";
  std::size_t closed = 0;
  for (client& c : many) closed += ClosedByServer(c);
  Report("half_request_crowd_closed", static_cast<long long>(closed), "connections");
  EXPECT_TRUE(ClosedByServer(many.front()));
  EXPECT_FALSE(ClosedByServer(many.back())) << "the newest was closed: not oldest first";
  // It closed what did not fit below the short mark, and at most a batch of 32 more.
  auto fit = static_cast<std::size_t>(std::max(64 - 64 / 16 - files, 0L));
  EXPECT_LE(closed, count + 1 - std::min(fit, count + 1) + 32) << "fit " << fit;

  many.clear();
  EXPECT_LE(SettleFiles(srv->pid(), files, 10s), files);
  EXPECT_TRUE(IsListing(Exchange(kGet)));
  EXPECT_EQ(srv->Stderr(), "") << "room was made without running out";
}

// ---------------------------------------------------------------------------------------------

TEST_F(fault, SlowAndSilentClientsDoNotDelayOthers) {
  const std::size_t slow = 300, halves = 100, quiet = 100;
  ASSERT_GE(RaiseFileLimit(), slow + halves + quiet + 64);
  const std::string trickled =
      "GET /slow HTTP/1.1\r\nHost: localhost:8000\r\nUser-Agent: trickle\r\nAccept: */*\r\n\r\n";
  const std::string half = "GET /half HT";
  const std::size_t per = 2;  // bytes per slow connection per round, each in its own segment
  const std::size_t rounds = (trickled.size() + per - 1) / per;

  std::vector<client> trickling, halted, mute;
  trickling.reserve(slow);
  halted.reserve(halves);
  mute.reserve(quiet);
  for (std::size_t i = 0; i < slow; ++i) {
    trickling.emplace_back();
    ASSERT_TRUE(trickling.back().connected());
    NoDelay(trickling.back().fd());
  }
  for (std::size_t i = 0; i < halves; ++i) {
    halted.emplace_back();
    ASSERT_TRUE(halted.back().connected());
    ASSERT_TRUE(halted.back().Send(half));
  }
  for (std::size_t i = 0; i < quiet; ++i) {
    mute.emplace_back();
    ASSERT_TRUE(mute.back().connected());
  }

  client calm;
  ASSERT_TRUE(calm.connected());
  long worst = 0;
  auto Timed = [&](client& c) {
    auto start = steady::now();
    if (!c.Send(kGet)) return false;
    ::testing::AssertionResult ok = IsListing(c.Read(1s));
    worst = std::max<long>(worst,
                           std::chrono::duration_cast<milliseconds>(steady::now() - start).count());
    return static_cast<bool>(ok);
  };
  for (std::size_t round = 0; round < rounds; ++round) {
    auto next = steady::now() + 100ms;
    std::size_t from = round * per;
    std::size_t to = std::min(from + per, trickled.size());
    for (auto& c : trickling)
      for (std::size_t i = from; i < to; ++i)
        ASSERT_TRUE(c.Send(std::string_view(trickled).substr(i, 1)));
    ASSERT_TRUE(Timed(calm)) << "round " << round << ", persistent connection";
    if (round % 5 == 0) {
      client fresh;
      ASSERT_TRUE(Timed(fresh)) << "round " << round << ", fresh connection";
    }
    if (round + 2 == rounds) {
      // Just before the last bytes: nobody incomplete has been answered, or dropped.
      std::vector<pollfd> fds;
      for (auto* group : {&trickling, &halted, &mute})
        for (auto& c : *group) fds.push_back({c.fd(), POLLIN, 0});
      EXPECT_EQ(::poll(fds.data(), fds.size(), 0), 0)
          << "an incomplete or silent connection got data or a close";
    }
    std::this_thread::sleep_until(next);
  }
  Report("worst_well_behaved_answer_ms", worst, "ms");

  auto deadline = steady::now() + 20s;
  for (std::size_t i = 0; i < slow; ++i)
    ASSERT_TRUE(IsListing(trickling[i].Read(Left(deadline)))) << "slow connection " << i;
  for (std::size_t i = 0; i < halves; ++i) {
    ASSERT_TRUE(halted[i].Send("TP/1.1\r\nHost: localhost:8000\r\n\r\n"));
    ASSERT_TRUE(IsListing(halted[i].Read(Left(deadline)))) << "half-sent connection " << i;
  }
  for (std::size_t i = 0; i < quiet; ++i) {
    ASSERT_TRUE(mute[i].Send(kGet));
    ASSERT_TRUE(IsListing(mute[i].Read(Left(deadline)))) << "silent connection " << i;
  }
}

// ---------------------------------------------------------------------------------------------

TEST_F(fault, UnreadPipelineFloodIsHeldBackThenAnsweredInOrder) {
  // Enough that answering all of it at once would need far more than the socket buffers hold.
  const std::size_t count = 200000;
  const batch b = Batch(count);
  WarmUp();
  long rss = ResidentKiB(srv->pid());
  ASSERT_GT(rss, 0);
  long peak = rss;

  client c;
  ASSERT_TRUE(c.connected());
  std::size_t sent = 0;
  auto sample = steady::now();
  auto Sample = [&] {
    if (steady::now() < sample) return;
    peak = std::max(peak, ResidentKiB(srv->pid()));
    sample = steady::now() + 50ms;
  };
  // Push for a while, then hold still: either way the client reads nothing for 4 s.
  auto start = steady::now();
  auto stop = start + 2500ms;
  while (sent < b.bytes.size() && steady::now() < stop) {
    ssize_t n = Push(c.fd(), std::string_view(b.bytes).substr(sent));
    ASSERT_GE(n, 0) << "send failed after " << sent << " bytes: " << std::strerror(errno);
    if (n == 0) Await(c.fd(), POLLOUT, std::min(stop, steady::now() + 50ms));
    sent += static_cast<std::size_t>(n);
    Sample();
  }
  while (steady::now() < start + 4s) {
    std::this_thread::sleep_for(50ms);
    Sample();
  }
  auto requests = static_cast<std::size_t>(std::upper_bound(b.ends.begin(), b.ends.end(), sent) -
                                           b.ends.begin());
  Report("flood_requests_sent_before_reading", static_cast<long long>(requests), "requests");
  Report("flood_rss_before_kib", rss, "KiB");
  Report("flood_rss_peak_kib", peak, "KiB");
  Report("flood_rss_growth_kib", peak - rss, "KiB");
  // Answering every request sent would queue about 28 MB of responses; a bounded queue holds
  // 64 KiB and the socket buffers the rest.
  EXPECT_LT(peak - rss, 8 * 1024) << "the server buffered the flood";
  ASSERT_TRUE(srv->Running()) << srv->Describe();

  std::size_t done = Answers(c, b, sent, count, steady::now() + 120s);
  EXPECT_EQ(done, count);
  EXPECT_EQ(Visible(c.Gather(200ms)), "") << "answers beyond the requests sent";
  EXPECT_TRUE(IsListing(Exchange(kGet)));
}

TEST_F(fault, ResetDuringFloodOrItsAnswersLeavesServerServing) {
  const batch b = Batch(100000);
  WarmUp();
  long files = QuietFiles(srv->pid());
  long rss = ResidentKiB(srv->pid());
  struct row {
    const char* name;
    milliseconds flood;  // how long to push without reading
    std::size_t read;    // raw bytes read before the reset
  };
  const row rows[] = {
      {"at once", 0ms, 0},
      {"after a short flood", 200ms, 0},
      {"after a long flood", 1500ms, 0},
      {"inside the first answer", 100ms, 100},
      {"a few answers in", 500ms, 1001},
      {"deep into the answers", 500ms, 3000001},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string("reset ") + r.name);
    client c;
    ASSERT_TRUE(c.connected());
    std::size_t sent = 0;
    // Keeps pushing, or once all is out keeps still, until the flood's time is up: the server
    // meets the reset with its output queue full.
    auto stop = steady::now() + r.flood;
    do {
      if (sent == b.bytes.size()) {
        std::this_thread::sleep_until(stop);
        break;
      }
      ssize_t n = Push(c.fd(), std::string_view(b.bytes).substr(sent));
      ASSERT_GE(n, 0) << std::strerror(errno);
      if (n == 0) Await(c.fd(), POLLOUT, std::min(stop, steady::now() + 50ms));
      sent += static_cast<std::size_t>(n);
    } while (steady::now() < stop);
    std::size_t read = 0;
    auto deadline = steady::now() + 30s;
    char chunk[64 * 1024];
    while (read < r.read && steady::now() < deadline) {
      // Reading lets the server take more requests; keep them coming so answers never run out.
      if (sent < b.bytes.size()) {
        ssize_t n = Push(c.fd(), std::string_view(b.bytes).substr(sent));
        ASSERT_GE(n, 0) << std::strerror(errno);
        sent += static_cast<std::size_t>(n);
      }
      if (Await(c.fd(), POLLIN, std::min(deadline, steady::now() + 20ms)) == 0) continue;
      ssize_t n = ::recv(c.fd(), chunk, std::min(sizeof chunk, r.read - read), 0);
      ASSERT_GT(n, 0) << "the server ended the connection: " << std::strerror(errno);
      read += static_cast<std::size_t>(n);
    }
    ASSERT_EQ(read, r.read);
    Reset(c);
    EXPECT_TRUE(IsListing(Exchange(kGet)));
    ASSERT_TRUE(srv->Running()) << srv->Describe();
  }
  EXPECT_LE(SettleFiles(srv->pid(), files, 10s), files) << "a reset connection was never closed";
  long after = ResidentKiB(srv->pid());
  Report("rss_growth_after_flood_resets_kib", after - rss, "KiB");
  EXPECT_LT(after - rss, 16 * 1024);
}

// ---------------------------------------------------------------------------------------------

TEST_F(fault, ClientThatStopsSendingStillGetsEveryAnswerThenEof) {
  const std::string head = "HEAD / HTTP/1.1\r\nHost: localhost:8000\r\n\r\n";
  enum kind { get, head_only, old };
  struct row {
    const char* name;
    std::string bytes;
    std::vector<kind> answers;
  };
  const row rows[] = {
      {"one GET", kGet, {get}},
      {"three pipelined", kGet + head + kGet, {get, head_only, get}},
      {"Content-Length body",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
       {get}},
      {"chunked body",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       {get}},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", {old}},
      {"Connection: close", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", {get}},
      {"cut off mid-head", "GET / HTTP/1.1\r\nHost: x\r\n", {}},
      {"cut off mid-body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nhello", {}},
      {"answered, then cut off", kGet + "GET / HT", {get}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    client c;
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.Send(r.bytes));
    c.ShutdownWrite();
    for (kind k : r.answers) {
      if (k == head_only) {
        EXPECT_TRUE(IsListingHead(c.ReadHead()));
      } else {
        EXPECT_TRUE(IsListing(c.Read(), k == old ? "HTTP/1.0" : "HTTP/1.1"));
      }
    }
    // A request that can never be finished gets no listing, but the connection must still end.
    ending e = c.ReadEnd();
    EXPECT_EQ(e.kind, close_kind::eof);
    if (r.answers.empty()) {
      EXPECT_EQ(e.extra.find("200 OK"), std::string::npos) << Visible(e.extra);
    } else {
      EXPECT_EQ(Visible(e.extra), "");
    }
  }
}

TEST_F(fault, LargeBatchThenHalfCloseIsAnsweredInFullThenEof) {
  const std::size_t count = 20000;
  const batch b = Batch(count);
  client c;
  ASSERT_TRUE(c.connected());
  std::size_t sent = 0;
  EXPECT_EQ(Answers(c, b, sent, count, steady::now() + 60s, true), count);
  ending e = c.ReadEnd();
  EXPECT_EQ(e.kind, close_kind::eof);
  EXPECT_EQ(Visible(e.extra), "");
}

// ---------------------------------------------------------------------------------------------

TEST_F(fault, HugeBodyIsDiscardedWithFlatMemory) {
  const std::uint64_t chunk = 1 << 20;
  // Past 4 GiB in release, so a length kept in 32 bits would wrap and show.
  const std::uint64_t total = kSanitized ? 1024 * chunk : 4096 * chunk + 4096;
  // Body bytes that read as requests, so a server that lost the framing would answer them.
  std::string data;
  while (data.size() < chunk) data += "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  data.resize(chunk);
  struct row {
    const char* name;
    bool chunked;
  };
  for (const row& r : {row{"chunked", true}, row{"Content-Length", false}}) {
    SCOPED_TRACE(r.name);
    WarmUp();
    long rss = ResidentKiB(srv->pid());
    ASSERT_GT(rss, 0);
    long peak = rss;
    client c;
    ASSERT_TRUE(c.connected());
    std::string head = "POST /upload HTTP/1.1\r\nHost: localhost:8000\r\n";
    head += r.chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                      : "Content-Length: " + std::to_string(total) + "\r\n\r\n";
    ASSERT_TRUE(c.Send(head));
    char size[32];
    std::snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(chunk));
    const std::string framed = size + data + "\r\n";
    auto start = steady::now();
    auto deadline = start + 150s;
    std::uint64_t left = total;
    for (std::uint64_t i = 0; left > 0; ++i) {
      std::uint64_t n = std::min(left, chunk);
      std::string_view piece;
      std::string odd;
      if (r.chunked && n == chunk) {
        piece = framed;
      } else if (r.chunked) {
        std::snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(n));
        odd = size + data.substr(0, n) + "\r\n";
        piece = odd;
      } else {
        piece = std::string_view(data).substr(0, n);
      }
      ASSERT_TRUE(c.Send(piece)) << "after " << (total - left) << " bytes";
      left -= n;
      if (i % 32 == 0) peak = std::max(peak, ResidentKiB(srv->pid()));
      ASSERT_LT(steady::now(), deadline) << "upload stalled after " << (total - left) << " bytes";
    }
    if (r.chunked) {
      ASSERT_TRUE(c.Send("0\r\n\r\n"));
    }
    EXPECT_TRUE(IsListing(c.Read(30s))) << "the answer after the body";
    auto took = std::chrono::duration_cast<milliseconds>(steady::now() - start);
    std::string tag = r.chunked ? "chunked" : "length";
    Report("upload_" + tag + "_mib", static_cast<long long>(total >> 20), "MiB");
    Report("upload_" + tag + "_ms", took.count(), "ms");
    Report("upload_" + tag + "_rss_growth_kib", peak - rss, "KiB");
    EXPECT_LT(peak - rss, 4 * 1024)
        << "the body was buffered somewhere (RSS " << rss << " -> " << peak << " KiB)";
    ASSERT_TRUE(c.Send(kGet));
    EXPECT_TRUE(IsListing(c.Read())) << "the next request on the same connection";
    EXPECT_EQ(Visible(c.Gather(300ms)), "") << "answers to the body's contents";
  }
}

// ---------------------------------------------------------------------------------------------
// Overload: whatever a crowd does, the memory the server holds stays bounded, and a fresh client
// still gets in.

// A server allowed few descriptors, before a crowd that connects and sends nothing.
class crowded : public fault {
 protected:
  crowded() { how.nofile = 256; }
};

TEST_F(crowded, IdleCrowdPastTheDescriptorLimitMakesRoomForFreshClients) {
  const std::size_t crowd = 600;  // more than twice what the server may hold
  ASSERT_GE(RaiseFileLimit(), crowd + 200);
  // Every loop answers once while descriptors are plentiful: in a sanitized build, the first
  // check of the handler's type opens a pipe, which fails once the crowd holds every descriptor
  // and is then reported as an invalid object.
  WarmUp();
  std::vector<client> idle;
  idle.reserve(crowd);
  for (std::size_t i = 0; i < crowd; ++i) {
    idle.emplace_back();
    ASSERT_TRUE(idle.back().connected()) << "connection " << i;
  }
  for (int i = 0; i < 20; ++i) {
    milliseconds took = FreshListing();
    EXPECT_LT(took, kPatience) << "fresh client " << i;
  }
  // Room was made by closing the longest idle, the first comers; the last ones are still open.
  std::size_t closed = 0;
  for (client& c : idle) closed += ClosedByServer(c);
  Report("idle_crowd_closed", static_cast<long long>(closed), "connections");
  EXPECT_GE(closed, crowd - 256);
  EXPECT_TRUE(ClosedByServer(idle.front()));
  EXPECT_FALSE(ClosedByServer(idle.back()));
  // The teardown checks that the server said nothing: it never ran out with nothing to close.
}

TEST_F(fault, PartialHeadFloodIsRefusedOnceTheBudgetIsSpentAndItsMemoryReturns) {
  // Each of the crowd sends 60 KiB of a head and stops. Together they would make the server carry
  // about 70 MiB; it carries what its budget allows, refuses the rest with 503, serves others
  // all along, and once the crowd has gone holds what it held before.
  const std::size_t flood = 1200;
  ASSERT_GE(RaiseFileLimit(), flood + 200);
  WarmUp();
  long rss = ResidentKiB(srv->pid());
  ASSERT_GT(rss, 0);
  const std::string head = EndlessHead(60 * 1024);
  client steady;  // a keep-alive client, served before, during and after
  ASSERT_TRUE(steady.Send(kGet));
  EXPECT_TRUE(IsListing(steady.Read()));

  std::vector<client> many;
  many.reserve(flood);
  long peak = rss;
  for (std::size_t i = 0; i < flood; ++i) {
    many.emplace_back();
    ASSERT_TRUE(many.back().connected()) << "connection " << i;
    ASSERT_TRUE(many.back().Send(head)) << "connection " << i;
    if (i % 100 == 99) {
      EXPECT_TRUE(IsListing(Exchange(kGet))) << "fresh client after " << i + 1;
      ASSERT_TRUE(steady.Send(kGet));
      EXPECT_TRUE(IsListing(steady.Read())) << "keep-alive client after " << i + 1;
      peak = std::max(peak, ResidentKiB(srv->pid()));
    }
  }
  // The last comer finds the budget spent; once its answer is here, so are the earlier ones.
  std::string last = many.back().Gather(0ms);
  for (auto until = steady::now() + 10s; last.empty() && steady::now() < until;)
    last = many.back().Gather(10ms);
  std::size_t refused = 0;
  for (client& c : many) {
    std::string got = &c == &many.back() ? last : c.Gather(0ms);
    if (got.empty()) continue;
    EXPECT_EQ(got.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << Visible(got);
    EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << Visible(got);
    ++refused;
  }
  peak = std::max(peak, ResidentKiB(srv->pid()));
  Report("flood_refused", static_cast<long long>(refused), "connections");
  Report("flood_rss_growth_kib", peak - rss, "KiB");
  EXPECT_GT(refused, 0u) << "the budget was never spent";
  EXPECT_LT(refused, flood) << "nothing was carried at all";
  // The budget, the connection objects and a little slack for the allocator's own pages.
  const long bound = static_cast<long>(http::kMemoryBudget / 1024 + flood / 4 + 4096);
  if (!kSanitized) {
    EXPECT_LE(peak - rss, bound) << "RSS " << rss << " -> " << peak << " KiB";
  }

  many.clear();
  long after = SettleResident(srv->pid(), rss + 2048, 10s);
  Report("flood_rss_after_kib", after - rss, "KiB");
  if (!kSanitized) {
    EXPECT_LE(after - rss, 2048) << "RSS " << rss << " -> " << after << " KiB";
  }
  ASSERT_TRUE(steady.Send(kGet));
  EXPECT_TRUE(IsListing(steady.Read()));
}

TEST_F(fault, MemoryHeldForACrowdThatNeverReadsReturnsWhenItLeaves) {
  // 300 clients pipeline requests and read nothing, so each makes the server queue answers and
  // carry requests; once they hang up, the server's memory is what it was before.
  const std::size_t crowd = 300;
  ASSERT_GE(RaiseFileLimit(), crowd + 200);
  WarmUp();
  long rss = ResidentKiB(srv->pid());
  ASSERT_GT(rss, 0);
  std::string batch;
  for (int i = 0; i < 600; ++i) batch += kGet;
  std::vector<client> many;
  many.reserve(crowd);
  for (std::size_t i = 0; i < crowd; ++i) {
    many.emplace_back();
    ASSERT_TRUE(many.back().connected()) << "connection " << i;
    int small = 4096;  // a small window: the answers back up at the server, not in our buffers
    ::setsockopt(many.back().fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  long peak = rss;
  for (auto until = steady::now() + 2s; steady::now() < until;) {
    for (client& c : many) Push(c.fd(), batch);
    peak = std::max(peak, ResidentKiB(srv->pid()));
  }
  EXPECT_TRUE(IsListing(Exchange(kGet))) << "fresh client beside the crowd";
  many.clear();
  long after = SettleResident(srv->pid(), rss + 2048, 10s);
  Report("unread_crowd_rss_growth_kib", peak - rss, "KiB");
  Report("unread_crowd_rss_after_kib", after - rss, "KiB");
  if (!kSanitized) {
    EXPECT_LE(after - rss, 2048) << "RSS " << rss << " -> " << peak << " -> " << after << " KiB";
  }
  EXPECT_TRUE(IsListing(Exchange(kGet)));
}

}  // namespace
