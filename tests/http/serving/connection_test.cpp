// The connection state machine driven through a real socket pair and one event loop run on the
// test's own thread, so every step is deterministic.
#include "http/serving/connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "http/serving/loop.h"
#include "http/serving/loop_harness.h"

namespace {

class fixed_handler final : public http::handler {
 public:
  explicit fixed_handler(std::string body, std::string type = "")
      : body_(std::move(body)), type_(std::move(type)) {}
  void ServeHTTP(http::response_writer& w, const http::request& req) const override {
    ++calls;
    last_target = std::string(req.target);
    if (!type_.empty()) w.SetContentType(type_);
    if (!body_.empty()) w.Write(body_);
  }
  mutable int calls = 0;
  mutable std::string last_target;

 private:
  std::string body_;
  std::string type_;
};

class connection_test : public ::testing::Test {
 protected:
  void Start(const http::handler& h, std::size_t budget = http::kMemoryBudget) {
    Stop();
    run_ = std::make_unique<harness::driven_loop>(h, budget);
    loop_ = &run_->loop();
    ASSERT_FALSE(loop_->Open());
    client_ = Another();
  }
  // A further client of the same loop; closed by Stop.
  int Another() {
    std::error_code ec;
    int fd = run_->Connect(&ec);
    EXPECT_GE(fd, 0) << ec.message();
    return fd;
  }
  void TearDown() override { Stop(); }
  // Hangs up and lets the loop see it, so the server's side of the connection is freed: a loop
  // only frees the connections it has seen end.
  void Stop() {
    client_ = -1;
    if (!run_) return;
    run_->HangupAll();
    Turn();
  }
  void Send(std::string_view bytes) { SendOn(client_, bytes); }
  void SendOn(int fd, std::string_view bytes) { ASSERT_TRUE(harness::Send(fd, bytes)); }
  // Lets the loop handle whatever is ready, a few rounds, without blocking.
  void Turn() { run_->Turn(); }
  // Everything the server has sent so far; `eof` tells whether it closed its side in order.
  std::string Received(bool* eof = nullptr) { return ReceivedOn(client_, eof); }
  std::string ReceivedOn(int fd, bool* eof = nullptr) {
    harness::inbox in;
    harness::Read(fd, in);
    if (eof) *eof = in.fin;
    return std::move(in.bytes);
  }
  std::string Exchange(std::string_view bytes, bool* eof = nullptr) {
    Send(bytes);
    Turn();
    return Received(eof);
  }

