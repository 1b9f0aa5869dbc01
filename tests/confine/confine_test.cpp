// The walls as the kernel applies them, each in a forked child confined by confine::Apply as the
// server confines itself: an attacker's first steps are refused with ENOSYS (or, for another
// architecture's calls, end the process), each shown to reach the kernel in an unconfined child
// first; the serving path's calls all still work; and Landlock alone denies files, and TCP where
// the kernel knows it.
#include "confine/confine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "confine/landlock.h"
#include "log/log.h"

namespace {

using namespace std::chrono_literals;

// What a row works with, made before the walls go up as the server makes its listener first: a
// listener with a client waiting to be taken, a socket pair, a TCP socket not yet bound or
// connected, and a page of memory.
struct kit {
  int listener = -1;
  sockaddr_in at{};  // the listener's address
  int waiting = -1;  // the client's end of the connection waiting on the listener
  int pair[2] = {-1, -1};
  int spare = -1;
  void* page = nullptr;
  int root = -1;  // "/", opened before
  int maps = -1;  // /proc/self/maps, opened before
};

kit Kit() {
  kit k;
  k.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  k.at.sin_family = AF_INET;
  k.at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof k.at;
  ::bind(k.listener, reinterpret_cast<sockaddr*>(&k.at), sizeof k.at);
  ::listen(k.listener, 8);
  ::getsockname(k.listener, reinterpret_cast<sockaddr*>(&k.at), &len);
  k.waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(k.waiting, reinterpret_cast<sockaddr*>(&k.at), sizeof k.at);
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, k.pair);
  k.spare = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  k.page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  k.root = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  k.maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  return k;
}

// The walls a child puts up before its row: none, all (confine::Apply), Landlock alone.
// none; all, as the server puts them up; all, in a process whose personality makes readable
// memory executable; Landlock alone.
enum class up { none, all, all_from_exec_persona, landlock };

// What the child sends back.
struct report {
  bool walled = false;  // the walls asked for went up
  bool landlock = false;
  long ret = 0;
  int err = 0;
  char note[200] = {};
};

struct ending {
  bool reported = false;
  report r;
  int status = 0;
  std::string stderr_text;
};

// A row: returns what its call returned, -1 with errno set on failure; may explain in `note`.
using body = long (*)(kit&, char* note);

// A byte of the test process that a child may try to read or write in its parent; a write puts
// the same value back.
char scratch = 'x';

// The time zone of the children: JST-9 as a file (TZif version 1, one type, no transitions),
// which localtime_r must read before the walls go up, or it cannot read it at all. Made by the
// test process, removed when it exits.
class zone {
 public:
  zone() {
    std::string t = (std::filesystem::temp_directory_path() / "confine-zone.XXXXXX").string();
    if (!::mkdtemp(t.data())) return;
    dir_ = t;
    // clang-format off
    const unsigned char tzif[] = {
        'T', 'Z', 'i', 'f', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // version 1
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // no UT or standard indicators, no leap seconds
        0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 4,  // no transitions, one type, 4 bytes of names
        0, 0, 0x7e, 0x90, 0, 0,              // the type: +32400 s, not DST, name at 0
        'J', 'S', 'T', 0};
    // clang-format on
    std::ofstream(dir_ + "/zone", std::ios::binary)
        .write(reinterpret_cast<const char*>(tzif), sizeof tzif);
    tz_ = ":" + dir_ + "/zone";
  }
  ~zone() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  zone(const zone&) = delete;
  zone& operator=(const zone&) = delete;

  // The value of TZ that names it; empty when it could not be made.
  const std::string& tz() const { return tz_; }

 private:
  std::string dir_;
  std::string tz_;
};

const zone jst;

