// The server: resolves its address, listens, starts one event loop per usable CPU, and accepts
// connections on the calling thread, handing each to a loop in turn. The serving half of http/
// starts here; docs/architecture.md maps the road of a request through it, and its threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "http/protocol/handler.h"

namespace http {

class event_loop;

// A failed network operation, as the one place that reports it will print it:
// "listen tcp 127.0.0.1:8000: bind: Address already in use".
struct net_error {
  std::string op;       // "listen", "accept"
  std::string address;  // "127.0.0.1:8000"; empty when resolution failed
  std::string call;     // "bind", "listen", "accept4", "lookup localhost"
  std::string reason;   // the system's text for the failure
  std::string Text() const;
};

// Descriptors run short when fewer than 1 in this many are free (nginx's measure).
inline constexpr long kFreeDescriptorShare = 16;
// How many connections to close, over all loops, beyond what a shortage of descriptors needs:
// enough to stay ahead of a crowd that keeps connecting, few enough to spare the rest (nginx
// closes at most 32 of its reusable connections at a time).
inline constexpr std::uint32_t kReapBatch = 32;
// The pause after a temporary accept failure starts here and doubles up to the longest.
inline constexpr std::chrono::milliseconds kFirstPause{5};
inline constexpr std::chrono::milliseconds kLongestPause{1000};

// What the accept loop does after accept4 failed with `err`.
enum class accept_action {
  retry,    // the connection died before we took it, or a signal interrupted us: try again now
  backoff,  // out of descriptors, memory or buffers: log, pause, try again
  fail,     // anything else: serving ends
};
accept_action ClassifyAcceptError(int err) noexcept;

// The pause after a temporary accept failure: kFirstPause, then each twice the last, up to
// kLongestPause.
std::chrono::milliseconds NextBackoff(std::chrono::milliseconds previous) noexcept;

class server {
 public:
  // `address` is "host:port"; the handler must outlive the server.
  server(std::string address, const handler& h);
  ~server();

  // Binds and listens. Returns false and sets `err` when that fails.
  bool Listen(net_error& err);
  // Starts the event loops and accepts until a failure that is not retried, which it returns.
  // Needs Listen first.
  net_error Serve();
  // Listen, then Serve; returns only with the error that ended serving.
  net_error ListenAndServe();

  // The bound address, "127.0.0.1:8000", once listening.
  const std::string& address() const { return bound_; }

 private:
  // What the process needs before it serves: SIGPIPE ignored, the descriptor limit raised (and
  // where a shortage begins noted), one heap for all threads.
  void Prepare();
  // One event loop per usable CPU, each on a thread of its own; false with `err` set when one
  // could not be made.
  bool StartLoops(net_error& err);
  // The accept loop: hands each new connection to a loop; returns only with the error that ends
  // serving.
  net_error Accept();
  // Hands an accepted socket to a loop, the one at `next` if it can take it, and moves `next` on.
  void Hand(int fd, std::size_t& next);
  // Asks the loops to close connections (who goes: http/serving/overload.cpp): `shortage` and a
  // batch more, less `owed`, what they have yet to close of earlier asks.
  void AskToReap(std::uint32_t shortage, std::uint64_t owed);
  std::uint64_t OwedReaps() const;
  // Out of descriptors: asks the loops to reap, waits for them, and says whether any connection
  // was closed.
  bool FreeDescriptors();

  std::string address_;
  std::string bound_;
  const handler& handler_;
  int fd_ = -1;
  long short_from_ = 0;  // an accepted descriptor this high: descriptors run short
  std::vector<std::unique_ptr<event_loop>> loops_;
};

}  // namespace http