  std::unique_ptr<harness::driven_loop> run_;  // the loop and every client end, client_ among them
  http::event_loop* loop_ = nullptr;
  int client_ = -1;
};

// What the handlers here answer: plain text.
std::string Ok(std::string_view body, std::string_view extra = "") {
  return harness::Answer(body, "text/plain; charset=utf-8", extra);
}

using harness::kGet;
using harness::Undated;

TEST_F(connection_test, PipelinedRequestsAnsweredInOrderInOneWrite) {
  fixed_handler h("hi\n");
  Start(h);
  loop_->RunOnce(0);  // takes the connection over
  Send(std::string("GET /1 HTTP/1.1\r\nHost: a\r\n\r\n") + "HEAD /2 HTTP/1.1\r\nHost: a\r\n\r\n" +
       "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n" + "GET /4 HTTP/1.1\r\nHost: a\r\n\r\n");
  loop_->RunOnce(0);  // one round: one read, one write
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
  for (std::size_t cut = 0; cut <= input.size(); ++cut) {
    Start(h);
    std::string got = Exchange(input.substr(0, cut));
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
  const std::size_t want = total * Ok(std::string(1000, 'x')).size();
  for (int round = 0; round < 20000 && got.size() < want; ++round) {
    if (sent < all.size()) {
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

namespace {

using harness::OpenHead;

TEST_F(connection_test, PartialRequestThatWouldPassTheBudgetEvictsTheOldestHolder) {
  // The budget holds one half-sent head of 3 KiB but not two. When a second arrives, the first,
  // which has held its memory longer, is refused with 503 and a close; the second, and a client
  // that sends whole requests, are served.
  fixed_handler h("hi\n");
  Start(h, 4096);
  int first = client_;
  int second = Another();
  int whole = Another();
  SendOn(first, OpenHead(3000));
  Turn();
  EXPECT_EQ(ReceivedOn(first), "");
  EXPECT_GT(loop_->budget().used(), 3000u);
  SendOn(second, OpenHead(3000));
  Turn();
  EXPECT_EQ(ReceivedOn(second), "");
  bool eof = false;
  std::string refused = ReceivedOn(first, &eof);
  EXPECT_EQ(refused.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << refused;
  EXPECT_NE(refused.find("\r\nConnection: close\r\n"), std::string::npos) << refused;
  EXPECT_TRUE(refused.ends_with("\r\n\r\n503 Service Unavailable\n")) << refused;
  EXPECT_TRUE(eof) << "the refused connection's write side is shut";
  SendOn(whole, kGet);
  Turn();
  EXPECT_EQ(Undated(ReceivedOn(whole)), Ok("hi\n"));
  SendOn(second, "\r\n");
  Turn();
  EXPECT_EQ(Undated(ReceivedOn(second)), Ok("hi\n"));
  EXPECT_EQ(loop_->budget().used(), 0u) << "an idle connection holds nothing";
  ::shutdown(first, SHUT_WR);  // ends the refused connection's lingering close
  Turn();
  EXPECT_EQ(h.calls, 2);
  EXPECT_EQ(loop_->Audit(), "");
}

TEST_F(connection_test, HolderThatWouldPassTheBudgetAloneIsRefused) {
  // The oldest holder has nobody older to make room: its own growth past the budget is refused.
  fixed_handler h("hi\n");
  Start(h, 4096);
  SendOn(client_, OpenHead(3000));
  Turn();
  SendOn(client_, std::string(2000, 'x'));
  Turn();
  std::string refused = Received();
  EXPECT_EQ(refused.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << refused;
  EXPECT_EQ(loop_->budget().used(), 0u);
  EXPECT_EQ(loop_->Audit(), "");
}

TEST_F(connection_test, ClientThatNeverReadsIsClosedOnceTheBudgetIsSpent) {
  // Answers queue up for a pipelining client that reads nothing; when queuing more would pass
  // the budget, the connection is closed, its charge returns, and others are still served.
  fixed_handler h(std::string(1000, 'x'));
  Start(h, 4096);
  std::string all;
  for (int i = 0; i < 3000; ++i) all += kGet;
  bool closed = false;  // a send to a closed peer fails with EPIPE
  for (int round = 0; round < 200 && !closed; ++round) {
    ssize_t n = ::send(client_, all.data(), all.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    closed = n < 0 && errno == EPIPE;
    Turn();
  }
  EXPECT_TRUE(closed) << "the connection was never closed";
  EXPECT_EQ(loop_->budget().used(), 0u);
  // What did arrive begins with a whole answer (its end may be cut, and the input left unread
  // makes the close a reset).
  std::string got = ReceivedOn(client_);
  EXPECT_EQ(Undated(got.substr(0, Ok(std::string(1000, 'x')).size())), Ok(std::string(1000, 'x')));
  int other = Another();
  SendOn(other, kGet);
  Turn();
  EXPECT_EQ(Undated(ReceivedOn(other)), Ok(std::string(1000, 'x')));
}

TEST_F(connection_test, AnswerLargerThanTheOutputMarkStillWaitsOnlyForItsBody) {
  // The withheld answer is bigger than the back-pressure mark, yet nothing of it may be sent: the
  // server must go on reading the body that releases it, not wait for the client to read.
  fixed_handler h(std::string(20000, 'x'));
  Start(h);
  Send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhe");
  Turn();
  EXPECT_EQ(Received(), "");
  Send("llo");
  Turn();
  EXPECT_EQ(Undated(Received()), Ok(std::string(20000, 'x')));
}

TEST_F(connection_test, ReapingClosesTheLongestIdleAndSparesTheBusy) {
  // Four connections, in order: one that is served again later, one that never sends, one with
  // a request half sent, one that is newest. Asked for two, the loop closes the silent one and
  // the newest, and spares the one served since and the busy one.
  fixed_handler h("hi\n");
  Start(h);
  int served = client_;
  int silent = Another();
  int busy = Another();
  int newest = Another();
  Turn();
  EXPECT_EQ(loop_->idle_count(), 4u);
  SendOn(served, kGet);
  SendOn(busy, "GET / HT");
  Turn();
  EXPECT_EQ(Undated(ReceivedOn(served)), Ok("hi\n"));
  loop_->AskToReap(2);
  Turn();
  EXPECT_EQ(loop_->reaped(), 2u);
  EXPECT_EQ(loop_->owed_reaps(), 0u);
  struct {
    int fd;
    const char* name;
    bool closed;
  } want[] = {{served, "served", false},
              {silent, "silent", true},
              {busy, "busy", false},
              {newest, "newest", true}};
  for (auto& w : want) {
    bool eof = false;
    EXPECT_EQ(ReceivedOn(w.fd, &eof), "") << w.name;
    EXPECT_EQ(eof, w.closed) << w.name;
  }
  SendOn(busy, "TP/1.1\r\nHost: a\r\n\r\n");
  SendOn(served, kGet);
  Turn();
  EXPECT_EQ(Undated(ReceivedOn(busy)), Ok("hi\n"));
  EXPECT_EQ(Undated(ReceivedOn(served)), Ok("hi\n"));
  // A request that arrived before the loop heard of it makes a connection busy, not idle.
  int fresh = Another();
  SendOn(fresh, kGet);
  loop_->AskToReap(10);
  Turn();
  EXPECT_EQ(Undated(ReceivedOn(fresh)), Ok("hi\n"));
}

}  // namespace
