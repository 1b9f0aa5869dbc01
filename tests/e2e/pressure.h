// What the tests of a server under pressure share: a fixture that warms every loop up and brings
// crowds, clients that send without failing the test when the server hangs up on them, and
// checks on the answers that must still come.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/harness.h"
#include "e2e/probe.h"

namespace e2e {

inline const std::string kGet = "GET / HTTP/1.1\r\nHost: localhost:8000\r\n\r\n";

// Makes room for `n` descriptors in this process; false when the hard limit is too low.
inline bool Room(rlim_t n) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  if (rl.rlim_cur >= n) return true;
  if (rl.rlim_max < n) return false;
  rl.rlim_cur = n;
  return ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

// Sends all of `bytes` before `deadline`, quietly: a server that hung up is what some tests
// expect, and their own checks say what went wrong.
inline bool Put(client& c, std::string_view bytes, steady::time_point deadline) {
  while (!bytes.empty()) {
    ssize_t n = Push(c.fd(), bytes);
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
    if (!bytes.empty() && Await(c.fd(), POLLOUT, deadline) == 0) return false;
  }
  return true;
}

// Of `many` clients, how many got the listing as their next answer before `deadline`; the first
// miss is kept for the failure message.
inline std::size_t Listings(std::vector<client>& many, steady::time_point deadline,
                            std::string& miss) {
  std::size_t got = 0;
  for (std::size_t i = 0; i < many.size(); ++i) {
    ::testing::AssertionResult ok = IsListing(many[i].Read(Left(deadline)));
    if (ok) {
      ++got;
    } else if (miss.empty()) {
      miss = "client " + std::to_string(i) + ": " + ok.message();
    }
  }
  return got;
}

// Reads the answers to the first `count` requests of `b`, in order, sending more of `b` as the
// server takes it (`sent` bytes are already out), and half-closes once all of `b` is sent when
// `shut` says so. Returns how many answers were right before the first that was not.
inline std::size_t Answers(client& c, const batch& b, std::size_t& sent, std::size_t count,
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
inline milliseconds FreshListing() {
  auto start = steady::now();
  response r = Exchange(kGet);
  auto took = std::chrono::duration_cast<milliseconds>(steady::now() - start);
  EXPECT_TRUE(IsListing(r)) << "fresh client";
  return took;
}

// A fresh server for each test, as `served` starts it, and the crowds that press on it.
class under_pressure : public served {
 protected:
  // Round-robin hand-out means a handful of exchanges reaches every event loop, so each loop's
  // scratch buffers are in use before memory is measured or descriptors run out.
  void WarmUp() {
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(IsListing(Exchange(kGet)));
  }

  // `n` connections that each send `bytes` and keep the connection; stops early, with a
  // failure, when the server has gone.
  std::vector<client> Crowd(std::size_t n, std::string_view bytes) {
    std::vector<client> many;
    many.reserve(n);
    auto deadline = steady::now() + 60s;
    for (std::size_t i = 0; i < n; ++i) {
      if (!srv->Running()) {
        ADD_FAILURE() << "the server died after " << i << " of " << n << " connections; "
                      << srv->Describe();
        break;
      }
      many.emplace_back();
      if (!many.back().connected()) break;
      if (!bytes.empty() && !Put(many.back(), bytes, deadline)) {
        ADD_FAILURE() << "connection " << i << " of " << n << " could not send " << bytes.size()
                      << " bytes";
        break;
      }
    }
    return many;
  }
};

}  // namespace e2e
