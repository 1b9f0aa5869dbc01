// The standard log: time-stamped whole lines on standard error, each written only when standard
// error can take it without waiting for whoever reads it.
#include "log/log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace stdlog {
namespace {

// The most one write carries. A pipe never splits a write of up to PIPE_BUF bytes nor lets another
// writer's bytes in among them, and with a free slot it takes one whole without waiting.
constexpr std::size_t kMaxWrite = PIPE_BUF;
// Room kept in front of every line for the count of lines not written before it, which goes out
// in the same write: a stamp and "log: N lines not written: standard error was full\n".
constexpr std::size_t kNotice = 112;
constexpr std::size_t kMaxLine = kMaxWrite - kNotice;
// Longer than any stamp snprintf can make of a tm.
constexpr std::size_t kStampRoom = 64;

// What standard error is, which says how to write to it without waiting.
enum class sink : unsigned char {
  unknown,  // not looked at yet
  none,     // closed
  file,     // a regular file or a device that never makes a writer wait for a reader
  socket,   // send(2) can be told not to wait, without touching the shared file description
  stream,   // a pipe, FIFO or terminal: written through `own` where there is one
};

std::mutex lock;
// Under the lock:
sink kind = sink::unknown;
int own = -1;               // a stream's own non-blocking open of the same pipe or terminal
std::uint64_t dropped = 0;  // lines not written since the last one that was
bool ending = false;        // Fatal has standard error to itself
char tail[kMaxWrite];       // what a short write left of the last line, to go before any other
std::size_t tailsize = 0;

std::size_t Stamp(long long epoch, char (&out)[kStampRoom]) noexcept {
  std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  localtime_r(&t, &tm);
  int n = std::snprintf(out, sizeof out, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

// One line at `out` (kMaxLine bytes of room): the stamp, the message without its own line feed
// and cut short where the line would not fit, `suffix`, a line feed. Returns its length.
std::size_t Format(char* out, std::string_view message, std::string_view suffix) noexcept {
  char stamp[kStampRoom];
  std::size_t n = Stamp(std::time(nullptr), stamp);
  std::memcpy(out, stamp, n);
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  message = message.substr(0, kMaxLine - n - suffix.size() - 1);
  n += message.copy(out + n, message.size());
  n += suffix.copy(out + n, suffix.size());
  out[n++] = '\n';
  return n;
}

// A file description of our own for the pipe or terminal on descriptor 2, one that never makes a
// write wait; -1 if it cannot be had. Descriptor 2 itself stays blocking: its file description is
// shared with our parent and whoever else writes there, and O_NONBLOCK on it would change how they
// write too. Nor does poll make a blocking write safe: POLLOUT means some room, not room for the
// line. A terminal in its usual mode turns each line feed into two bytes, so a line that fits
// byte for byte can still lack one, and a blocking write then waits for the reader with the lock
// held, stopping every thread that logs. Opening /proc/self/fd/2 makes a new description of the
// same pipe or terminal, whose O_NONBLOCK is ours alone.
int OpenOwn() noexcept {
  int mode = ::fcntl(STDERR_FILENO, F_GETFL);
  if (mode < 0 || (mode & O_ACCMODE) == O_RDONLY) return -1;  // we were not meant to write there
  // Opening a pseudo-terminal's master side through /proc makes a new terminal that nobody reads.
  int pty = 0;
  if (::ioctl(STDERR_FILENO, TIOCGPTN, &pty) == 0) return -1;
  int fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;  // no /proc, or not allowed: poll is all there is
  // Above 0 and 1 should those be closed: a program writing to standard output by number must not
  // end up on standard error, and without waiting for its reader.
  if (fd < STDERR_FILENO) {
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    fd = moved;
  }
  struct stat mine {};
  struct stat theirs {};
  if (fd >= 0 && (::fstat(fd, &mine) != 0 || ::fstat(STDERR_FILENO, &theirs) != 0 ||
                  mine.st_dev != theirs.st_dev || mine.st_ino != theirs.st_ino)) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// Sets kind, and own for a stream. Done once, by Open at start-up or else by the first line,
// never before main: no static initialiser does work, and whoever starts us has long finished
// setting standard error up. Not again: nothing in this process replaces descriptor 2, and fstat
// for every line would be one more system call per line. A descriptor 2 found closed stays unused,
// even should a descriptor of our own get that number later.
void Learn() noexcept {
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) {
    kind = sink::none;
  } else if (S_ISSOCK(st.st_mode)) {
    kind = sink::socket;
  } else if (S_ISFIFO(st.st_mode) || (S_ISCHR(st.st_mode) && ::isatty(STDERR_FILENO))) {
    kind = sink::stream;
    own = OpenOwn();
  } else {
    // Character devices other than terminals (/dev/null, /dev/kmsg) take writes at once, and some
    // never report room to poll at all.
    kind = sink::file;
  }
}

// Writes what standard error takes of p[0, n) now, never waiting for its reader; how much.
std::size_t Offer(const char* p, std::size_t n) noexcept {
  for (;;) {
    ssize_t w = -1;
    switch (kind) {
      case sink::file:
        w = ::write(STDERR_FILENO, p, n);
        break;
      case sink::socket:
        // The journal's stream is a socket; MSG_NOSIGNAL, since a journal gone must not kill us.
        w = ::send(STDERR_FILENO, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        break;
      case sink::stream: {
        // Through our own description a write takes what there is room for, which on a pipe is
        // all of up to PIPE_BUF bytes or nothing, and a terminal leaves the rest to the tail.
        // Without one, a pipe with a free slot takes up to PIPE_BUF bytes without waiting, but a
        // terminal may make us wait (see OpenOwn), as may another process writing to the same
        // pipe between the poll and the write; only our own threads are kept out, by the lock.
        int fd = own >= 0 ? own : STDERR_FILENO;
        pollfd pfd{fd, POLLOUT, 0};
        int r = ::poll(&pfd, 1, 0);
        if (r < 0 && errno == EINTR) continue;
        // POLLERR: the reader is gone, and a write would only raise SIGPIPE.
        if (r != 1 || (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) || !(pfd.revents & POLLOUT))
          return 0;
        w = ::write(fd, p, n);
        break;
      }
      case sink::unknown:
      case sink::none:
        return 0;
    }
    if (w >= 0) return static_cast<std::size_t>(w);
    if (errno != EINTR) return 0;
  }
}

// Sends what a short write left of the last line; true once none is left.
bool Finish() noexcept {
  while (tailsize > 0) {
    std::size_t w = Offer(tail, tailsize);
    if (w == 0) return false;
    std::memmove(tail, tail + w, tailsize - w);
    tailsize -= w;
  }
  return true;
}

// Puts the count of lines not written, when there are any, in front of the line at `line` (n
// bytes, with kNotice bytes of room before it), as a line of its own stamped like it. Returns
// where the two start; `n` becomes their length.
char* Counted(char* line, std::size_t& n) noexcept {
  if (dropped == 0) return line;
  char text[kNotice];
  int k =
      std::snprintf(text, sizeof text, "log: %llu line%s not written: standard error was full\n",
                    static_cast<unsigned long long>(dropped), dropped == 1 ? "" : "s");
  std::string_view all(line, n);
  std::string_view stamp = all.substr(0, all.find(' ', all.find(' ') + 1) + 1);
  stamp = stamp.substr(0, kNotice - static_cast<std::size_t>(k));
  std::size_t size = stamp.size() + static_cast<std::size_t>(k);
  char* p = line - size;
  std::memcpy(p, stamp.data(), stamp.size());
  std::memcpy(p + stamp.size(), text, static_cast<std::size_t>(k));
  n += size;
  return p;
}

// Puts the line at `line` (n bytes, with kNotice bytes of room in front of it) on standard error
// if it can go now, after the count of lines not written before it. `counted`: a line that
// cannot go adds to that count; otherwise its caller keeps count of it.
bool Emit(char* line, std::size_t n, bool counted) noexcept {
  std::lock_guard guard(lock);
  if (ending) return false;
  if (kind == sink::unknown) Learn();
  if (Finish()) {
    char* p = Counted(line, n);
    if (std::size_t w = Offer(p, n); w > 0) {
      dropped = 0;
      std::memcpy(tail, p + w, n - w);
      tailsize = n - w;
      return true;
    }
  }
  if (counted) ++dropped;
  return false;
}

// Writes all of p[0, n), waiting for standard error as long as it takes: through descriptor 2,
// which is normally blocking, not through our own description, which never waits.
void WriteAll(const char* p, std::size_t n) noexcept {
  while (n > 0 && kind != sink::none) {
    // Poll first even though descriptor 2 is normally blocking: someone may have made its file
    // description non-blocking, and a pipe whose reader is gone answers with POLLERR instead of
    // the SIGPIPE a write would raise. Files need no room, and some devices never report any.
    if (kind != sink::file) {
      pollfd pfd{STDERR_FILENO, POLLOUT, 0};
      int r = ::poll(&pfd, 1, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r != 1 || (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))) return;
    }
    ssize_t w = kind == sink::socket ? ::send(STDERR_FILENO, p, n, MSG_NOSIGNAL)
                                     : ::write(STDERR_FILENO, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<std::size_t>(w);
    } else if (w == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      return;
    }
  }
}

}  // namespace

std::string Line(long long epoch, std::string_view message) {
  char stamp[kStampRoom];
  std::size_t n = Stamp(epoch, stamp);
  std::string line;
  line.reserve(n + message.size() + 1);
  line.append(stamp, n);
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void Open() noexcept {
  // The time zone too, now: localtime_r reads it on its first use only, which would otherwise be
  // the first line's stamp, when the process may no longer open /etc/localtime (confine/), and
  // would stamp every line in UTC.
  ::tzset();
  std::lock_guard guard(lock);
  if (kind == sink::unknown) Learn();
}

void Print(std::string_view message) noexcept {
  char buf[kMaxWrite];
  std::size_t n = Format(buf + kNotice, message, {});
  Emit(buf + kNotice, n, true);
}

void Fatal(std::string_view message) noexcept {
  char buf[kMaxWrite];
  char* line = buf + kNotice;
  std::size_t n = Format(line, message, {});
  {
    std::unique_lock guard(lock);
    if (ending) {  // another thread's Fatal is writing, and will end the process
      guard.unlock();
      for (;;) ::pause();
    }
    ending = true;
    if (kind == sink::unknown) Learn();
  }
  // Without the lock, so that threads still logging return at once instead of waiting with us.
  // From here on they write nothing, and the tail and the count are ours alone.
  WriteAll(tail, tailsize);
  char* p = Counted(line, n);
  WriteAll(p, n);
  std::_Exit(1);
}

std::chrono::nanoseconds limited::Steady() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
}

void limited::Print(std::string_view message) noexcept {
  constexpr std::int64_t kSecond = 1'000'000'000;
  std::int64_t now = now_().count();
  std::int64_t next = next_.load(std::memory_order_relaxed);
  // Of the threads that find the second over, the one that moves it on writes; the others'
  // lines are held back like any within the second.
  if (now < next ||
      !next_.compare_exchange_strong(next, now + kSecond, std::memory_order_relaxed)) {
    held_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::uint64_t held = held_.exchange(0, std::memory_order_relaxed);
  char suffix[64];
  int k = held == 0 ? 0
                    : std::snprintf(suffix, sizeof suffix, " (%llu more like it not written)",
                                    static_cast<unsigned long long>(held));
  char buf[kMaxWrite];
  std::size_t n =
      Format(buf + kNotice, message, std::string_view(suffix, static_cast<std::size_t>(k)));
  // Not written after all: it and those it spoke for are counted with their kind, not twice.
  if (!Emit(buf + kNotice, n, false)) held_.fetch_add(held + 1, std::memory_order_relaxed);
}

}  // namespace stdlog
