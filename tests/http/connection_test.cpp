// The connection state machine driven through a real socket pair and one event loop run on the
// test's own thread, so every step is deterministic.
#include "http/connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "http/loop.h"

namespace {

// Checks what a client sees on the wire when requests reach a server connection whole, cut,
// pipelined or malformed. A test hands a handler with a canned answer to Start, which opens an
// event loop and gives it one end of a socket pair; Send writes raw bytes into the other end, Turn
// runs the loop and Received drains the reply. The server's side makes no progress between these
// calls, so a test must run the loop after sending and before reading. Dates are blanked in the
// received text so that it can be compared with the text Ok builds.
class fixed_handler final : public http::handler {
 public:
  // An empty `type` leaves the content type to the server, whose default is the text/plain line
  // that Ok expects; with an empty `body` Write is not called at all.
  explicit fixed_handler(std::string body, std::string type = "")
      : body_(std::move(body)), type_(std::move(type)) {}
  void ServeHTTP(http::response_writer& w, const http::request& req) const override {
    ++calls;
    // An owned copy, so a test can read it after the request itself is gone.
    last_target = std::string(req.target);
    if (!type_.empty()) w.SetContentType(type_);
    if (!body_.empty()) w.Write(body_);
  }
  // Mutable because ServeHTTP is const; a plain int is enough, as the loop runs on the same thread
  // that later reads it.
  mutable int calls = 0;
  mutable std::string last_target;

 private:
  std::string body_;
  std::string type_;
};

class connection_test : public ::testing::Test {
 protected:
  // May be called several times in one test, for a new loop and connection each time. A failed
  // ASSERT here leaves this function, not the test that called it.
  void Start(const http::handler& h) {
    // The old connection has to end while loop_ still points at the old loop, which the next line
    // destroys.
    Stop();
    loop_ = std::make_unique<http::event_loop>(h);
    ASSERT_FALSE(loop_->Open());
    int sv[2];
    // SOCK_NONBLOCK applies to both ends. Received relies on it to get an error from an empty
    // socket, where a blocking read would stall the one thread that also runs the loop.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    client_ = sv[0];
    ASSERT_FALSE(loop_->Add(sv[1]));
  }
  void TearDown() override { Stop(); }
  // Hangs up and lets the loop see it, so the server's side of the connection is freed: a loop
  // only frees the connections it has seen end.
  void Stop() {
    if (client_ >= 0) ::close(client_);
    // Makes a second Stop, such as the one from TearDown, skip the close, which could otherwise
    // hit a number already reused by another descriptor.
    client_ = -1;
    if (loop_) Turn();
  }
  // Does not run the loop, so the bytes must fit in the socket buffer: once it is full, the
  // non-blocking send returns -1 and the assertion fails.
  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Lets the loop handle whatever is ready, a few rounds, without blocking.
  void Turn() {
    for (int i = 0; i < 4; ++i) loop_->RunOnce(0);
  }
  // Everything the server has sent so far; `eof` tells whether it closed its side.
  std::string Received(bool* eof = nullptr) {
    std::string got;
    char buf[65536];
    bool closed = false;
    for (;;) {
      ssize_t n = ::recv(client_, buf, sizeof buf, 0);
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      // Zero is the end of the stream; -1, which is what an empty but open socket gives, leaves
      // `closed` false.
      closed = n == 0;
      break;
    }
    if (eof) *eof = closed;
    return got;
  }
  std::string Exchange(std::string_view bytes, bool* eof = nullptr) {
    Send(bytes);
    Turn();
    return Received(eof);
  }

