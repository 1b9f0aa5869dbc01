// The real binary against clients that break the protocol or the conversation: each malformed or
// abusive request gets its status, a short plain-text reason and a clean close; clients that stop
// sending, half-close, trickle, fall silent, never finish or vanish mid-exchange get every answer
// they are owed or nothing; and through all of it every other client is served.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/pressure.h"
#include "e2e/probe.h"

namespace {

using namespace e2e;
using namespace std::literals;

// Answered by headers alone, so tests read its answer with ReadHead; a reader that waited for the
// announced body would run into the next answer or time out.
const std::string kHead = "HEAD / HTTP/1.1\r\nHost: localhost:8000\r\n\r\n";
// Ends with the blank line that closes the head, so whatever a test appends is the first byte of
// the chunked body.
const std::string kChunkedHead =
    "POST / HTTP/1.1\r\nHost: localhost:8000\r\nTransfer-Encoding: chunked\r\n\r\n";

// A header section well past 64 KiB, in ordinary-looking lines.
std::string HugeHeaders() {
  // The 80 fill lines take 1,012 or 1,013 bytes each, 81,030 in all, against the 65,536 of 64 KiB.
  // No single line comes near that size, so it is the sum of the section that has to be noticed.
  std::string s = "GET / HTTP/1.1\r\nHost: localhost:8000\r\n";
  for (int i = 0; i < 80; ++i)
    s += "X-Fill-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
  return s + "\r\n";
}

// Ends the connection with a reset instead of a FIN, as a crashing or impatient peer would.
void Reset(client& c) {
  // Linger switched on with a time of zero makes close() drop unsent data and send RST. The option
  // has to be set before Close, since it is the close that acts on it.
  linger l{1, 0};
  ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  c.Close();
}

// Without this, Nagle's algorithm may hold a small write back while an earlier one is
// unacknowledged and merge them, so bytes sent one at a time would not arrive as separate
// segments.
void NoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

class protocol : public under_pressure {};

// ---------------------------------------------------------------------------------------------

TEST_F(protocol, BadRequestsAreRefusedAndClosedCleanly) {
  struct row {
    const char* name;
    std::string bytes;
    int status;
  };
  // The rows with a faulty Transfer-Encoding still send a complete chunked body: a parser that let
  // the header through would have a finished request to answer, and the row fails on a wrong
  // status instead of a wait. "gzip, chunked" gets 501 because its end can still be found and only
  // the coding is unknown; "chunked, gzip" gets 400 because its end cannot be told. In "chunk
  // longer than its size" the 3 covers "abc", so "def" stands where CRLF must be.
  const row rows[] = {
      {"no version", "GET /\r\n\r\n", 400},
      {"not a request line", "HELLO\r\n\r\n", 400},
      {"two spaces", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"lower-case version", "GET / http/1.1\r\nHost: x\r\n\r\n", 400},
      {"bare LF line ends", "GET / HTTP/1.1\nHost: x\n\n", 400},
      {"bare CR inside the head", "GET / HTTP/1.1\r\nHost: x\rX: y\r\n\r\n", 400},
      {"space before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
      {"folded field line", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n", 400},
      {"control byte in a value", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\x01z\r\n\r\n", 400},
      {"missing Host on HTTP/1.1", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", 400},
      {"two Host lines", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"Host that is a list", "GET / HTTP/1.1\r\nHost: a, b\r\n\r\n", 400},
      // An http URI may not have an empty host (RFC 9110 §4.2.1).
      {"empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", 400},
      {"Content-Length not a number", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n1",
       400},
      {"Content-Length past 64 bits",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400},
      {"Content-Lengths that disagree",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"Content-Length with Transfer-Encoding",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       400},
      {"chunked that is not the last coding",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 400},
      {"Transfer-Encoding on HTTP/1.0",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"unknown coding before chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"CONNECT", "CONNECT localhost:8000 HTTP/1.1\r\nHost: localhost:8000\r\n\r\n", 501},
      // Framing that strict intermediaries refuse, so that no two parsers disagree on it.
      {"chunked, then an empty element",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked,\r\n\r\n0\r\n\r\n", 400},
      {"an empty element, then chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ,chunked\r\n\r\n0\r\n\r\n", 400},
      {"a tab before chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\tchunked\r\n\r\n0\r\n\r\n", 400},
      {"a tab after chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\t\r\n\r\n0\r\n\r\n", 400},
      // Targets in none of the forms, or that parsers read differently.
      {"target in none of the forms", "GET a/b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"userinfo in the absolute form", "GET http://u:p@x/ HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"a fragment", "GET /a#b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"a fragment in the absolute form", "GET http://x/a#b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"a backslash in the path", "GET /a\\b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"a backslash in the query", "GET /a?b\\c HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"a percent without hex digits", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"a percent at the end", "GET /% HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"a percent with one digit", "GET /%4 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"a bad escape in the absolute form", "GET http://x/%4 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"an expectation other than 100-continue",
       "POST / HTTP/1.1\r\nHost: x\r\nExpect: the-unexpected\r\nContent-Length: 1\r\n\r\nz", 417},
      {"request line over 8 KiB, long target",
       "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"header section over 64 KiB", HugeHeaders(), 431},
      {"chunk size not hex", kChunkedHead + "zz\r\nhello\r\n0\r\n\r\n", 400},
      {"chunk size with a sign", kChunkedHead + "-5\r\nhello\r\n0\r\n\r\n", 400},
      {"chunk size past 64 bits", kChunkedHead + "1ffffffffffffffff\r\nx\r\n0\r\n\r\n", 400},
      {"chunk longer than its size", kChunkedHead + "3\r\nabcdef\r\n0\r\n\r\n", 400},
      {"chunk line ended by bare LF", kChunkedHead + "3\nabc\r\n0\r\n\r\n", 400},
      {"trailer with space before colon", kChunkedHead + "0\r\nX-T : 1\r\n\r\n", 400},
      {"trailer section over 64 KiB",
       kChunkedHead + "0\r\nX-T: " + std::string(70 * 1024, 't') + "\r\n\r\n", 431},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    {
      // A connection for each row, as a refusal ends the one it came on. The inner scope drops it
      // before the service check below opens another.
      client c;
      ASSERT_TRUE(c.Send(r.bytes));
      EXPECT_TRUE(IsRefusal(c.Read(), r.status));
      // A server that closes with request bytes still unread makes TCP send a reset, which can
      // destroy the refusal before the client reads it. Insisting on eof, with nothing extra,
      // rules that out, which matters most for rows that send far more than the server needs to
      // refuse them.
      ending e = c.ReadEnd();
      EXPECT_EQ(e.kind, close_kind::eof);
      EXPECT_EQ(Visible(e.extra), "");
    }
    EXPECT_TRUE(IsListing(Exchange(kGet))) << "service broken after the bad request";
  }
}

// ---------------------------------------------------------------------------------------------

TEST_F(protocol, GoodRequestsBeforeBadOneAreStillAnswered) {
  client c;
  // Four requests in one write: two good, one with a space before the colon, one good. The
  // expected answers are listing, listing, 400 and then eof; the fourth request must go
  // unanswered, because after a framing error the place where the next request starts can't be
  // relied on.
  ASSERT_TRUE(c.Send(kGet + kGet + "GET / HTTP/1.1\r\nHost : x\r\n\r\n" + kGet));
  EXPECT_TRUE(IsListing(c.Read()));
  EXPECT_TRUE(IsListing(c.Read()));
  EXPECT_TRUE(IsRefusal(c.Read(), 400));
  ending e = c.ReadEnd();
  EXPECT_EQ(e.kind, close_kind::eof);
  EXPECT_EQ(Visible(e.extra), "") << "answered past the refusal";
}

// ---------------------------------------------------------------------------------------------

TEST_F(protocol, BadChunkHoldsBackTheAnswerItSpoils) {
  // The answer to a chunked request waits for its body; when the body turns out malformed, only
  // the refusal may be seen, never the listing that was waiting.
  client c;
  // The chunk announces 5 bytes and only 3 come, so the body is incomplete though the head is
  // whole.
  ASSERT_TRUE(c.Send(kChunkedHead + "5\r\nhel"));
  // The head alone would be enough to choose the answer, so 200 ms of silence shows that it is
  // being held back.
  EXPECT_EQ(Visible(c.Gather(200ms)), "");
  // "lo" completes the chunk, 3 + 2 = 5 bytes, and its CRLF is right; the fault is "zz" where the
  // next chunk size belongs.
  ASSERT_TRUE(c.Send("lo\r\nzz\r\n"));
  EXPECT_TRUE(IsRefusal(c.Read(), 400));
  EXPECT_EQ(c.ReadEnd().kind, close_kind::eof);
}

// ---------------------------------------------------------------------------------------------

TEST_F(protocol, ClientThatStopsSendingStillGetsEveryAnswerThenEof) {
  // How each answer is to be read: get is a full listing, head_only a listing's headers with no
  // body after them, old a listing under an HTTP/1.0 status line.
  enum kind { get, head_only, old };
  struct row {
    const char* name;
    std::string bytes;
    // In the order of the requests, since pipelined answers must keep it. Empty when no request in
    // the row is ever completed.
    std::vector<kind> answers;
  };
  const row rows[] = {
      {"one GET", kGet, {get}},
      {"three pipelined", kGet + kHead + kGet, {get, head_only, get}},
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
    // Sends FIN but leaves the reading side open. The server sees end of input, possibly together
    // with the requests, and must not take it to mean that nobody is waiting for the answers.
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
    // A row with no answers may end silently or with an error status, as long as it is not a 200.
    // After a row with answers nothing more may come, so the unfinished "GET / HT" behind an
    // answered GET must not draw even an error.
    if (r.answers.empty()) {
      EXPECT_EQ(e.extra.find("200 OK"), std::string::npos) << Visible(e.extra);
    } else {
      EXPECT_EQ(Visible(e.extra), "");
    }
  }
}

// ---------------------------------------------------------------------------------------------

TEST_F(protocol, LargeBatchThenHalfCloseIsAnsweredInFullThenEof) {
  const std::size_t count = 20000;
  const batch b = Batch(count);
  client c;
  ASSERT_TRUE(c.connected());
  std::size_t sent = 0;
  // The count must come out exact, and ReadEnd then finds no bytes left over, so an answer too
  // many would show up as well as one too few.
  EXPECT_EQ(Answers(c, b, sent, count, steady::now() + 60s, true), count);
  ending e = c.ReadEnd();
  EXPECT_EQ(e.kind, close_kind::eof);
  EXPECT_EQ(Visible(e.extra), "");
}

// ---------------------------------------------------------------------------------------------

TEST_F(protocol, SlowAndSilentClientsDoNotDelayOthers) {
  const std::size_t slow = 300, halves = 100, quiet = 100;
  // One descriptor for each of the 500 held connections, and 64 to spare for the well-behaved
  // clients and whatever else the process has open.
  ASSERT_GE(RaiseFileLimit(), slow + halves + quiet + 64);
  const std::string trickled =
      "GET /slow HTTP/1.1\r\nHost: localhost:8000\r\nUser-Agent: trickle\r\nAccept: */*\r\n\r\n";
  const std::string half = "GET /half HT";
  const std::size_t per = 2;  // bytes per slow connection per round, each in its own segment
  // Rounded up so that an odd last byte would still get a round. The request is 78 bytes long, so
  // at 2 bytes a round this gives 39 rounds, or about 4 seconds at 100 ms each.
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
  // Sends one request and times it to the end of its answer, keeping the largest time in worst. An
  // answer not complete within 1 s makes it return false. The clock starts after the connection is
  // made, so for a fresh client it covers any wait to be accepted but not the connect itself.
  auto Timed = [&](client& c) {
    auto start = steady::now();
    if (!c.Send(kGet)) return false;
    ::testing::AssertionResult ok = IsListing(c.Read(1s));
    worst = std::max<long>(worst,
                           std::chrono::duration_cast<milliseconds>(steady::now() - start).count());
    return static_cast<bool>(ok);
  };
  for (std::size_t round = 0; round < rounds; ++round) {
    // Fixed before the work starts, so sending and timing use up part of the 100 ms instead of
    // adding to it; a round that overruns goes straight on to the next.
    auto next = steady::now() + 100ms;
    std::size_t from = round * per;
    std::size_t to = std::min(from + per, trickled.size());
    for (auto& c : trickling)
      for (std::size_t i = from; i < to; ++i)
        ASSERT_TRUE(c.Send(std::string_view(trickled).substr(i, 1)));
    // Asked while all 500 slow, halted and mute connections are open, and on the same connection
    // every round, so one blocking read on any of the others would show here.
    ASSERT_TRUE(Timed(calm)) << "round " << round << ", persistent connection";
    // Rounds 0, 5, 10 and so on to 35 also try a new connection, which needs the server to be
    // accepting as well as answering.
    if (round % 5 == 0) {
      client fresh;
      ASSERT_TRUE(Timed(fresh)) << "round " << round << ", fresh connection";
    }
    // With 39 rounds this is round 37, after which 76 of the 78 bytes are out: every header line
    // is complete and only the blank line is missing.
    if (round + 2 == rounds) {
      // Just before the last bytes: nobody incomplete has been answered, or dropped.
      std::vector<pollfd> fds;
      // poll reports hang-ups and errors even though only POLLIN is asked for, so a result of 0
      // rules out a dropped connection as well as an early answer.
      for (auto* group : {&trickling, &halted, &mute})
        for (auto& c : *group) fds.push_back({c.fd(), POLLIN, 0});
      EXPECT_EQ(::poll(fds.data(), fds.size(), 0), 0)
          << "an incomplete or silent connection got data or a close";
    }
    std::this_thread::sleep_until(next);
  }
  Report("worst_well_behaved_answer_ms", worst, "ms");

  // One deadline shared by all the reads that follow: each gets what time is left, so 500 slow
  // answers can't stretch the test to 500 timeouts.
  auto deadline = steady::now() + 20s;
  for (std::size_t i = 0; i < slow; ++i)
    ASSERT_TRUE(IsListing(trickling[i].Read(Left(deadline)))) << "slow connection " << i;
  for (std::size_t i = 0; i < halves; ++i) {
    // Joins the earlier "GET /half HT" into a valid request line, so an answer proves that the
    // first half was kept through all the rounds.
    ASSERT_TRUE(halted[i].Send("TP/1.1\r\nHost: localhost:8000\r\n\r\n"));
    ASSERT_TRUE(IsListing(halted[i].Read(Left(deadline)))) << "half-sent connection " << i;
  }
  for (std::size_t i = 0; i < quiet; ++i) {
    ASSERT_TRUE(mute[i].Send(kGet));
    ASSERT_TRUE(IsListing(mute[i].Read(Left(deadline)))) << "silent connection " << i;
  }
}

// ---------------------------------------------------------------------------------------------

TEST_F(protocol, ManyClientsAreAllAnsweredBesideIdleOnes) {
  const int count = 500;
  // The 64 spare descriptors cover the idle and half-sent clients and the process's other files.
  if (!Room(count + 64)) GTEST_SKIP() << "too few descriptors for " << count << " connections";
  client idle;
  client half;
  ASSERT_TRUE(half.Send("GET / HT"));

  // Three kinds of client, so that persistent, closing and pipelining connections interleave.
  std::vector<client> many;
  many.reserve(count);
  // Every request is sent before any answer is read, so all 500 connections are open at once and
  // answers wait in socket buffers until the loop below reaches them.
  for (int i = 0; i < count; ++i) {
    many.emplace_back();
    ASSERT_TRUE(many.back().connected()) << "connection " << i;
    std::string target = "/c" + std::to_string(i);
    // By i % 3: an HTTP/1.0 request, an HTTP/1.1 request on a connection left open, or HEAD and
    // GET in one write. Connection 4 asks for /c4 as HTTP/1.1; connection 5 pipelines.
    std::string bytes = i % 3 == 0   ? "GET " + target + " HTTP/1.0\r\n\r\n"
                        : i % 3 == 1 ? "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n"
                                     : kHead + kGet;
    ASSERT_TRUE(many.back().Send(bytes)) << "connection " << i;
  }
  auto deadline = steady::now() + 30s;
  for (int i = 0; i < count; ++i) {
    client& c = many[static_cast<std::size_t>(i)];
    // The pipelining kind is owed two answers; the HEAD's has to be taken off first or the GET's
    // would be read out of step.
    if (i % 3 == 2) {
      ASSERT_TRUE(IsListingHead(c.ReadHead(Left(deadline)))) << "connection " << i;
    }
    ASSERT_TRUE(IsListing(c.Read(Left(deadline)), i % 3 == 0 ? "HTTP/1.0" : "HTTP/1.1"))
        << "connection " << i;
  }

  // A wait of 0 ms takes just what has already arrived, so an answer or error sent to either
  // client during the crowd shows up here.
  EXPECT_EQ(Visible(idle.Gather(0ms)), "");
  EXPECT_EQ(Visible(half.Gather(0ms)), "");
  // Both were kept all along and can still finish.
  ASSERT_TRUE(half.Send("TP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_TRUE(IsListing(half.Read()));
  ASSERT_TRUE(idle.Send(kGet));
  EXPECT_TRUE(IsListing(idle.Read()));
}

// ---------------------------------------------------------------------------------------------

TEST_F(protocol, ClientsThatVanishLeaveServiceIntact) {
  std::string flood;
  for (int i = 0; i < 2000; ++i) flood += kGet;  // far more answers than a socket buffer holds
  {
    client c;  // connects and leaves
  }
  {
    client c;
    // The client goes out of scope with its head unfinished, so the server meets end of input in
    // the middle of a request line.
    ASSERT_TRUE(c.Send("GET / HT"));
  }
  {
    client c;
    // 10 of the 100 promised bytes arrive before the reset, so the server loses the peer while
    // waiting for a body.
    ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly ten.."));
    Reset(c);
  }
  {
    client c;
    ASSERT_TRUE(c.Send(kGet));
    // The reset can overtake the answer. Writing to a connection that was reset raises SIGPIPE,
    // which kills a process that has neither ignored nor suppressed it.
    Reset(c);
  }
  {
    client c;
    ASSERT_TRUE(c.Send(flood));
    std::this_thread::sleep_for(100ms);  // let the server back up against the full socket
    Reset(c);
  }
  {
    client c;
    ASSERT_TRUE(c.Send(flood));
    // End of input arrives while answers are still queued, so the server must go on writing to a
    // peer that has finished sending.
    c.ShutdownWrite();
    std::this_thread::sleep_for(100ms);
    // Closing with received data still unread makes the kernel send a reset, so this peer goes
    // from half-closed to gone while it is still owed answers.
    c.Close();  // never read a byte
  }
  EXPECT_TRUE(IsListing(Exchange(kGet)));
  // The teardown checks that none of this killed the server or made it write anything.
}

// ---------------------------------------------------------------------------------------------

TEST_F(protocol, ResetDuringFloodOrItsAnswersLeavesServerServing) {
  const batch b = Batch(100000);
  // Comes before the two baselines, so that what the server sets up on its first requests isn't
  // counted as a leak or as growth.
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
    // The body runs before the time is checked, so even the row with a flood of 0 ms pushes once
    // and the reset has requests to interrupt.
    do {
      if (sent == b.bytes.size()) {
        std::this_thread::sleep_until(stop);
        break;
      }
      ssize_t n = Push(c.fd(), std::string_view(b.bytes).substr(sent));
      ASSERT_GE(n, 0) << std::strerror(errno);
      // Nothing could be written because the socket is full. Waiting for room avoids a busy loop,
      // and the 50 ms cap never runs past the end of the flood.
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
      // Nothing to read within 20 ms: go round again, which pushes more requests first, since the
      // server may have answered all it was sent.
      if (Await(c.fd(), POLLIN, std::min(deadline, steady::now() + 20ms)) == 0) continue;
      // Never asks for more than is still wanted, so the loop stops on the exact byte: for
      // 3,000,001 the last read is cut short instead of filling the 64 KiB chunk.
      ssize_t n = ::recv(c.fd(), chunk, std::min(sizeof chunk, r.read - read), 0);
      ASSERT_GT(n, 0) << "the server ended the connection: " << std::strerror(errno);
      read += static_cast<std::size_t>(n);
    }
    // Fails if the 30 s ran out first, since the reset would then not fall at the point the row
    // names.
    ASSERT_EQ(read, r.read);
    Reset(c);
    EXPECT_TRUE(IsListing(Exchange(kGet)));
    ASSERT_TRUE(srv->Running()) << srv->Describe();
  }
  // Closing is left to the server's own pace, so the count gets up to 10 s to fall back to the
  // baseline; one descriptor still above it is a failure.
  EXPECT_LE(SettleFiles(srv->pid(), files, 10s), files) << "a reset connection was never closed";
  long after = ResidentKiB(srv->pid());
  Report("rss_growth_after_flood_resets_kib", after - rss, "KiB");
  // 16 MiB, in KiB, for all six resets together: output queued for a connection that was reset has
  // to be given back, not pile up from row to row.
  EXPECT_LT(after - rss, 16 * 1024);
}

}  // namespace
