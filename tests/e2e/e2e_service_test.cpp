// The real binary on the happy paths: every well-formed request, whatever its method, target,
// version or body, gets the price listing, and connections persist, close and pipeline as
// HTTP/1.1 says they must.
#include <string>
#include <string_view>

#include "e2e/harness.h"

namespace {

using namespace e2e;
using namespace std::literals;

class service : public served {};

const std::string kGet = "GET / HTTP/1.1\r\nHost: localhost:8000\r\n\r\n";
const std::string kHead = "HEAD / HTTP/1.1\r\nHost: localhost:8000\r\n\r\n";
const std::string kOptions = "OPTIONS * HTTP/1.1\r\nHost: localhost:8000\r\n\r\n";

// A request that carries `body` with a Content-Length.
std::string Post(std::string_view body) {
  return "POST / HTTP/1.1\r\nHost: localhost:8000\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// A chunked request head; the chunks follow separately.
const std::string kChunkedHead =
    "POST / HTTP/1.1\r\nHost: localhost:8000\r\nTransfer-Encoding: chunked\r\n\r\n";

std::string Hex(std::size_t n) {
  char text[24];
  std::snprintf(text, sizeof text, "%zx", n);
  return text;
}

::testing::AssertionResult IsServerOptions(const response& r) {
  if (r.status != 200 || r.Field("Content-Length") != "0" || r.Field("Content-Type") ||
      !r.body.empty() || !r.Field("Date") || !IsFreshDate(*r.Field("Date")))
    return ::testing::AssertionFailure()
           << "want 200, Content-Length: 0, a Date and no Content-Type: \"" << Visible(r.raw)
           << '"';
  return ::testing::AssertionSuccess();
}

TEST_F(service, GetReturnsListing) {
  client c;
  ASSERT_TRUE(c.Send(kGet));
  response r = c.Read();
  EXPECT_TRUE(IsListing(r));
  EXPECT_FALSE(r.Field("Connection")) << "an HTTP/1.1 connection persists without saying so";
}

TEST_F(service, EveryMethodAndTargetGetsListing) {
  struct row {
    const char* name;
    std::string request;
  };
  const row rows[] = {
      {"POST with a body",
       "POST /order HTTP/1.1\r\nHost: localhost:8000\r\nContent-Type: application/json\r\n"
       "Content-Length: 13\r\n\r\n{\"qty\": 1234}"},
      {"PUT", "PUT /shoes HTTP/1.1\r\nHost: localhost:8000\r\nContent-Length: 0\r\n\r\n"},
      {"DELETE", "DELETE /socks HTTP/1.1\r\nHost: localhost:8000\r\n\r\n"},
      {"PATCH with a body",
       "PATCH / HTTP/1.1\r\nHost: localhost:8000\r\nContent-Length: 3\r\n\r\nabc"},
      {"unknown method", "BREW /pot HTTP/1.1\r\nHost: localhost:8000\r\n\r\n"},
      {"methods are case-sensitive, so this is just another one",
       "get / HTTP/1.1\r\nHost: localhost:8000\r\n\r\n"},
      {"OPTIONS on a path", "OPTIONS / HTTP/1.1\r\nHost: localhost:8000\r\n\r\n"},
      {"query", "GET /x?y=1 HTTP/1.1\r\nHost: localhost:8000\r\n\r\n"},
      {"absolute-form", "GET http://localhost:8000/a HTTP/1.1\r\nHost: localhost:8000\r\n\r\n"},
      {"odd but legal target", "GET /%7Eprices/a;b=c/../d!$&'()*+,= HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"field names in any case, tabs around values",
       "GET / HTTP/1.1\r\nhOsT:\tlocalhost:8000 \t\r\naccept: */*\r\nX-Empty:\r\n\r\n"},
      {"an empty line before the request line", "\r\nGET / HTTP/1.1\r\nHost: localhost\r\n\r\n"},
      {"IPv6 literal Host", "GET / HTTP/1.1\r\nHost: [::1]:8000\r\n\r\n"},
      {"escapes of any byte, never decoded",
       "GET /a%00b%0D%0A?q=%ff HTTP/1.1\r\nHost: localhost:8000\r\n\r\n"},
      {"bytes real clients send raw in a query",
       "GET /s?q={a|b}^c HTTP/1.1\r\nHost: localhost:8000\r\n\r\n"},
      // An empty list holds no expectation.
      {"an empty Expect",
       "POST / HTTP/1.1\r\nHost: localhost:8000\r\nExpect:\r\nContent-Length: 1\r\n\r\nz"},
      // Near the size limits, but inside them.
      {"request line of 8000 bytes",
       "GET /" + std::string(7985, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"header section of 60 KiB",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(60 * 1024, 'b') + "\r\n\r\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    client c;
    ASSERT_TRUE(c.Send(r.request));
    EXPECT_TRUE(IsListing(c.Read()));
    // The connection must also be left at the start of the next request.
    ASSERT_TRUE(c.Send(kGet));
    EXPECT_TRUE(IsListing(c.Read()));
  }
}

TEST_F(service, HeadGetsListingHeadAndNoBody) {
  client c;
  ASSERT_TRUE(c.Send(kHead));
  EXPECT_TRUE(IsListingHead(c.ReadHead()));
  // Were a body sent after all, it would sit where the next status line should be.
  ASSERT_TRUE(c.Send(kGet));
  EXPECT_TRUE(IsListing(c.Read()));
}

TEST_F(service, OptionsAsteriskDescribesServerWithoutBody) {
  client c;
  ASSERT_TRUE(c.Send(kOptions));
  EXPECT_TRUE(IsServerOptions(c.Read()));
  ASSERT_TRUE(c.Send(kGet));
  EXPECT_TRUE(IsListing(c.Read()));
}

TEST_F(service, Http10AnswersThenCloses) {
  client c;
  ASSERT_TRUE(c.Send("GET / HTTP/1.0\r\n\r\n"));
  EXPECT_TRUE(IsListing(c.Read(), "HTTP/1.0"));
  ending e = c.ReadEnd();
  EXPECT_EQ(e.kind, close_kind::eof);
  EXPECT_EQ(Visible(e.extra), "");
}

TEST_F(service, Http10KeepAliveIsEchoedAndHonoured) {
  client c;
  for (std::string_view token : {"keep-alive", "Keep-Alive"}) {
    ASSERT_TRUE(c.Send("GET / HTTP/1.0\r\nConnection: " + std::string(token) + "\r\n\r\n"));
    response r = c.Read();
    EXPECT_TRUE(IsListing(r, "HTTP/1.0")) << token;
    EXPECT_TRUE(SameText(r.Field("Connection").value_or(""), "keep-alive")) << token;
  }
  // Without the token the next answer is the last.
  ASSERT_TRUE(c.Send("HEAD / HTTP/1.0\r\n\r\n"));
  EXPECT_TRUE(IsListingHead(c.ReadHead(), "HTTP/1.0"));
  ending e = c.ReadEnd();
  EXPECT_EQ(e.kind, close_kind::eof);
  EXPECT_EQ(Visible(e.extra), "");
}

TEST_F(service, ConnectionCloseIsAnsweredThenClosedCleanly) {
  const std::string close = "GET / HTTP/1.1\r\nHost: localhost:8000\r\nConnection: close\r\n\r\n";
  // Requests sent after the closing one are not answered, and must not turn the close into a
  // reset that could destroy the answer before the client reads it; the long run of them is
  // still unread in the socket when the server is done.
  std::string flood = close;
  for (int i = 0; i < 3000; ++i) flood += kGet;
  for (const std::string& bytes : {close, close + kGet + kGet, flood}) {
    client c;
    ASSERT_TRUE(c.Send(bytes));
    response r = c.Read();
    EXPECT_TRUE(IsListing(r));
    EXPECT_EQ(r.Field("Connection"), "close");
    ending e = c.ReadEnd();
    EXPECT_EQ(e.kind, close_kind::eof);
    EXPECT_EQ(Visible(e.extra), "");
  }
}

TEST_F(service, PipelinedRequestsAreAnsweredInOrder) {
  client c;
  ASSERT_TRUE(c.Send(kHead + kGet + kOptions + kHead +
                     "GET / HTTP/1.1\r\nHost: localhost:8000\r\nConnection: close\r\n\r\n"));
  // Each answer has a different shape, so any reordering shows up as a mismatch.
  EXPECT_TRUE(IsListingHead(c.ReadHead()));
  EXPECT_TRUE(IsListing(c.Read()));
  EXPECT_TRUE(IsServerOptions(c.Read()));
  EXPECT_TRUE(IsListingHead(c.ReadHead()));
  response last = c.Read();
  EXPECT_TRUE(IsListing(last));
  EXPECT_EQ(last.Field("Connection"), "close");
  EXPECT_EQ(c.ReadEnd().kind, close_kind::eof);
}

TEST_F(service, RequestsArrivingByteByByteAreAnswered) {
  client c;
  ASSERT_TRUE(c.SendPieces(kGet, 1, 1ms));
  EXPECT_TRUE(IsListing(c.Read()));
  ASSERT_TRUE(c.SendPieces(kChunkedHead + "4;x=\"y\"\r\nbody\r\n0\r\nT: 1\r\n\r\n", 1, 1ms));
  EXPECT_TRUE(IsListing(c.Read()));
}

TEST_F(service, HalfClosedClientGetsEveryAnswer) {
  // "printf ... | nc" style: the client says it is done sending before it reads.
  client c;
  ASSERT_TRUE(c.Send(kGet + kHead + kGet));
  c.ShutdownWrite();
  EXPECT_TRUE(IsListing(c.Read()));
  EXPECT_TRUE(IsListingHead(c.ReadHead()));
  EXPECT_TRUE(IsListing(c.Read()));
  ending e = c.ReadEnd();
  EXPECT_EQ(e.kind, close_kind::eof);
  EXPECT_EQ(Visible(e.extra), "");
}

TEST_F(service, SlowReaderGetsEveryPipelinedAnswer) {
  // Far more answers than socket buffers hold: the server must pause and resume as the client
  // reads, and lose or reorder nothing.
  const int count = 4000;
  std::string burst;
  for (int i = 0; i < count; ++i) burst += i % 2 ? kHead : kGet;
  client c;
  std::string_view rest = burst;
  auto deadline = steady::now() + 20s;
  while (!rest.empty() && steady::now() < deadline) {
    std::size_t n = std::min<std::size_t>(rest.size(), 16 * 1024);
    ASSERT_TRUE(c.Send(rest.substr(0, n)));
    rest.remove_prefix(n);
    c.Receive(0ms);
  }
  std::this_thread::sleep_for(200ms);  // let the server stall against a full socket
  for (int i = 0; i < count; ++i) {
    if (i % 2) {
      ASSERT_TRUE(IsListingHead(c.ReadHead(Left(deadline)))) << "answer " << i;
    } else {
      ASSERT_TRUE(IsListing(c.Read(Left(deadline)))) << "answer " << i;
    }
  }
  EXPECT_EQ(Visible(c.Gather(100ms)), "");
}

TEST_F(service, BodiesAreSkippedExactly) {
  // Each body ends exactly where a pipelined HEAD begins; a body that looks like a request
  // would be answered if the server lost track of the framing.
  const std::string smuggled = "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n";
  struct row {
    const char* name;
    std::string request;
  };
  const row rows[] = {
      {"Content-Length", Post(smuggled)},
      {"Content-Length: 0", Post("")},
      {"Content-Length with leading zeros",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0005\r\n\r\nhello"},
      {"coding name in upper case",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: CHUNKED\r\n\r\n1\r\nz\r\n0\r\n\r\n"},
      {"chunked with extensions and trailers",
       kChunkedHead + "5;name=value\r\nhello\r\n7 ; q=\"a;b\\\"c\" ; flag\r\n, world\r\n" +
           "0;last\r\nX-Checksum: abc\r\nX-Other:\t1\r\n\r\n"},
      {"chunked data that looks like a request",
       kChunkedHead + Hex(smuggled.size()) + "\r\n" + smuggled + "\r\n0\r\n\r\n"},
      {"chunk sizes with leading zeros and upper-case hex",
       kChunkedHead + "00A\r\n0123456789\r\n0000\r\n\r\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    client c;
    ASSERT_TRUE(c.Send(r.request + kHead));
    EXPECT_TRUE(IsListing(c.Read()));
    EXPECT_TRUE(IsListingHead(c.ReadHead()));
    EXPECT_EQ(Visible(c.Gather(100ms)), "") << "an answer to a request nobody sent";
  }
}

TEST_F(service, LargeBodiesStreamThrough) {
  const std::size_t size = 8u << 20;
  const std::string fill(64 * 1024, 'x');
  std::string chunked;
  for (std::size_t sent = 0; sent < size; sent += fill.size())
    chunked += Hex(fill.size()) + "\r\n" + fill + "\r\n";
  chunked += "0\r\n\r\n";
  struct row {
    const char* name;
    std::string request;
  };
  const row rows[] = {
      {"Content-Length", Post(std::string(size, 'x'))},
      {"chunked", kChunkedHead + chunked},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    client c;
    ASSERT_TRUE(c.SendPieces(r.request, 64 * 1024 - 7));  // odd pieces split every boundary
    EXPECT_TRUE(IsListing(c.Read(10s)));
    ASSERT_TRUE(c.Send(kGet));
    EXPECT_TRUE(IsListing(c.Read()));
  }
}

TEST_F(service, AnswerWaitsForWholeBody) {
  struct row {
    const char* name;
    std::string first;  // head and part of the body
    std::string rest;
  };
  const row rows[] = {
      {"Content-Length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n01234", "56789"},
      {"chunked, cut in the data", kChunkedHead + "a\r\n01234", "56789\r\n0\r\n\r\n"},
      {"chunked, cut before the end of the trailers", kChunkedHead + "3\r\nabc\r\n0\r\nX: 1\r\n",
       "\r\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    client c;
    ASSERT_TRUE(c.Send(r.first));
    EXPECT_EQ(Visible(c.Gather(200ms)), "") << "answered before the body was complete";
    ASSERT_TRUE(c.Send(r.rest));
    EXPECT_TRUE(IsListing(c.Read()));
  }
}

TEST_F(service, ExpectContinueInvitesTheBody) {
  struct row {
    const char* name;
    std::string head;
    std::string body;
  };
  const row rows[] = {
      {"Content-Length",
       "POST / HTTP/1.1\r\nHost: localhost:8000\r\nExpect: 100-continue\r\n"
       "Content-Length: 5\r\n\r\n",
       "hello"},
      {"chunked",
       "PUT / HTTP/1.1\r\nHost: localhost:8000\r\nExpect: 100-Continue\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       "5\r\nhello\r\n0\r\n\r\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    client c;
    ASSERT_TRUE(c.Send(r.head));
    response go = c.Read();
    EXPECT_EQ(go.version, "HTTP/1.1");
    EXPECT_EQ(go.status, 100) << Visible(go.raw);
    EXPECT_EQ(Visible(c.pending()), "") << "the final answer came before the body";
    ASSERT_TRUE(c.Send(r.body));
    EXPECT_TRUE(IsListing(c.Read()));
  }
}

TEST_F(service, Http10OptionsAsteriskClosesAfter) {
  client c;
  ASSERT_TRUE(c.Send("OPTIONS * HTTP/1.0\r\n\r\n"));
  response r = c.Read();
  EXPECT_EQ(r.version, "HTTP/1.0");
  EXPECT_TRUE(IsServerOptions(r));
  EXPECT_EQ(c.ReadEnd().kind, close_kind::eof);
}

TEST_F(service, ExpectContinueFromHttp10IsIgnored) {
  // HTTP/1.0 clients do not know 1xx answers; the body is simply awaited.
  client c;
  ASSERT_TRUE(c.Send("POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  EXPECT_EQ(Visible(c.Gather(200ms)), "");
  ASSERT_TRUE(c.Send("hello"));
  EXPECT_TRUE(IsListing(c.Read(), "HTTP/1.0"));
  EXPECT_EQ(c.ReadEnd().kind, close_kind::eof);
}

}  // namespace
