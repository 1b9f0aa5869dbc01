// The real binary when clients would make it hold memory: idle connections kept cheaply, answers
// to a pipeline nobody reads held back, bodies discarded as they pass, carried heads and queued
// answers kept within the budget with the oldest holders making room for newcomers, and what a
// crowd made it hold given back once the crowd has gone, with no loop left spinning.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/pressure.h"
#include "e2e/probe.h"
#include "http/serving/budget.h"

namespace {

using namespace e2e;
using namespace std::literals;

// A request line and header lines cut at exactly `size` bytes (inside a field line).
std::string ShortHead(std::size_t size) {
  std::string s = "GET / HTTP/1.1\r\nHost: localhost:8000\r\nX-Fill: ";
  s.resize(std::max(size, s.size()), 'f');
  return s;
}

// Bytes we have sent on `c` that the server has not yet taken.
int Unsent(const client& c) {
  int n = 0;
  return ::ioctl(c.fd(), SIOCOUTQ, &n) == 0 ? n : -1;
}

// Waits until the server has taken everything sent on `crowd` (or closed it), or `deadline`.
bool AllTaken(const std::vector<client>& crowd, steady::time_point deadline) {
  for (const client& c : crowd)
    while (Unsent(c) > 0)
      if (steady::now() >= deadline) return false;
      else std::this_thread::sleep_for(5ms);
  return true;
}

// Small socket buffers: answers back up at the server, and requests it does not take stay here.
void Narrow(const client& c) {
  int small = 4096;
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ::setsockopt(c.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
}

class memory : public under_pressure {};

// ---------------------------------------------------------------------------------------------

TEST_F(memory, TenThousandIdleConnectionsAreHeldCheaplyWhileOthersAreServed) {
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

// ---------------------------------------------------------------------------------------------

// Guards against loops left spinning when memory one crowd gave up was soon taken by the next.
TEST_F(memory, QuietServerBurnsNoCpuAfterCrowdsComeAndGo) {
  ASSERT_GE(RaiseFileLimit(), 200u);
  WarmUp();
  const std::string head = EndlessHead(60 * 1024);
  std::vector<client> gone = Crowd(40, head);
  ASSERT_EQ(gone.size(), 40u);
  // Long enough for the server to carry every head before they all go at once.
  std::this_thread::sleep_for(kSanitized ? 1s : 200ms);
  gone.clear();
  std::this_thread::sleep_for(30ms);
  std::vector<client> stay = Crowd(30, head);
  ASSERT_EQ(stay.size(), 30u);

  // Whatever the server does with the crowds is done well within this.
  std::this_thread::sleep_for(500ms);
  const double before = CpuSeconds(srv->pid());
  const auto start = steady::now();
  std::this_thread::sleep_for(2s);
  const double spent = CpuSeconds(srv->pid()) - before;
  const double wall = std::chrono::duration<double>(steady::now() - start).count();
  ASSERT_GE(before, 0);
  Report("quiet_cpu_permille_of_a_core", static_cast<long long>(spent / wall * 1000), "permille");
  // Sanitizers run a thread of their own now and then.
  EXPECT_LE(spent, wall * (kSanitized ? 0.05 : 0.01))
      << "the server used " << spent << " CPU seconds in " << wall << " s with nothing to do";

  std::size_t closed = 0;
  for (client& c : stay) closed += ClosedByServer(c);
  EXPECT_EQ(closed, 0u) << "partial heads well within the budget were dropped";
  EXPECT_TRUE(IsListing(Exchange(kGet)));
}

// ---------------------------------------------------------------------------------------------

TEST_F(memory, UnreadPipelineFloodIsHeldBackThenAnsweredInOrder) {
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

// ---------------------------------------------------------------------------------------------

TEST_F(memory, HugeBodyIsDiscardedWithFlatMemory) {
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

TEST_F(memory, PartialHeadFloodIsRefusedOnceTheBudgetIsSpentAndItsMemoryReturns) {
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

// ---------------------------------------------------------------------------------------------

TEST_F(memory, MemoryHeldForACrowdThatNeverReadsReturnsWhenItLeaves) {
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

// ---------------------------------------------------------------------------------------------

// Guards against a spent memory budget locking newcomers out instead of evicting older holders.
TEST_F(memory, NewcomersAreServedWhileOlderHoldersFillTheMemoryBudget) {
  const std::size_t big = 1200, small = 3000, squat = 300, fresh = 20, piped = 200;
  ASSERT_GE(RaiseFileLimit(), big + small + squat + 4 * fresh + 200);
  WarmUp();
  const auto deadline = steady::now() + (kSanitized ? 240s : 90s);

  // Non-readers first, so they are the oldest holders: each pipelines thousands of requests and
  // reads nothing, until the server holds answers for it and stops taking its requests.
  const batch flood = Batch(20000);
  std::vector<client> squatters;
  squatters.reserve(squat);
  for (std::size_t i = 0; i < squat; ++i) {
    squatters.emplace_back();
    ASSERT_TRUE(squatters.back().connected()) << "squatter " << i;
    Narrow(squatters.back());
  }
  std::vector<std::size_t> sent(squat, 0);
  // Until the server has taken nothing more for a while.
  int still = 0;
  for (auto until = steady::now() + (kSanitized ? 10s : 4s); still < 10 && steady::now() < until;) {
    bool more = false;
    for (std::size_t i = 0; i < squat; ++i) {
      if (sent[i] == flood.bytes.size()) continue;
      ssize_t n = Push(squatters[i].fd(), std::string_view(flood.bytes).substr(sent[i]));
      ASSERT_GE(n, 0) << "squatter " << i << " lost its connection";
      sent[i] += static_cast<std::size_t>(n);
      more = more || n > 0;
    }
    still = more ? 0 : still + 1;
    if (!more) std::this_thread::sleep_for(20ms);
  }
  std::size_t backed = 0, fewest = flood.bytes.size();
  for (std::size_t i = 0; i < squat; ++i) {
    backed += sent[i] < flood.bytes.size() && Unsent(squatters[i]) > 0;
    fewest = std::min(fewest, sent[i]);
  }
  Report("squatters_backed_up", static_cast<long long>(backed), "connections");
  Report("squatter_fewest_bytes_sent", static_cast<long long>(fewest), "bytes");
  ASSERT_GE(backed, squat * 9 / 10) << "squatters whose answers did not back up hold nothing";

  // Then more carried heads than the budget holds, large and small.
  std::vector<client> large = Crowd(big, EndlessHead(60 * 1024));
  ASSERT_EQ(large.size(), big);
  // A head still arriving counts as progress and makes its holder young again: the small heads
  // are the youngest only once the server has taken every large one.
  ASSERT_TRUE(AllTaken(large, deadline)) << "the server stopped taking the large heads";
  std::vector<client> little = Crowd(small, ShortHead(130));
  ASSERT_EQ(little.size(), small);
  std::this_thread::sleep_for(kSanitized ? 1s : 300ms);

  // (a) Whole requests in two writes, the first long enough to need a carried buffer.
  {
    const std::string get =
        "GET /newcomer HTTP/1.1\r\nHost: localhost:8000\r\nUser-Agent: defence-test/1.0 "
        "(two writes)\r\nAccept: text/plain, */*\r\nAccept-Language: en\r\nX-Pad: " +
        std::string(40, 'p') + "\r\n\r\n";
    const std::size_t cut = get.size() - 2;
    std::vector<client> two = Crowd(fresh, std::string_view(get).substr(0, cut));
    ASSERT_EQ(two.size(), fresh);
    std::this_thread::sleep_for(20ms);
    for (client& c : two) Put(c, std::string_view(get).substr(cut), deadline);
    std::string miss;
    std::size_t got = Listings(two, deadline, miss);
    Report("two_write_newcomers_served", static_cast<long long>(got), "clients");
    EXPECT_EQ(got, fresh) << "newcomers sending in two writes; " << miss;
  }

  // (b) Requests typed 4 bytes every 5 ms, all at once.
  {
    const std::string get =
        "GET /typed HTTP/1.1\r\nHost: localhost:8000\r\nUser-Agent: defence-test/1.0 "
        "(typing)\r\nAccept: text/plain, */*\r\nX-Pad: " +
        std::string(80, 'p') + "\r\n\r\n";
    std::vector<client> typists = Crowd(fresh, "");
    ASSERT_EQ(typists.size(), fresh);
    for (std::size_t at = 0; at < get.size(); at += 4) {
      for (client& c : typists) Put(c, std::string_view(get).substr(at, 4), deadline);
      std::this_thread::sleep_for(5ms);
    }
    std::string miss;
    std::size_t got = Listings(typists, deadline, miss);
    Report("typing_newcomers_served", static_cast<long long>(got), "clients");
    EXPECT_EQ(got, fresh) << "newcomers typing their requests; " << miss;
  }

  // (c) A pipeline sent whole before a single answer is read.
  {
    const batch b = Batch(piped);
    client c;
    ASSERT_TRUE(c.connected());
    Narrow(c);
    EXPECT_TRUE(Put(c, b.bytes, deadline)) << "the server stopped taking the pipeline";
    std::this_thread::sleep_for(200ms);
    std::size_t done = 0;
    std::string miss;
    for (; done < piped; ++done) {
      response r = b.head[done] ? c.ReadHead(Left(deadline)) : c.Read(Left(deadline));
      ::testing::AssertionResult ok = b.head[done] ? IsListingHead(r) : IsListing(r);
      if (!ok) {
        miss = ok.message();
        break;
      }
    }
    Report("pipelined_answers_in_order", static_cast<long long>(done), "answers");
    EXPECT_EQ(done, piped) << "answer " << done << (done < piped && b.head[done] ? " (HEAD)" : "")
                           << ": " << miss;
  }

  std::size_t gone = 0;
  for (client& c : squatters) gone += ClosedByServer(c);
  std::size_t large_gone = 0;
  for (client& c : large) large_gone += ClosedByServer(c);
  std::size_t little_gone = 0;
  for (client& c : little) little_gone += ClosedByServer(c);
  Report("squatters_closed", static_cast<long long>(gone), "connections");
  Report("large_heads_closed", static_cast<long long>(large_gone), "connections");
  Report("small_heads_closed", static_cast<long long>(little_gone), "connections");
  // Room comes from the oldest holders: the small heads, the youngest, had older ones to spare.
  EXPECT_EQ(little_gone, 0u) << "the youngest holders were closed";
  EXPECT_LT(steady::now(), deadline);
}

}  // namespace
