// A connection's reading (http/serving/input.h) driven directly over real sockets. The test sends
// as the client and stands in for the parser with a consumer of whole heads, so what reaches the
// parser can be compared with what was sent: every request once, in order, however it arrives.
#include "http/serving/input.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/protocol/split.h"
#include "http/serving/socket_pair.h"

namespace {

using http::input;
using sockets::Arrived;
using sockets::Peek;
using sockets::Pending;
using sockets::SendAll;
using sockets::transport;
using status = input::status;

std::string Head(std::string_view target, std::string_view fields = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: a\r\n" + std::string(fields) + "\r\n";
}

// A head of exactly `size` bytes.
std::string HeadOfSize(std::size_t size, std::string_view target = "/pad") {
  std::string h = Head(target, "X: \r\n");
  return Head(target, "X: " + std::string(size - h.size(), 'p') + "\r\n");
}

std::string Join(const std::vector<std::string>& parts) {
  std::string all;
  for (const auto& p : parts) all += p;
  return all;
}

// Stands in for the parser: takes the whole heads at the start of what it is given. `one` stops
// after the first, as the parser does when queued answers hold it back; that stop is not at a
// request's unfinished beginning, whatever follows.
struct consumer {
  bool one = false;
  std::vector<std::string> seen;

  std::size_t Consume(std::string_view data, bool& partial) {
    std::size_t pos = 0;
    partial = false;
    while (pos < data.size()) {
      std::size_t end = data.find("\r\n\r\n", pos);
      if (end == std::string_view::npos) {
        partial = true;
        break;
      }
      seen.emplace_back(data.substr(pos, end + 4 - pos));
      pos = end + 4;
      if (one) break;
    }
    return pos;
  }
};

// One connection's reading as the connection drives it, with the loop's budget and scratch.
struct reader {
  http::memory_budget budget{http::kMemoryBudget};
  std::unique_ptr<char[]> scratch{new char[input::kReadSize]};
  input in;
  consumer parser;