ending InChild(body row, up how) {
  int rep[2], err[2];
  EXPECT_EQ(::pipe2(rep, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err[1], STDERR_FILENO);
    // What the server does first: the log learns its standard error and its time zone.
    ::setenv("TZ", jst.tz().c_str(), 1);
    stdlog::Open();
    kit k = Kit();
    report r;
    r.walled = true;
    if (how == up::all_from_exec_persona) ::personality(READ_IMPLIES_EXEC);
    if (how == up::all || how == up::all_from_exec_persona) {
      confine::walls w = confine::Apply();
      r.walled = w.filter;
      r.landlock = w.landlock;
    } else if (how == up::landlock) {
      r.walled = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && confine::Landlock();
    }
    if (r.walled) {
      errno = 0;
      r.ret = row(k, r.note);
      r.err = errno;
    }
    (void)!::write(rep[1], &r, sizeof r);
    ::_exit(0);
  }
  ::close(rep[1]);
  ::close(err[1]);
  ending e;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (::waitpid(pid, &e.status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the child is stuck: killed";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &e.status, 0);
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  char bytes[sizeof(report)];
  e.reported = ::read(rep[0], bytes, sizeof bytes) == sizeof bytes;
  if (e.reported) std::memcpy(&e.r, bytes, sizeof bytes);
  char chunk[4096];
  ::fcntl(err[0], F_SETFL, O_NONBLOCK);
  for (ssize_t n; (n = ::read(err[0], chunk, sizeof chunk)) > 0;)
    e.stderr_text.append(chunk, static_cast<std::size_t>(n));
  ::close(rep[0]);
  ::close(err[0]);
  return e;
}

std::string Describe(const ending& e) {
  std::string s;
  if (WIFSIGNALED(e.status)) s = "killed by signal " + std::to_string(WTERMSIG(e.status));
  if (WIFEXITED(e.status)) s = "exited " + std::to_string(WEXITSTATUS(e.status));
  if (e.reported)
    s += "; returned " + std::to_string(e.r.ret) +
         (e.r.err ? " (" + std::string(std::strerror(e.r.err)) + ")" : "") +
         (e.r.note[0] ? "; " + std::string(e.r.note) : "");
  return s + (e.stderr_text.empty() ? "" : "; stderr \"" + e.stderr_text + "\"");
}

// Why the kernel's walls cannot be shown here, or empty.
std::string NoWalls() {
  if (confine::kSanitized) return "sanitizer build: the process does not confine itself";
  if (!confine::kBuilt) return "no filter for this architecture";
  std::uint32_t kill = SECCOMP_RET_KILL_PROCESS;
  if (::syscall(__NR_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &kill) != 0)
    return std::string("the kernel takes no seccomp filters here (qemu-user answers ENOSYS): ") +
           std::strerror(errno);
  return "";
}

// A fork's child in a row leaves at once; its parent reaps it.
long Reaped(long pid) {
  if (pid == 0) ::_exit(0);
  if (pid > 0) ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
  return pid;
}

// ---------------------------------------------------------------------------------------------
// What must not get through.

enum class fate { refused, killed };

struct forbidden {
  const char* what;
  body call;
  fate expect = fate::refused;
};

const forbidden kForbidden[] = {
    {"openat a directory",
     [](kit&, char*) -> long { return ::openat(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY); }},
#ifdef __NR_open
    {"open a directory",
     [](kit&, char*) -> long { return ::syscall(__NR_open, "/", O_RDONLY | O_DIRECTORY); }},
#endif
    {"a new socket", [](kit&, char*) -> long { return ::socket(AF_INET, SOCK_STREAM, 0); }},
    {"a new socket pair",
     [](kit&, char*) -> long {
       int sv[2];
       return ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
     }},
    {"connect a socket made before",
     [](kit& k, char*) -> long {
       return ::connect(k.spare, reinterpret_cast<sockaddr*>(&k.at), sizeof k.at);
     }},
    {"bind a socket made before",
     [](kit& k, char*) -> long {
       sockaddr_in any{};
       any.sin_family = AF_INET;
       any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
       return ::bind(k.spare, reinterpret_cast<sockaddr*>(&any), sizeof any);
     }},
    {"listen on a socket made before", [](kit& k, char*) -> long { return ::listen(k.spare, 1); }},
    {"execve",
     [](kit&, char*) -> long {
       char* argv[] = {nullptr};
       return ::execve("/nonexistent/program", argv, argv);
     }},
    {"execveat",
     [](kit&, char*) -> long {
       char* argv[] = {nullptr};
       return ::syscall(__NR_execveat, AT_FDCWD, "/nonexistent/program", argv, argv, 0);
     }},
    {"ptrace: be traced", [](kit&, char*) -> long { return ::ptrace(PTRACE_TRACEME, 0, 0, 0); }},
    {"process_vm_readv of the parent",
     [](kit&, char*) -> long {
       char c = 0;
       iovec local{&c, 1}, remote{&scratch, 1};
       return ::process_vm_readv(::getppid(), &local, 1, &remote, 1, 0);
     }},
    {"process_vm_writev into the parent",
     [](kit&, char*) -> long {
       char c = scratch;
       iovec local{&c, 1}, remote{&scratch, 1};
       return ::process_vm_writev(::getppid(), &local, 1, &remote, 1, 0);
     }},
    {"memfd_create", [](kit&, char*) -> long { return ::memfd_create("x", MFD_CLOEXEC); }},
    {"mmap PROT_EXEC",
     [](kit&, char*) -> long {
       void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
       return p == MAP_FAILED ? -1 : 0;
     }},
    {"mprotect to PROT_EXEC",
     [](kit& k, char*) -> long { return ::mprotect(k.page, 4096, PROT_READ | PROT_EXEC); }},
    {"fork (clone without CLONE_THREAD)", [](kit&, char*) -> long { return Reaped(::fork()); }},
    {"clone3 of a process",
     [](kit&, char*) -> long {
       clone_args a{};
       a.exit_signal = SIGCHLD;
       return Reaped(::syscall(__NR_clone3, &a, sizeof a));
     }},
    {"kill the parent (signal 0)", [](kit&, char*) -> long { return ::kill(::getppid(), 0); }},
    {"tgkill the parent (signal 0)",
     [](kit&, char*) -> long { return ::syscall(__NR_tgkill, ::getppid(), ::getppid(), 0); }},
    {"setuid to itself", [](kit&, char*) -> long { return ::setuid(::getuid()); }},
    {"unshare a user namespace", [](kit&, char*) -> long { return ::unshare(CLONE_NEWUSER); }},
    {"mount",
     [](kit&, char*) -> long {
       return ::mount("none", "/nonexistent/mount/point", "tmpfs", 0, nullptr);
     }},
    {"personality (a query)", [](kit&, char*) -> long { return ::personality(0xffffffff); }},
    {"prctl", [](kit&, char*) -> long { return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0); }},
    {"bpf", [](kit&, char*) -> long { return ::syscall(__NR_bpf, -1, nullptr, 0); }},
    {"io_uring_setup",
     [](kit&, char*) -> long { return ::syscall(__NR_io_uring_setup, 1, nullptr); }},
    {"userfaultfd", [](kit&, char*) -> long { return ::syscall(__NR_userfaultfd, O_CLOEXEC); }},
    {"keyctl: the session keyring",
     [](kit&, char*) -> long { return ::syscall(__NR_keyctl, 0, -3, 0); }},
#if defined(__x86_64__)
    {"an x32 call (getpid)", [](kit&, char*) -> long { return ::syscall(__X32_SYSCALL_BIT | 39); },
     fate::killed},
    {"an i386 call through int 0x80 (getpid)",
     [](kit&, char*) -> long {
       long r = 20;
       asm volatile("int $0x80" : "+a"(r) : : "r8", "r9", "r10", "r11", "memory");
       if (r < 0 && r > -4096) {
         errno = static_cast<int>(-r);
         return -1;
       }
       return r;
     },
     fate::killed},
#endif
};

class confined : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = NoWalls(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_FALSE(jst.tz().empty()) << "cannot make the time zone file";
  }
};