  std::unique_ptr<http::event_loop> loop_;
  int client_ = -1;
};

// `extra` goes in as written, so it must be empty or whole lines ending in CRLF. Ok("hi\n")
// announces a length of 3, and its 29 question marks match what Undated puts in place of a date.
std::string Ok(std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nDate: " + std::string(29, '?') + "\r\n" +
         std::string(extra) + "\r\n" + std::string(body);
}

// Blanks out Date values so responses can be compared whole.
std::string Undated(std::string s) {
  // The replacement is as long as the date, so nothing after it moves; stepping 6 past the match
  // keeps the search from finding the same header again.
  for (std::size_t p = 0; (p = s.find("Date: ", p)) != std::string::npos; p += 6)
    s.replace(p + 6, 29, std::string(29, '?'));
  return s;
}

const char kGet[] = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";

TEST_F(connection_test, PipelinedRequestsAnsweredInOrderInOneWrite) {
  fixed_handler h("hi\n");
  Start(h);
  Send(std::string("GET /1 HTTP/1.1\r\nHost: a\r\n\r\n") + "HEAD /2 HTTP/1.1\r\nHost: a\r\n\r\n" +
       "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n" + "GET /4 HTTP/1.1\r\nHost: a\r\n\r\n");
  loop_->RunOnce(0);  // one round: one read, one write
  // The HEAD answer announces the 3 bytes a GET would get but carries no body, so the next status
  // line must follow its blank line directly.
  std::string want = Ok("hi\n") +
                     "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Type: text/plain; "
                     "charset=utf-8\r\nDate: " +
                     std::string(29, '?') + "\r\n\r\n" +
                     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: " + std::string(29, '?') +
                     "\r\n\r\n" + Ok("hi\n");
  char buf[65536];
  ssize_t n = ::recv(client_, buf, sizeof buf, 0);  // all four in the first read
  ASSERT_GT(n, 0);
  EXPECT_EQ(Undated(std::string(buf, static_cast<std::size_t>(n))), want);
  EXPECT_EQ(h.calls, 3);  // OPTIONS * never reaches the handler
  EXPECT_EQ(h.last_target, "/4");
}

TEST_F(connection_test, SameAnswersHoweverTheInputIsSplit) {
  fixed_handler h("hi\n");
  const std::string input =
      std::string("\r\nPOST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello") +
      "PUT /b HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3;x=y\r\nabc\r\n0\r\nT: v\r\n\r\n" +
      kGet;
  const std::string want = Ok("hi\n") + Ok("hi\n") + Ok("hi\n");
  // Both ends are included: cut 0 and cut input.size() send the whole input as one piece, after or
  // before an empty one. A new connection per cut keeps the state of one split out of the next.
  for (std::size_t cut = 0; cut <= input.size(); ++cut) {
    Start(h);
    std::string got = Exchange(input.substr(0, cut));
    // An answer may come out after either piece, so the two outputs are joined before comparing.
    got += Exchange(input.substr(cut));
    EXPECT_EQ(Undated(got), want) << "split at " << cut;
    Stop();
  }
}

TEST_F(connection_test, AnswerWaitsForTheWholeBody) {
  fixed_handler h("hi\n");
  Start(h);
  EXPECT_EQ(Exchange("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n12345"), "");
  EXPECT_EQ(Undated(Exchange("67890")), Ok("hi\n"));
}

// The head alone brings out the interim response with no final answer behind it; that one waits
// for the 3 body bytes.
TEST_F(connection_test, ContinueComesBeforeTheBody) {
  fixed_handler h("hi\n");
  Start(h);
  EXPECT_EQ(
      Exchange("PUT / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"),
      "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(Undated(Exchange("abc")), Ok("hi\n"));
}

TEST_F(connection_test, RefusalIsAnsweredThenTheConnectionCloses) {
  fixed_handler h("hi\n");
  Start(h);
  bool eof = false;
  std::string got = Exchange("GET / HTTP/1.1\r\nHost : a\r\n\r\n", &eof);
  EXPECT_EQ(got.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_TRUE(eof);
  EXPECT_EQ(h.calls, 0);
}

// The head and the 3 data bytes are valid, but the X stands where the chunk's CRLF belongs. The
// 400 must be the first thing sent, with no 200 anywhere in the output.
TEST_F(connection_test, BadChunkDropsTheHeldAnswer) {
  fixed_handler h("hi\n");
  Start(h);
  bool eof = false;
  std::string got =
      Exchange("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX", &eof);
  EXPECT_EQ(got.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << got;
  EXPECT_EQ(got.find("200 OK"), std::string::npos);
  EXPECT_TRUE(eof);
}

TEST_F(connection_test, PersistenceFollowsVersionAndConnectionHeader) {
  struct {
    const char* request;
    const char* connection_line;  // expected in the answer, or ""
    bool closes;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "", false},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "Connection: close\r\n", true},
      {"GET / HTTP/1.0\r\n\r\n", "Connection: close\r\n", true},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "Connection: keep-alive\r\n", false},
  };
  fixed_handler h("hi\n");
  for (auto c : cases) {
    Start(h);
    bool eof = false;
    std::string got = Undated(Exchange(c.request, &eof));
    std::string want = Ok("hi\n", c.connection_line);
    // Ok starts with HTTP/1.1; a 1.0 request is answered with its own version, so those 8
    // characters are swapped.
    if (std::string_view(c.request).find("HTTP/1.0") != std::string_view::npos)
      want.replace(0, 8, "HTTP/1.0");
    EXPECT_EQ(got, want) << c.request;
    EXPECT_EQ(eof, c.closes) << c.request;
    Stop();
  }
}

TEST_F(connection_test, EmptyBodyHasNoTypeAndHandlerTypeWins) {
  fixed_handler empty("");
  Start(empty);
  EXPECT_EQ(Undated(Exchange(kGet)),
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: " + std::string(29, '?') + "\r\n\r\n");
  Stop();
  fixed_handler typed("{}", "application/json");
  Start(typed);
  EXPECT_EQ(Undated(Exchange(kGet)),
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: "
            "application/json\r\nDate: " +
                std::string(29, '?') + "\r\n\r\n{}");
}

// The end of the client's input is already there when the loop first runs. It must not cost the
// client its answer, after which the server closes its side too.
TEST_F(connection_test, HalfClosedClientStillGetsItsAnswer) {
  fixed_handler h("hi\n");
  Start(h);
  Send(kGet);
  ::shutdown(client_, SHUT_WR);
  Turn();
  bool eof = false;
  EXPECT_EQ(Undated(Received(&eof)), Ok("hi\n"));
  EXPECT_TRUE(eof);
}

TEST_F(connection_test, ClientThatNeverReadsIsHeldBack) {
  // A client pipelines far more than the socket buffers can hold and reads nothing: the server
  // stops parsing once its queued output passes the high mark, and every answer still arrives,
  // in order, once the client reads.
  fixed_handler h(std::string(1000, 'x'));
  Start(h);
  const int total = 3000;
  std::string all;
  for (int i = 0; i < total; ++i) all += kGet;
  std::size_t sent = 0;
  std::string got;
  // An answer is 119 bytes of head and 1000 of body, so 3000 of them come to 3357000 bytes.
  const std::size_t want = total * Ok(std::string(1000, 'x')).size();
  // The cap on rounds turns a stalled connection into a failed count instead of an endless loop.
  for (int round = 0; round < 20000 && got.size() < want; ++round) {
    if (sent < all.size()) {
      // Not Send, whose assertion would fail here: a full socket is expected, and the unsent rest
      // is offered again next round.
      ssize_t n = ::send(client_, all.data() + sent, all.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    Turn();
    if (round > 50) got += Received();  // start reading only after the server is backed up
  }
  std::size_t answers = 0;
  for (std::size_t p = 0; (p = got.find("HTTP/1.1 200 OK\r\n", p)) != std::string::npos; ++p)
    ++answers;
  EXPECT_EQ(answers, static_cast<std::size_t>(total));
  EXPECT_EQ(got.size(), want);
}

}  // namespace