  // Next, parse, Settle: one step. The budget must match the charge after each call.
  status Step(int fd, bool backed_up) {
    std::string_view data;
    status s = in.Next(fd, scratch.get(), backed_up, data, budget);
    EXPECT_EQ(budget.used(), in.charged()) << "after Next";
    if (s != status::data) return s;
    bool partial = false;
    std::size_t used = parser.Consume(data, partial);
    s = in.Settle(fd, scratch.get(), data, used, partial, budget);
    EXPECT_EQ(budget.used(), in.charged()) << "after Settle";
    // The loop's other connections read into the same scratch next.
    std::memset(scratch.get(), '#', input::kReadSize);
    return s;
  }
  // Steps until there is nothing more to read.
  status Serve(int fd, bool backed_up) {
    for (int i = 0; i < 10000; ++i)
      if (status s = Step(fd, backed_up); s != status::data) return s;
    ADD_FAILURE() << "reading never ran out";
    return status::broken;
  }
};

// A request stream cut in two anywhere reaches the parser as it was sent: each request exactly
// once, in order, whether the reads copy or peek and whether the parser takes all it can or one
// request at a time (back-pressure). A partial request carried between reads is charged, and
// only while carried.
struct split_case {
  const char* name;
  std::vector<std::string> heads;
  std::string trailer;  // the beginning of one more head, never finished
};

std::vector<split_case> Splits() {
  return {
      {"one request", {Head("/a")}, ""},
      {"two pipelined", {Head("/a"), Head("/b", "Accept: */*\r\n")}, ""},
      // The second outgrows the carry's first buffers: the carry is moved while it grows.
      {"a long one after a short one, then a cut one",
       {Head("/a"), Head("/long", "Cookie: " + std::string(300, 'c') + "\r\n")},
       "GET /next HTTP/1.1\r\nHo"},
  };
}

struct mode {
  const char* name;
  bool backed_up;  // answers wait for the client: reads peek
  bool one;        // the parser takes one request per step
};
constexpr mode kModes[] = {
    {"reads, all at once", false, false},
    {"reads, one at a time", false, true},
    {"peeks, all at once", true, false},
    {"peeks, one at a time", true, true},
};

TEST(input, EveryRequestOnceInOrderWhereverTheStreamIsCut) {
  for (transport t : sockets::kTransports) {
    for (const split_case& c : Splits()) {
      for (const mode& m : kModes) {
        const std::string all = Join(c.heads) + c.trailer;
        for (std::size_t cut : splits::Cuts(all.size())) {
          SCOPED_TRACE(testing::Message() << sockets::Name(t) << ", " << c.name << ", " << m.name
                                          << ", cut at " << cut);
          sockets::pair p(t);
          ASSERT_TRUE(p.ok());
          reader r;
          r.parser.one = m.one;
          for (std::string part : {all.substr(0, cut), all.substr(cut)}) {
            SendAll(p.client(), part);
            ASSERT_TRUE(Arrived(p.server(), part.size()));
            EXPECT_EQ(r.Serve(p.server(), m.backed_up), status::none);
          }
          EXPECT_EQ(r.parser.seen, c.heads);
          EXPECT_EQ(Pending(p.server()), 0u) << "bytes left in the socket";
          EXPECT_EQ(r.in.carried(), !c.trailer.empty());
          EXPECT_GE(r.in.charged(), c.trailer.size());
          r.in.Clear(r.budget);
          EXPECT_FALSE(r.in.carried());
          EXPECT_EQ(r.budget.used(), 0u);
          if (HasFailure()) return;
        }
      }
    }
  }
}

// Peeked requests the parser did not reach stay in the socket, charged to no one, and the next
// read sees them exactly once. Without a peek they are carried instead. The stream: A, B and
// the first half of C, then the rest of C.
struct leftover_case {
  const char* name;
  bool backed_up;  // answers wait for the client
  bool full_read;  // a read that filled the scratch buffer came first
  bool peeks;      // so what the parser leaves stays in the socket
};
constexpr leftover_case kLeftovers[] = {
    {"answers backed up", true, false, true},
    {"after a read that filled the buffer", false, true, true},
    {"neither: a read, and the rest carried", false, false, false},
};

TEST(input, WhatAPeekLeavesStaysInTheSocketAndIsReadOnce) {
  const std::string a = Head("/a"), b = Head("/b", "Accept: */*\r\n");
  const std::string c = Head("/c", "Cookie: " + std::string(100, 'c') + "\r\n");
  // Exactly one read's worth of whole requests, to fill the scratch buffer.
  std::vector<std::string> fill(input::kReadSize / 1024, HeadOfSize(1024));
  for (transport t : sockets::kTransports) {
    for (const leftover_case& row : kLeftovers) {
      SCOPED_TRACE(testing::Message() << sockets::Name(t) << ", " << row.name);
      sockets::pair p(t);
      ASSERT_TRUE(p.ok());
      reader r;
      std::vector<std::string> want;
      if (row.full_read) {
        SendAll(p.client(), Join(fill));
        ASSERT_TRUE(Arrived(p.server(), input::kReadSize));
        ASSERT_EQ(r.Step(p.server(), false), status::data);
        ASSERT_EQ(r.parser.seen, fill);
        want = fill;
      }
      const std::string sent = a + b + c.substr(0, c.size() / 2);
      SendAll(p.client(), sent);
      ASSERT_TRUE(Arrived(p.server(), sent.size()));

      std::string_view data;
      ASSERT_EQ(r.in.Next(p.server(), r.scratch.get(), row.backed_up, data, r.budget),
                status::data);
      ASSERT_EQ(data, sent);
      EXPECT_EQ(Pending(p.server()), row.peeks ? sent.size() : 0u) << "peeked, or read";
      r.parser.one = true;
      bool partial = false;
      std::size_t used = r.parser.Consume(data, partial);
      ASSERT_EQ(used, a.size());
      EXPECT_EQ(r.in.Settle(p.server(), r.scratch.get(), data, used, partial, r.budget),
                status::data);
      const std::string rest = sent.substr(a.size());
      if (row.peeks) {
        EXPECT_EQ(Peek(p.server()), rest) << "what the parser did not reach";
        EXPECT_FALSE(r.in.carried());
        EXPECT_EQ(r.in.charged(), 0u);
        EXPECT_EQ(r.budget.used(), 0u);
        // Already arrived, so epoll will not report them again: read on without waiting.
        EXPECT_TRUE(r.in.readable());
      } else {
        EXPECT_EQ(Pending(p.server()), 0u);
        EXPECT_TRUE(r.in.parsable());
        EXPECT_GE(r.in.charged(), rest.size());
        EXPECT_EQ(r.budget.used(), r.in.charged());
      }

      // The answers have gone: the rest is read (not peeked) and parsed as far as it goes.
      r.parser.one = false;
      EXPECT_EQ(r.Serve(p.server(), false), status::none);
      EXPECT_EQ(Pending(p.server()), 0u);
      EXPECT_TRUE(r.in.carried()) << "the first half of C";
      SendAll(p.client(), c.substr(c.size() / 2));
      ASSERT_TRUE(Arrived(p.server(), c.size() - c.size() / 2));
      EXPECT_EQ(r.Serve(p.server(), false), status::none);
      want.insert(want.end(), {a, b, c});
      EXPECT_EQ(r.parser.seen, want);
      EXPECT_FALSE(r.in.carried());
      EXPECT_EQ(r.budget.used(), 0u);
    }
  }
}

// Bytes parsed while peeking must leave the socket before anything else is read; when they are
// no longer all there, Settle reports the socket broken, so the connection is closed rather than
// answering them twice or parsing from the middle of a request. Here another reader of the
// same socket takes bytes between the peek and Settle: nothing the client does takes them, as
// Linux keeps queued bytes readable, on a socket pair and on TCP alike, after the peer closes
// or resets and after the server's end is shut down for reading.
struct discard_case {
  const char* name;
  bool cut;  // the second request is sent in part only
  bool one;  // the parser takes the first request only
  // Bytes left in the socket, given the first request's length and all that was sent.
  std::size_t (*left)(std::size_t first, std::size_t sent);
  status want;
};
constexpr discard_case kDiscards[] = {
    {"all parsed, none left", false, false,
     [](std::size_t, std::size_t) -> std::size_t { return 0; }, status::broken},
    {"all parsed, one byte short", false, false,
     [](std::size_t, std::size_t sent) { return sent - 1; }, status::broken},
    {"first parsed, fewer than it left", false, true,
     [](std::size_t first, std::size_t) { return first - 1; }, status::broken},
    {"first parsed, the rest carried, none left", true, false,
     [](std::size_t, std::size_t) -> std::size_t { return 0; }, status::broken},
    {"nothing taken", false, true, [](std::size_t, std::size_t sent) { return sent; },
     status::data},
};

TEST(input, ParsedBytesThatCannotBeTakenOutBreakTheConnection) {
  const std::string a = Head("/a"), b = Head("/b", "Accept: */*\r\n");
  for (transport t : sockets::kTransports) {
    for (const discard_case& row : kDiscards) {
      SCOPED_TRACE(testing::Message() << sockets::Name(t) << ", " << row.name);
      sockets::pair p(t);
      ASSERT_TRUE(p.ok());
      reader r;
      r.parser.one = row.one;
      const std::string sent = a + (row.cut ? b.substr(0, 10) : b);
      SendAll(p.client(), sent);
      ASSERT_TRUE(Arrived(p.server(), sent.size()));
      std::string_view data;
      ASSERT_EQ(r.in.Next(p.server(), r.scratch.get(), true, data, r.budget), status::data);
      bool partial = false;
      std::size_t used = r.parser.Consume(data, partial);
      std::size_t take = sent.size() - row.left(a.size(), sent.size());
      std::string taken(take, '\0');
      if (take > 0) {
        ASSERT_EQ(::recv(p.server(), taken.data(), take, MSG_DONTWAIT), static_cast<ssize_t>(take));
      }
      EXPECT_EQ(r.in.Settle(p.server(), r.scratch.get(), data, used, partial, r.budget), row.want);
      EXPECT_EQ(r.budget.used(), r.in.charged());
      if (row.want == status::data) {
        EXPECT_EQ(Peek(p.server()), b) << "the unparsed request";
      }
      r.in.Clear(r.budget);
      EXPECT_EQ(r.budget.used(), 0u);
    }
  }
}

// A head trickled in grows its carry in proportion to what has arrived, in a few geometric
// steps rather than a copy per piece; Clear gives it all back.
struct trickle_case {
  const char* name;
  std::size_t size;   // the head's
  std::size_t piece;  // bytes per send
};
constexpr trickle_case kTrickles[] = {
    {"byte by byte", 4096, 1},
    {"in pieces of 100", 16 * 1024, 100},
    {"in pieces of 3000", 60 * 1024, 3000},
};

TEST(input, TrickledHeadIsChargedInProportionAndInFewSteps) {
  for (const trickle_case& row : kTrickles) {
    SCOPED_TRACE(row.name);
    sockets::pair p;
    ASSERT_TRUE(p.ok());
    reader r;
    const std::string head = HeadOfSize(row.size);
    std::size_t growths = 0, last = 0;
    // All but its final CRLF: the head is never finished.
    for (std::size_t at = 0; at < head.size() - 2; at += row.piece) {
      std::size_t n = std::min(row.piece, head.size() - 2 - at);
      SendAll(p.client(), std::string_view(head).substr(at, n));
      ASSERT_EQ(r.Serve(p.server(), false), status::none);
      std::size_t carried = at + n;
      ASSERT_TRUE(r.in.carried());
      ASSERT_GE(r.in.charged(), carried);
      ASSERT_LE(r.in.charged(), 2 * carried + 64) << "after " << carried << " bytes";
      if (r.in.charged() != last) ++growths;
      last = r.in.charged();
    }
    EXPECT_LE(growths, 2 + std::bit_width(head.size() / 64));
    EXPECT_TRUE(r.parser.seen.empty());
    r.in.Clear(r.budget);
    EXPECT_FALSE(r.in.carried());
    EXPECT_EQ(r.in.charged(), 0u);
    EXPECT_EQ(r.budget.used(), 0u);
  }
}

// A large carry the parser finishes with leaves a small rest (a cut request, or whole ones
// left by back-pressure): the charge shrinks to the rest's size.
struct shrink_case {
  const char* name;
  std::string rest;
  bool one;  // back-pressure: the parser stops after the large request
};

TEST(input, LargeCarryLeavingASmallRestShrinksItsCharge) {
  const std::vector<shrink_case> rows = {
      {"the start of a request", "GET /n", false},
      {"a whole request left by back-pressure", Head("/n"), true},
  };
  for (const shrink_case& row : rows) {
    SCOPED_TRACE(row.name);
    sockets::pair p;
    ASSERT_TRUE(p.ok());
    reader r;
    const std::string big = HeadOfSize(16 * 1024);
    for (std::size_t at = 0; at < big.size() - 2; at += 1000) {
      SendAll(p.client(),
              std::string_view(big).substr(at, std::min<std::size_t>(1000, big.size() - 2 - at)));
      ASSERT_EQ(r.Serve(p.server(), false), status::none);
    }
    ASSERT_GE(r.in.charged(), big.size() - 2);
    r.parser.one = row.one;
    SendAll(p.client(), "\r\n" + row.rest);
    ASSERT_EQ(r.Step(p.server(), false), status::data);
    ASSERT_EQ(r.parser.seen, std::vector<std::string>{big});
    EXPECT_TRUE(r.in.carried());
    EXPECT_GE(r.in.charged(), row.rest.size());
    EXPECT_LE(r.in.charged(), 2 * row.rest.size() + 64);
    EXPECT_EQ(r.budget.used(), r.in.charged());
    r.in.Clear(r.budget);
    EXPECT_EQ(r.budget.used(), 0u);
  }
}

// A lingering close reads and drops what the client still sends: at most the given number of
// reads, counting what it dropped; `data` while more waits, `none` once the client has stopped
// for now, or for good (eof) when it hung up.
struct skip_case {
  const char* name;
  std::size_t sent;
  bool hangs_up;  // the client closes after sending, and epoll says so
  int reads;
  status want;
  std::size_t moved;
  bool eof;
};
constexpr std::size_t K = input::kReadSize;
constexpr skip_case kSkips[] = {
    {"a little, then quiet", 100, false, 4, status::none, 100, false},
    {"more than the reads take", 3 * K + 100, false, 2, status::data, 2 * K, false},
    {"a little, then the end", 100, true, 4, status::none, 100, true},
    {"the end just past the last read", 3 * K + 100, true, 4, status::data, 3 * K + 100, false},
    {"nothing, then the end", 0, true, 4, status::none, 0, true},
};

TEST(input, SkipDropsWhatArrivesWithinItsReads) {
  for (const skip_case& row : kSkips) {
    SCOPED_TRACE(row.name);
    sockets::pair p;
    ASSERT_TRUE(p.ok());
    int room = 1 << 20;
    ASSERT_EQ(::setsockopt(p.client(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room), 0);
    SendAll(p.client(), std::string(row.sent, 'x'));
    ASSERT_EQ(Pending(p.server()), row.sent);
    input in;
    std::unique_ptr<char[]> scratch(new char[K]);
    if (row.hangs_up) {
      p.HangUp();
      in.Ready(true);
    }
    std::uint32_t moved = 0;
    EXPECT_EQ(in.Skip(p.server(), scratch.get(), row.reads, moved), row.want);
    EXPECT_EQ(moved, row.moved);
    EXPECT_EQ(in.eof(), row.eof);
    EXPECT_EQ(Pending(p.server()), row.sent - row.moved) << "left unread";
    // The next event's Skip takes the rest.
    in.Ready(row.hangs_up);
    EXPECT_EQ(in.Skip(p.server(), scratch.get(), 16, moved), status::none);
    EXPECT_EQ(moved, row.sent);
    EXPECT_EQ(in.eof(), row.hangs_up);
  }
}

}  // namespace