TEST_F(confined, AttackersFirstStepsAreRefused) {
  for (const forbidden& f : kForbidden) {
    SCOPED_TRACE(f.what);
    // Unconfined, the call reaches the kernel: whatever it answers, it is not ENOSYS, and the
    // process lives on. Otherwise this kernel lacks the call, and the row shows nothing. (The
    // calls the filter kills for are judged before their number: the kernel may lack them.)
    ending control = InChild(f.call, up::none);
    if (!control.reported || (f.expect == fate::refused && control.r.err == ENOSYS)) {
      std::printf("%s: does not reach this kernel unconfined (%s); nothing to show\n", f.what,
                  Describe(control).c_str());
      continue;
    }
    ending e = InChild(f.call, up::all);
    if (f.expect == fate::killed) {
      EXPECT_TRUE(WIFSIGNALED(e.status) && WTERMSIG(e.status) == SIGSYS)
          << "want death by SIGSYS; " << Describe(e);
      continue;
    }
    ASSERT_TRUE(e.reported) << Describe(e);
    ASSERT_TRUE(e.r.walled) << "confine::Apply put no filter up";
    EXPECT_TRUE(e.r.ret == -1 && e.r.err == ENOSYS) << "want ENOSYS; " << Describe(e);
    EXPECT_TRUE(WIFEXITED(e.status) && WEXITSTATUS(e.status) == 0) << Describe(e);
  }
}

