// What the end-to-end tests read of the server process and its clients: descriptors, CPU, memory
// and figures from /proc, and the requests they build to press on it.
#pragma once

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace e2e {

// The test binary is built with the server's flags, so this tells whether the server under test
// runs several times slower and heavier than in release.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
inline constexpr bool kSanitized =
    __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
inline constexpr bool kSanitized = false;
#endif

// Raises this process's soft descriptor limit to its hard limit; returns the limit now in force.
inline rlim_t RaiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  }
  return rl.rlim_cur;
}

// ---------------------------------------------------------------------------------------------
// The server seen from /proc.

// A figure from /proc/PID/status ("VmRSS", "VmSize") in KiB; -1 when it cannot be read.
inline long StatusKiB(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

// The server's resident memory in KiB; -1 when it cannot be read.
inline long ResidentKiB(pid_t pid) { return StatusKiB(pid, "VmRSS"); }

// How many descriptors the server holds.
inline long OpenFiles(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec))
    ++n;
  return ec ? -1 : n;
}

// The server's descriptor count once two counts `step` apart agree: connections that clients have
// just closed (the readiness probe, a warm-up) may not have been closed by the server yet.
inline long QuietFiles(pid_t pid, milliseconds step = 200ms) {
  long n = OpenFiles(pid);
  for (auto until = steady::now() + 5s; steady::now() < until;) {
    std::this_thread::sleep_for(step);
    long now = OpenFiles(pid);
    if (now == n) break;
    n = now;
  }
  return n;
}

// Reads `figure` every `step` until it is no more than `most` or `limit` has passed; the last
// reading.
template <class reading>
inline long Settle(reading figure, long most, milliseconds limit, milliseconds step) {
  auto deadline = steady::now() + limit;
  long n = figure();
  while (n > most && steady::now() < deadline) {
    std::this_thread::sleep_for(step);
    n = figure();
  }
  return n;
}

// Waits until the server holds no more than `most` descriptors; the last count seen.
inline long SettleFiles(pid_t pid, long most, milliseconds limit) {
  return Settle([pid] { return OpenFiles(pid); }, most, limit, 20ms);
}

// Waits until the server's resident memory is no more than `most` KiB; the last figure seen.
inline long SettleResident(pid_t pid, long most, milliseconds limit) {
  return Settle([pid] { return ResidentKiB(pid); }, most, limit, 100ms);
}

// User plus system CPU time of the whole process (every thread), in seconds.
inline double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  if (fields.size() < 13) return -1;
  // After the command come the state (field 3) ... utime (14) and stime (15).
  double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A figure for the test report and for anyone reading the log.
inline void Report(const std::string& key, long long value, const char* unit) {
  ::testing::Test::RecordProperty(key, std::to_string(value));
  std::printf("[ figure   ] %s = %lld %s\n", key.c_str(), value, unit);
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------------------------
// Clients.

// Sends what the socket takes now: bytes sent, 0 when it is full, -1 when the connection broke.
inline ssize_t Push(int fd, std::string_view bytes) {
  for (;;) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

// True once the server has closed the connection: EOF or a reset, seen without waiting.
inline bool ClosedByServer(client& c) {
  close_kind k = c.ReadEnd(0ms).kind;
  return k == close_kind::eof || k == close_kind::reset;
}

// ---------------------------------------------------------------------------------------------
// Requests.

// A request line and `size` bytes of header lines, without the blank line that ends them.
inline std::string EndlessHead(std::size_t size) {
  std::string s = "GET / HTTP/1.1\r\nHost: localhost:8000\r\n";
  while (s.size() < size) s += "X-Fill: " + std::string(1000, 'f') + "\r\n";
  return s;
}

// A pipelined batch in which every seventh request is a HEAD, so an answer lost, doubled or out
// of place shows up as a body where none belongs or one missing.
struct batch {
  std::string bytes;
  std::vector<std::size_t> ends;  // offset just past each request
  std::vector<bool> head;
};

inline constexpr std::string_view kBatchGet = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
inline constexpr std::string_view kBatchHead = "HEAD / HTTP/1.1\r\nHost: a\r\n\r\n";

// `n` requests, each `get` or, every seventh, `head`.
inline batch Batch(std::size_t n, std::string_view get = kBatchGet,
                   std::string_view head = kBatchHead) {
  batch b;
  b.ends.reserve(n);
  b.head.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    bool h = i % 7 == 3;
    b.bytes += h ? head : get;
    b.ends.push_back(b.bytes.size());
    b.head.push_back(h);
  }
  return b;
}

}  // namespace e2e
