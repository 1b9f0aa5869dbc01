// The real binary against malformed and abusive input: each bad request gets its status, a short
// plain-text reason and a clean close, and nothing a client does breaks service for the next one.
#include <sys/socket.h>

#include <string>

#include "e2e/harness.h"

namespace {

using namespace e2e;
using namespace std::literals;

class hostile : public served {};

const std::string kGet = "GET / HTTP/1.1\r\nHost: localhost:8000\r\n\r\n";
const std::string kChunkedHead =
    "POST / HTTP/1.1\r\nHost: localhost:8000\r\nTransfer-Encoding: chunked\r\n\r\n";

// A header section well past 64 KiB, in ordinary-looking lines.
std::string HugeHeaders() {
  std::string s = "GET / HTTP/1.1\r\nHost: localhost:8000\r\n";
  for (int i = 0; i < 80; ++i)
    s += "X-Fill-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
  return s + "\r\n";
}

TEST_F(hostile, BadRequestsAreRefusedAndClosedCleanly) {
  struct row {
    const char* name;
    std::string bytes;
    int status;
  };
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
      client c;
      ASSERT_TRUE(c.Send(r.bytes));
      EXPECT_TRUE(IsRefusal(c.Read(), r.status));
      ending e = c.ReadEnd();
      EXPECT_EQ(e.kind, close_kind::eof);
      EXPECT_EQ(Visible(e.extra), "");
    }
    EXPECT_TRUE(IsListing(Exchange(kGet))) << "service broken after the bad request";
  }
}

TEST_F(hostile, GoodRequestsBeforeBadOneAreStillAnswered) {
  client c;
  ASSERT_TRUE(c.Send(kGet + kGet + "GET / HTTP/1.1\r\nHost : x\r\n\r\n" + kGet));
  EXPECT_TRUE(IsListing(c.Read()));
  EXPECT_TRUE(IsListing(c.Read()));
  EXPECT_TRUE(IsRefusal(c.Read(), 400));
  ending e = c.ReadEnd();
  EXPECT_EQ(e.kind, close_kind::eof);
  EXPECT_EQ(Visible(e.extra), "") << "answered past the refusal";
}

TEST_F(hostile, BadChunkHoldsBackTheAnswerItSpoils) {
  // The answer to a chunked request waits for its body; when the body turns out malformed, only
  // the refusal may be seen, never the listing that was waiting.
  client c;
  ASSERT_TRUE(c.Send(kChunkedHead + "5\r\nhel"));
  EXPECT_EQ(Visible(c.Gather(200ms)), "");
  ASSERT_TRUE(c.Send("lo\r\nzz\r\n"));
  EXPECT_TRUE(IsRefusal(c.Read(), 400));
  EXPECT_EQ(c.ReadEnd().kind, close_kind::eof);
}

TEST_F(hostile, ClientsThatVanishLeaveServiceIntact) {
  auto reset = [](client& c) {
    linger hard{1, 0};  // close with a reset instead of a FIN
    ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    c.Close();
  };
  std::string flood;
  for (int i = 0; i < 2000; ++i) flood += kGet;  // far more answers than a socket buffer holds
  {
    client c;  // connects and leaves
  }
  {
    client c;
    ASSERT_TRUE(c.Send("GET / HT"));
  }
  {
    client c;
    ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly ten.."));
    reset(c);
  }
  {
    client c;
    ASSERT_TRUE(c.Send(kGet));
    reset(c);
  }
  {
    client c;
    ASSERT_TRUE(c.Send(flood));
    std::this_thread::sleep_for(100ms);  // let the server back up against the full socket
    reset(c);
  }
  {
    client c;
    ASSERT_TRUE(c.Send(flood));
    c.ShutdownWrite();
    std::this_thread::sleep_for(100ms);
    c.Close();  // never read a byte
  }
  EXPECT_TRUE(IsListing(Exchange(kGet)));
  // The teardown checks that none of this killed the server or made it write anything.
}

}  // namespace
