// A connection's writing (http/serving/output.h) driven directly over a real socket pair: the test
// reads what the client would. SIGPIPE keeps its default action here, so a send that raised it
// would end the test run.
#include "http/serving/output.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "http/serving/socket_pair.h"

namespace {

using http::output;
using sockets::Drain;
using status = output::status;

// `n` bytes that show where in a stream they came from.
std::string Bytes(std::size_t n, char first = 'a') {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i % 23);
  return s;
}

// Sends what may be sent of `out`, reading the client's end in between, until nothing sendable
// is left; what the client got.
std::string Flush(output& o, std::string& out, const sockets::pair& p) {
  std::string got;
  std::uint32_t moved = 0;
  for (int i = 0; i < 100000; ++i) {
    if (o.Send(p.server(), out, moved) == status::broken) {
      ADD_FAILURE() << "the client is there, reading";
      return got;
    }
    got += Drain(p.client());
    if (o.Sendable(out) == 0) return got;
  }
  ADD_FAILURE() << "the socket never took it all";
  return got;
}

// An answer withheld for its request's body is not sent, whatever precedes it and however many
// sends that takes, until the body has come (Release); when the body will not come, DropWithheld
// takes out exactly that answer, whether or not what precedes it has gone. Answers after it go
// out either way.
struct withhold_case {
  const char* name;
  std::size_t before;  // bytes of answers ahead of the withheld one
  bool ahead_sent;     // they have all gone when the body's fate is known
  bool release;        // the body came; else it will not
};
constexpr std::size_t kMore = 1 << 20;  // several times a socket pair's buffer
constexpr withhold_case kWithholds[] = {
    {"withheld first, released", 0, true, true},
    {"withheld first, dropped", 0, true, false},
    {"after an answer, released", 40, true, true},
    {"after an answer, dropped", 40, true, false},
    {"after more than the socket takes, released", kMore, true, true},
    {"after more than the socket takes, dropped", kMore, true, false},
    {"after answers still being sent, released", kMore, false, true},
    {"after answers still being sent, dropped", kMore, false, false},
};

TEST(output, WithheldAnswerWaitsForReleaseOrIsDroppedAlone) {
  const std::string withheld = "WITHHELD ANSWER", after = "LATER ANSWER";
  for (const withhold_case& row : kWithholds) {
    SCOPED_TRACE(row.name);
    sockets::pair p;
    ASSERT_TRUE(p.ok());
    output o;
    const std::string before = Bytes(row.before);
    std::string out = before;
    o.Withhold(out);
    out += withheld;
    EXPECT_EQ(o.Sendable(out), before.size());
    std::uint32_t moved = 0;
    EXPECT_EQ(o.Send(p.server(), out, moved), row.before == kMore ? status::blocked : status::sent);
    std::string got = Drain(p.client());
    if (row.ahead_sent) {
      got += Flush(o, out, p);
      EXPECT_EQ(got, before) << "only what precedes the withheld answer";
      EXPECT_EQ(out, withheld);
      EXPECT_EQ(o.Send(p.server(), out, moved), status::sent);
      EXPECT_EQ(Drain(p.client()), "") << "nothing sendable, nothing sent";
    } else {
      ASSERT_LT(got.size(), before.size());
      EXPECT_EQ(got, before.substr(0, got.size()));
      EXPECT_EQ(out, before.substr(got.size()) + withheld);
    }

    const std::string unsent = before.substr(got.size());
    if (row.release) {
      o.Release();
      EXPECT_EQ(o.Sendable(out), out.size());
    } else {
      o.DropWithheld(out);
      EXPECT_EQ(out, unsent);
    }
    out += after;
    got += Flush(o, out, p);
    EXPECT_EQ(got, before + (row.release ? withheld : "") + after);
    EXPECT_EQ(out, "");
  }
}