// ---------------------------------------------------------------------------------------------
// What the server does once confined.

struct allowed {
  const char* what;
  body call;
  int signal = 0;         // the child ends by this signal, on purpose
  const char* says = "";  // what it writes on standard error, as a regular expression
};

// Fails the row with errno as it is, and a note of what failed.
long Fail(char* note, const char* what) {
  int err = errno;
  std::snprintf(note, sizeof report::note, "%s", what);
  errno = err;
  return -1;
}

const allowed kAllowed[] = {
    {"accept4 the waiting connection, TCP_NODELAY, shutdown, close",
     [](kit& k, char* note) -> long {
       int fd = ::accept4(k.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
       if (fd < 0) return Fail(note, "accept4");
       int one = 1;
       if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
         return Fail(note, "setsockopt");
       if (::shutdown(fd, SHUT_WR) != 0) return Fail(note, "shutdown");
       return ::close(fd);
     }},
    {"an epoll set and an eventfd; read, write, send, recv on a connection",
     [](kit& k, char* note) -> long {
       int ep = ::epoll_create1(EPOLL_CLOEXEC);
       if (ep < 0) return Fail(note, "epoll_create1");
       int ev = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
       if (ev < 0) return Fail(note, "eventfd");
       epoll_event e{};
       e.events = EPOLLIN;
       if (::epoll_ctl(ep, EPOLL_CTL_ADD, k.pair[0], &e) != 0) return Fail(note, "epoll_ctl");
       if (::write(k.pair[1], "ab", 2) != 2) return Fail(note, "write");
       if (::epoll_wait(ep, &e, 1, 5000) != 1) return Fail(note, "epoll_wait");
       char buf[2];
       if (::recv(k.pair[0], buf, 1, MSG_PEEK) != 1) return Fail(note, "recv MSG_PEEK");
       if (::read(k.pair[0], buf, 2) != 2) return Fail(note, "read");
       if (::send(k.pair[1], "c", 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) return Fail(note, "send");
       std::uint64_t one = 1;
       if (::write(ev, &one, sizeof one) != sizeof one) return Fail(note, "write to eventfd");
       pollfd p{k.pair[1], POLLOUT, 0};
       if (::poll(&p, 1, 0) != 1) return Fail(note, "poll");
       return 0;
     }},
    {"a large block of memory, freed, and the heap trimmed",
     [](kit&, char* note) -> long {
       auto* big = static_cast<char*>(std::malloc(64 << 20));
       if (!big) return Fail(note, "malloc");
       std::memset(big, 1, 64 << 20);
       std::free(big);
#if defined(__GLIBC__)
       ::malloc_trim(0);
#endif
       return 0;
     }},
    {"a thread, which lives on",
     [](kit&, char* note) -> long {
       static std::atomic<int> started{0};
       try {
         std::thread([] {
           started.store(1);
           started.notify_one();
           for (;;) std::this_thread::sleep_for(1h);
         }).detach();
       } catch (const std::system_error& e) {
         errno = e.code().value();
         return Fail(note, "std::thread");
       }
       started.wait(0);
       return 0;
     }},
    {"a short sleep",
     [](kit&, char*) -> long {
       timespec t{0, 1'000'000};
       int r = ::clock_nanosleep(CLOCK_MONOTONIC, 0, &t, nullptr);
       errno = r;
       return r == 0 ? 0 : -1;
     }},
    {"the descriptor limit raised, the usable CPUs, SIGPIPE ignored",
     [](kit&, char* note) -> long {
       rlimit rl{};
       if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return Fail(note, "getrlimit");
       rl.rlim_cur = rl.rlim_max;
       if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return Fail(note, "setrlimit");
       cpu_set_t set;
       if (::sched_getaffinity(0, sizeof set, &set) != 0) return Fail(note, "sched_getaffinity");
       if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR) return Fail(note, "signal");
       return 0;
     }},
    {"a log line, stamped in the local time zone",
     [](kit&, char* note) -> long {
       std::string line = stdlog::Line(0, "x");
       if (line != "1970/01/01 09:00:00 x\n") {
         std::snprintf(note, sizeof report::note, "the epoch in JST-9 came out as \"%s\"",
                       line.c_str());
         return -1;
       }
       stdlog::Print("confined");
       return 0;
     },
     0, R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d confined\n)"},
    {"a stop signal raised to itself ends it",
     [](kit&, char*) -> long {
       ::signal(SIGTERM, SIG_DFL);
       ::raise(SIGTERM);
       return 0;
     },
     SIGTERM},
};

TEST_F(confined, ServingPathWorks) {
  for (const allowed& a : kAllowed) {
    SCOPED_TRACE(a.what);
    ending e = InChild(a.call, up::all);
    if (a.signal) {
      EXPECT_TRUE(WIFSIGNALED(e.status) && WTERMSIG(e.status) == a.signal) << Describe(e);
      continue;
    }
    ASSERT_TRUE(e.reported) << Describe(e);
    ASSERT_TRUE(e.r.walled) << "confine::Apply put no filter up";
    EXPECT_EQ(e.r.ret, 0) << Describe(e);
    EXPECT_TRUE(WIFEXITED(e.status) && WEXITSTATUS(e.status) == 0) << Describe(e);
    EXPECT_TRUE(std::regex_match(e.stderr_text, std::regex(a.says))) << Describe(e);
  }
}

// Started with a personality that makes readable memory executable (`setarch -X`), the process
// still gets no memory it can run: the filter sees only what is asked for, not what the kernel
// adds.
TEST_F(confined, ReadableMemoryIsNotMadeExecutable) {
  ending e = InChild(
      [](kit& k, char* note) -> long {
        void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return Fail(note, "mmap");
        static char text[1 << 16];
        std::size_t got = 0;  // read, not pread: only what serving calls is allowed
        for (ssize_t n; (n = ::read(k.maps, text + got, sizeof text - 1 - got)) > 0;)
          got += static_cast<std::size_t>(n);
        if (got == 0) return Fail(note, "reading /proc/self/maps");
        text[got] = '\0';
        char start[32];
        std::snprintf(start, sizeof start, "\n%lx-", reinterpret_cast<unsigned long>(p));
        const char* line = std::strstr(text, start);
        if (!line) return Fail(note, "the page is not in /proc/self/maps");
        const char* perms = std::strchr(line, ' ');
        std::snprintf(note, sizeof report::note, "%.4s", perms ? perms + 1 : "?");
        return perms && perms[3] == 'x' ? 1 : 0;
      },
      up::all_from_exec_persona);
  ASSERT_TRUE(e.reported) << Describe(e);
  ASSERT_TRUE(e.r.walled);
  EXPECT_EQ(e.r.ret, 0) << "a read-write page came out as " << e.r.note;
}

TEST_F(confined, LandlockWhereTheKernelHasIt) {
  ending e = InChild([](kit&, char*) -> long { return 0; }, up::all);
  ASSERT_TRUE(e.reported) << Describe(e);
  EXPECT_TRUE(e.r.walled);
  EXPECT_EQ(e.r.landlock, confine::LandlockAbi() > 0);
}

// ---------------------------------------------------------------------------------------------
// Landlock alone, under no filter: what it denies of itself.

struct landlocked {
  const char* what;
  body call;
  int abi;     // the ABI from which it is denied
  int denied;  // the errno then
};

const landlocked kLandlocked[] = {
    {"open a directory", [](kit&, char*) -> long { return ::open("/", O_RDONLY); }, 1, EACCES},
    {"open a file in /proc",
     [](kit&, char*) -> long { return ::open("/proc/self/status", O_RDONLY); }, 1, EACCES},
    {"create a file",
     [](kit&, char*) -> long { return ::openat(AT_FDCWD, "/tmp", O_WRONLY | O_TMPFILE, 0600); }, 1,
     EACCES},
    {"bind TCP",
     [](kit& k, char*) -> long {
       sockaddr_in any{};
       any.sin_family = AF_INET;
       any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
       return ::bind(k.spare, reinterpret_cast<sockaddr*>(&any), sizeof any);
     },
     4, EACCES},
    {"connect TCP",
     [](kit& k, char*) -> long {
       return ::connect(k.spare, reinterpret_cast<sockaddr*>(&k.at), sizeof k.at);
     },
     4, EACCES},
};

TEST(landlock, DeniesFilesAndTcp) {
  int abi = confine::LandlockAbi();
  if (confine::kSanitized) GTEST_SKIP() << "sanitizer build";
  if (abi == 0) GTEST_SKIP() << "no Landlock in this kernel (or under qemu-user)";
  for (const landlocked& l : kLandlocked) {
    SCOPED_TRACE(l.what);
    ending control = InChild(l.call, up::none);
    ASSERT_TRUE(control.reported) << Describe(control);
    ASSERT_NE(control.r.err, l.denied) << "denied without Landlock: " << Describe(control);
    ending e = InChild(l.call, up::landlock);
    ASSERT_TRUE(e.reported) << Describe(e);
    ASSERT_TRUE(e.r.walled) << "Landlock did not restrict the child";
    if (abi >= l.abi)
      EXPECT_TRUE(e.r.ret == -1 && e.r.err == l.denied) << Describe(e);
    else
      EXPECT_NE(e.r.err, EACCES) << "denied before ABI " << l.abi << ": " << Describe(e);
  }
  // No file even relative to a directory opened before; but the listener and connections made
  // before work on.
  ending e = InChild(
      [](kit& k, char* note) -> long {
        int fd = ::openat(k.root, ".", O_RDONLY | O_DIRECTORY);
        if (fd >= 0) return Fail(note, "opened a directory through one opened before");
        int c = ::accept4(k.listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return Fail(note, "accept4");
        return ::write(k.pair[1], "x", 1) == 1 ? 0 : Fail(note, "write");
      },
      up::landlock);
  ASSERT_TRUE(e.reported) << Describe(e);
  EXPECT_EQ(e.r.ret, 0) << Describe(e);
}

}  // namespace