// A socket that takes less than all: `blocked`, with what it took counted and the rest kept in
// order for the next send.
TEST(output, SendToAFullSocketKeepsTheRest) {
  sockets::pair p;
  ASSERT_TRUE(p.ok());
  output o;
  const std::string all = Bytes(kMore);
  std::string out = all;
  std::uint32_t moved = 5;  // the connection's count so far
  ASSERT_EQ(o.Send(p.server(), out, moved), status::blocked);
  const std::size_t took = moved - 5;
  ASSERT_GT(took, 0u);
  ASSERT_LT(took, all.size());
  EXPECT_EQ(out, all.substr(took));
  EXPECT_EQ(o.Send(p.server(), out, moved), status::blocked) << "still full";
  EXPECT_EQ(moved, took + 5);
  EXPECT_EQ(out.size(), all.size() - took);
  EXPECT_EQ(Drain(p.client()) + Flush(o, out, p), all);
  EXPECT_EQ(out, "");
}

// What the socket did not take is kept in a string of the connection's own, charged to the
// budget as that string's whole size; the loop's scratch is left empty for the next
// connection. Sending it all, or Clear, gives the charge back.
struct keep_case {
  const char* name;
  std::size_t first;  // left over after one event
  std::size_t more;   // added at the next event
  bool sent;          // the client then reads it all; else the connection goes (Clear)
};
constexpr keep_case kKeeps[] = {
    {"nothing to keep", 0, 0, true},
    {"a little, then sent", 10, 0, true},
    {"a little, grown, then cleared", 10, 100000, false},
    {"much, grown, then sent", 5000, 300000, true},
};

TEST(output, KeepMovesTheRestIntoItsOwnChargedString) {
  for (const keep_case& row : kKeeps) {
    SCOPED_TRACE(row.name);
    http::memory_budget b(http::kMemoryBudget);
    output o;
    std::string scratch = Bytes(row.first);
    ASSERT_EQ(&o.Buffer(scratch), &scratch) << "nothing kept yet";
    ASSERT_TRUE(o.Keep(scratch, b));
    EXPECT_TRUE(scratch.empty());
    if (row.first == 0) {
      EXPECT_TRUE(o.empty());
      EXPECT_EQ(o.charged(), 0u);
      EXPECT_EQ(b.used(), 0u);
      continue;
    }
    EXPECT_FALSE(o.empty());
    std::string* kept = &o.Buffer(scratch);
    ASSERT_NE(kept, &scratch);
    EXPECT_EQ(*kept, Bytes(row.first));
    EXPECT_EQ(o.charged(), sizeof(std::string) + kept->capacity());
    EXPECT_EQ(b.used(), o.charged());

    // The next event writes after it, in the same string, and the charge follows its growth.
    ASSERT_EQ(&o.Buffer(scratch), kept);
    *kept += Bytes(row.more, 'A');
    ASSERT_TRUE(o.Keep(*kept, b));
    EXPECT_EQ(o.charged(), sizeof(std::string) + kept->capacity());
    EXPECT_EQ(b.used(), o.charged());
    EXPECT_TRUE(scratch.empty());

    if (row.sent) {
      sockets::pair p;
      ASSERT_TRUE(p.ok());
      EXPECT_EQ(Flush(o, *kept, p), Bytes(row.first) + Bytes(row.more, 'A'));
      ASSERT_TRUE(o.Keep(*kept, b));  // nothing left of it
    } else {
      o.Clear(b);
    }
    EXPECT_TRUE(o.empty());
    EXPECT_EQ(o.charged(), 0u);
    EXPECT_EQ(b.used(), 0u);
    EXPECT_EQ(&o.Buffer(scratch), &scratch);
  }
}

// A client that has gone: `broken`, not a signal.
struct broken_case {
  const char* name;
  bool full;     // the socket was full when the client went
  bool shut_rd;  // the client only stopped reading; else it closed
};
constexpr broken_case kBrokens[] = {
    {"closed", false, false},
    {"closed with the socket full", true, false},
    {"stopped reading", false, true},
};

TEST(output, SendToAGonePeerIsBroken) {
  for (const broken_case& row : kBrokens) {
    SCOPED_TRACE(row.name);
    sockets::pair p;
    ASSERT_TRUE(p.ok());
    output o;
    std::string out = Bytes(row.full ? kMore : 100);
    std::uint32_t moved = 0;
    if (row.full) {
      ASSERT_EQ(o.Send(p.server(), out, moved), status::blocked);
    }
    if (row.shut_rd)
      ASSERT_EQ(::shutdown(p.client(), SHUT_RD), 0);
    else
      p.HangUp();
    EXPECT_EQ(o.Send(p.server(), out, moved), status::broken);
  }
}

}  // namespace
