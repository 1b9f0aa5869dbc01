// The seccomp program run without the kernel, by a classic-BPF interpreter of the instructions
// seccomp takes, over calls made up as seccomp_data: so the program for each architecture is
// checked wherever its tests run, under qemu-user too, where no kernel will take it. A program
// the kernel would reject (a jump out of it, a load outside seccomp_data, no return at the end)
// fails here as well.
#include "confine/filter.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <set>
#include <string>

namespace {

using confine::call;
using confine::kCalls;
using confine::program;
using confine::rule;

// The process number built into the program under test and used in the made-up calls. Nothing is
// ever signalled, so no such process need exist; the tests use kPid + 1 and kPid - 1 as other
// processes.
constexpr pid_t kPid = 4242;

// What no filter returns: the interpreter met something the kernel would not have run.
constexpr std::uint32_t kFault = 0x0bad0badU;

// The kernel's checks of a program at install (bpf_check_classic and seccomp_check_filter) for
// the instructions seccomp takes; empty when it would take the program.
std::string Rejection(const program& p) {
  // The empty program has to leave here, since the check of the last instruction below reads
  // p.code[p.size - 1].
  if (p.size == 0 || p.size > BPF_MAXINSNS) return "size " + std::to_string(p.size);
  for (std::size_t pc = 0; pc < p.size; ++pc) {
    const sock_filter& f = p.code[pc];
    std::string at = "instruction " + std::to_string(pc) + ": ";
    switch (f.code) {
      case BPF_LD | BPF_W | BPF_ABS:
        // seccomp_data is 64 bytes, so the last word that may be loaded starts at offset 60;
        // offset 64 is aligned but already outside.
        if (f.k % 4 != 0 || f.k >= sizeof(seccomp_data)) return at + "load outside seccomp_data";
        break;
      case BPF_JMP | BPF_JA:
        // Offsets count from the next instruction. With 3 instructions and pc at 0, k may be 0 or
        // 1, and at the last instruction no k passes. Subtracting on the side of the size keeps a
        // huge 32-bit k from wrapping a sum.
        if (f.k >= p.size - pc - 1) return at + "jump out of the program";
        break;
      case BPF_JMP | BPF_JEQ | BPF_K:
      case BPF_JMP | BPF_JGE | BPF_K:
      case BPF_JMP | BPF_JGT | BPF_K:
      case BPF_JMP | BPF_JSET | BPF_K:
        // Both branches must land inside, whichever the comparison would take. At pc 1 of 3
        // instructions a jt of 1 gives 1 + 1 + 1 = 3, which is one past the end.
        if (pc + 1 + f.jt >= p.size || pc + 1 + f.jf >= p.size)
          return at + "jump out of the program";
        break;
      case BPF_LD | BPF_IMM:
      case BPF_ALU | BPF_AND | BPF_K:
      case BPF_ALU | BPF_OR | BPF_K:
      case BPF_RET | BPF_K:
      case BPF_RET | BPF_A:
        break;
      default:
        return at + "code " + std::to_string(f.code) + ", not one this interpreter knows";
    }
  }
  // The loop has let through only known codes, so it is enough to look at the class here. Since
  // jumps only go forward and stay inside, a program that ends in a return cannot run off its end.
  std::uint16_t last = p.code[p.size - 1].code;
  if (BPF_CLASS(last) != BPF_RET) return "does not end in a return";
  return "";
}

// Runs the program over one call as the kernel would.
std::uint32_t Interpret(const program& p, const seccomp_data& d) {
  // The accumulator is unsigned, so a negative call number compares as a large one: -1 is loaded
  // as 0xffffffff.
  std::uint32_t a = 0;
  for (std::size_t pc = 0; pc < p.size; ++pc) {
    const sock_filter& f = p.code[pc];
    switch (f.code) {
      case BPF_LD | BPF_W | BPF_ABS:
        if (f.k % 4 != 0 || f.k >= sizeof d) return kFault;
        // A load takes 32 bits in the host's byte order, so a 64-bit argument is seen as two
        // halves, each at its own offset.
        std::memcpy(&a, reinterpret_cast<const char*>(&d) + f.k, sizeof a);
        break;
      case BPF_LD | BPF_IMM:
        a = f.k;
        break;
      case BPF_ALU | BPF_AND | BPF_K:
        a &= f.k;
        break;
      case BPF_ALU | BPF_OR | BPF_K:
        a |= f.k;
        break;
      case BPF_JMP | BPF_JA:
        // The loop's own ++pc still follows, which makes the offset relative to the next
        // instruction, as in Rejection. The conditional jumps below count on the same step.
        pc += f.k;
        break;
      case BPF_JMP | BPF_JEQ | BPF_K:
        pc += a == f.k ? f.jt : f.jf;
        break;
      case BPF_JMP | BPF_JGE | BPF_K:
        pc += a >= f.k ? f.jt : f.jf;
        break;
      case BPF_JMP | BPF_JGT | BPF_K:
        pc += a > f.k ? f.jt : f.jf;
        break;
      case BPF_JMP | BPF_JSET | BPF_K:
        pc += (a & f.k) != 0 ? f.jt : f.jf;
        break;
      case BPF_RET | BPF_K:
        return f.k;
      case BPF_RET | BPF_A:
        return a;
      default:
        return kFault;
    }
  }
  return kFault;  // ran off the end
}

// Verdicts are compared as these texts, so a failed test reads in words. No two values share a
// text: whatever is not named here prints as its own eight hex digits.
std::string Name(std::uint32_t v) {
  if (v == confine::kAllow) return "allow";
  if (v == confine::kRefuse) return "refuse (ENOSYS)";
  if (v == confine::kKill) return "kill the process";
  if (v == kFault) return "fault: the kernel would not have run this";
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08x", v);
  return hex;
}

using args = std::array<std::uint64_t, 6>;

// Arguments left out of a are zero, as is the instruction pointer. The number is narrowed to the
// int the kernel stores, so negative numbers and those with the x32 bit keep their bit pattern.
seccomp_data Call(long nr, const args& a = {}, std::uint32_t arch = confine::kArch) {
  seccomp_data d{};
  d.nr = static_cast<int>(nr);
  d.arch = arch;
  std::copy(a.begin(), a.end(), d.args);
  return d;
}

// Arguments a call of each rule is made with on the serving path.
constexpr std::uint64_t kStack = PROT_READ | PROT_WRITE;
// pthread_create's flags (glibc's create_thread).
constexpr std::uint64_t kThread = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SYSVSEM |
                                  CLONE_SIGHAND | CLONE_THREAD | CLONE_SETTLS |
                                  CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;

// Holds only for the arguments Usual gives for the same rule; others may be refused under any rule
// that looks at arguments.
std::uint32_t Expected(rule r) { return r == rule::refused ? confine::kRefuse : confine::kAllow; }

// The switch has no default, so a compiler that warns about unhandled enumerators points at a rule
// added without arguments here. Until it gets a case, such a rule is tried with all zeros.
args Usual(rule r) {
  switch (r) {
    case rule::no_exec:
      return {0, 1 << 20, kStack, MAP_PRIVATE | MAP_ANONYMOUS};
    case rule::thread:
      return {kThread};
    case rule::self:
      return {static_cast<std::uint64_t>(kPid), static_cast<std::uint64_t>(kPid)};
    case rule::nodelay:
      return {3, IPPROTO_TCP, TCP_NODELAY};
    case rule::any:
    case rule::refused:
      return {};
  }
  return {};
}

// Each test gets a fresh fixture, whose program is built for kPid before SetUp runs. SetUp then
// acts as a gate: a skip or a fatal failure there keeps the test body from running, so Judge only
// meets programs that Rejection has passed.
class built : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp, so the checks below are not tried on an architecture without a
    // filter. It also means kArch is never 0 in a test body.
    if (confine::kArch == 0) GTEST_SKIP() << "no filter for this architecture";
    // Rejection would report size 0 as well, but this message names the constant to raise.
    ASSERT_NE(p.size, 0u) << "the program outgrew confine::kMaxProgram";
    ASSERT_EQ(Rejection(p), "");
  }

  std::string Judge(const seccomp_data& d) const { return Name(Interpret(p, d)); }

  program p = confine::Program(kPid);
};

TEST_F(built, EachListedCallFollowsItsRule) {
  for (const call& c : kCalls) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Judge(Call(c.nr, Usual(c.limit))), Name(Expected(c.limit)));
  }
}

TEST_F(built, EachCallIsListedOnce) {
  std::set<long> seen;
  // insert gives false in second when the number is already in the set, so the failure names the
  // later of two entries.
  for (const call& c : kCalls) EXPECT_TRUE(seen.insert(c.nr).second) << c.name << " twice";
}

TEST_F(built, ArgumentsOutsideTheRuleAreRefused) {
  struct row {
    const char* what;
    seccomp_data call;
    std::uint32_t expect;
  };
  // Bit 32 is the lowest bit of an argument's upper half. The rows that use it show that this half
  // does not sway the verdict: high | PROT_EXEC is refused for its low word, and high | PROT_READ
  // is allowed.
  const std::uint64_t high = std::uint64_t{1} << 32;
  // Many rows differ from an allowed call in one respect, such as kThread with a namespace flag
  // added, so the refusal can be laid to that. clone3 is refused even for a thread: its flags lie
  // in memory behind a pointer, which a filter cannot read.
  const row rows[] = {
      {"mmap PROT_EXEC", Call(__NR_mmap, {0, 4096, PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS}),
       confine::kRefuse},
      {"mmap PROT_READ|PROT_EXEC", Call(__NR_mmap, {0, 4096, PROT_READ | PROT_EXEC}),
       confine::kRefuse},
      {"mmap PROT_EXEC, high bits set", Call(__NR_mmap, {0, 4096, high | PROT_EXEC}),
       confine::kRefuse},
      {"mmap PROT_READ, high bits set", Call(__NR_mmap, {0, 4096, high | PROT_READ}),
       confine::kAllow},
      {"mmap PROT_NONE", Call(__NR_mmap, {0, 4096, PROT_NONE}), confine::kAllow},
      {"mprotect PROT_READ|PROT_EXEC", Call(__NR_mprotect, {0, 4096, PROT_READ | PROT_EXEC}),
       confine::kRefuse},
      {"mprotect PROT_NONE (a guard page)", Call(__NR_mprotect, {0, 4096, PROT_NONE}),
       confine::kAllow},
      {"clone as fork", Call(__NR_clone, {SIGCHLD}), confine::kRefuse},
      {"clone as vfork", Call(__NR_clone, {CLONE_VM | CLONE_VFORK | SIGCHLD}), confine::kRefuse},
      {"clone of a thread into a new network", Call(__NR_clone, {kThread | CLONE_NEWNET}),
       confine::kRefuse},
      {"clone of a thread into a new user namespace", Call(__NR_clone, {kThread | CLONE_NEWUSER}),
       confine::kRefuse},
      {"clone of a thread, high bits set", Call(__NR_clone, {high | kThread}), confine::kAllow},
      {"clone3 of a thread", Call(__NR_clone3, {0, 88}), confine::kRefuse},
      {"tgkill of another process", Call(__NR_tgkill, {kPid + 1, kPid + 1, SIGKILL}),
       confine::kRefuse},
      {"tgkill of PID 1", Call(__NR_tgkill, {1, 1, SIGKILL}), confine::kRefuse},
      {"prlimit64 of another process", Call(__NR_prlimit64, {kPid - 1, RLIMIT_NOFILE}),
       confine::kRefuse},
      {"prlimit64 of this one by 0", Call(__NR_prlimit64, {0, RLIMIT_NOFILE}), confine::kAllow},
      {"setsockopt TCP_NODELAY", Call(__NR_setsockopt, {3, IPPROTO_TCP, TCP_NODELAY}),
       confine::kAllow},
      {"setsockopt TCP_ULP (kernel TLS)", Call(__NR_setsockopt, {3, IPPROTO_TCP, TCP_ULP}),
       confine::kRefuse},
      {"setsockopt SO_ATTACH_FILTER", Call(__NR_setsockopt, {3, SOL_SOCKET, SO_ATTACH_FILTER}),
       confine::kRefuse},
      {"setsockopt SO_SNDBUF", Call(__NR_setsockopt, {3, SOL_SOCKET, SO_SNDBUF}), confine::kRefuse},
  };
  for (const row& r : rows) EXPECT_EQ(Judge(r.call), Name(r.expect)) << r.what;
}

// Never to be listed: each opens a way out of the walls, or is an attacker's first step.
TEST_F(built, AttackersFirstStepsAreRefused) {
  // clang-format off
#define NAMED(name) {#name, __NR_##name}
  // The macro takes name and number from one word, so they cannot disagree. The calls under
  // __NR_open are old ones that newer tables, such as arm64's, leave out; that one macro decides
  // for the whole group.
  const std::pair<const char*, long> forbidden[] = {
      NAMED(openat), NAMED(openat2), NAMED(socket), NAMED(socketpair), NAMED(connect),
      NAMED(bind), NAMED(listen), NAMED(execve), NAMED(execveat), NAMED(ptrace),
      NAMED(process_vm_readv), NAMED(process_vm_writev), NAMED(memfd_create), NAMED(kill),
      NAMED(tkill), NAMED(setuid), NAMED(setresuid), NAMED(setgid), NAMED(setgroups),
      NAMED(mount), NAMED(umount2), NAMED(unshare), NAMED(setns), NAMED(personality),
      NAMED(io_uring_setup), NAMED(io_uring_enter), NAMED(bpf), NAMED(userfaultfd),
      NAMED(keyctl), NAMED(add_key), NAMED(prctl), NAMED(seccomp), NAMED(pidfd_open),
      NAMED(pidfd_getfd), NAMED(init_module), NAMED(finit_module), NAMED(chroot),
      NAMED(pivot_root), NAMED(pkey_mprotect), NAMED(remap_file_pages), NAMED(perf_event_open),
      NAMED(landlock_create_ruleset), NAMED(landlock_restrict_self), NAMED(mknodat),
#ifdef __NR_open
      NAMED(open), NAMED(fork), NAMED(vfork), NAMED(creat), NAMED(uselib),
#endif
  };
#undef NAMED
  // clang-format on
  for (const auto& [name, nr] : forbidden) {
    SCOPED_TRACE(name);
    // The verdict below is not enough alone: a call listed under a rule on its arguments could
    // still be refused for the zeros passed here, and its listing would go unseen.
    for (const call& c : kCalls) EXPECT_NE(c.nr, nr) << "listed as " << c.name;
    EXPECT_EQ(Judge(Call(nr)), Name(confine::kRefuse));
  }
}

TEST_F(built, EveryNumberNotListedIsRefused) {
  std::set<long> listed;
  for (const call& c : kCalls) listed.insert(c.nr);
  int refused = 0;
  for (long nr = 0; nr < 1024; ++nr) {
    if (listed.count(nr)) continue;
    EXPECT_EQ(Judge(Call(nr)), Name(confine::kRefuse)) << "number " << nr;
    ++refused;
  }
  // Holds only if every listed number lies below 1024. With 60 listed, 964 refusals are due; were
  // one of them 1500, the loop would skip just 59 and count 965.
  EXPECT_EQ(refused, 1024 - static_cast<int>(listed.size()));
  // What a tracer leaves to skip a call is refused like any other, not taken for x32's.
  EXPECT_EQ(Judge(Call(-1)), Name(confine::kRefuse));
}

TEST_F(built, OtherArchitecturesAreKilled) {
  const std::uint32_t arches[] = {AUDIT_ARCH_I386, AUDIT_ARCH_X86_64, AUDIT_ARCH_AARCH64,
                                  AUDIT_ARCH_ARM, 0};
  for (std::uint32_t arch : arches) {
    // The native architecture is in the list too and would not be killed. The 0 at the end is
    // always tried, as SetUp has skipped the test where kArch is 0.
    if (arch == confine::kArch) continue;
    SCOPED_TRACE(arch);
    // The numbers of calls listed here, which another table gives other meanings.
    for (const call& c : kCalls)
      EXPECT_EQ(Judge(Call(c.nr, Usual(c.limit), arch)), Name(confine::kKill)) << c.name;
  }
}

#if defined(__x86_64__)
TEST_F(built, X32NumbersAreKilled) {
  for (const call& c : kCalls) {
    // An x32 call reports the same architecture as a native x86-64 one, so only this bit in the
    // number tells them apart.
    long nr = c.nr | __X32_SYSCALL_BIT;
    EXPECT_EQ(Judge(Call(nr, Usual(c.limit))), Name(confine::kKill)) << c.name;
  }
  // The edges of the killed range, read as unsigned: 0x40000000 is the first, and -2 is
  // 0xfffffffe, the last before the refused -1. INT32_MIN is 0x80000000, which lacks the x32 bit
  // itself, so testing that bit alone would miss it.
  for (long nr : {0x40000000L, 0x7fffffffL, -2L, static_cast<long>(INT32_MIN)})
    EXPECT_EQ(Judge(Call(nr)), Name(confine::kKill)) << "number " << nr;
}
#endif

// The interpreter itself: a program the kernel would refuse is refused here too.
TEST(interpreter, RejectsWhatTheKernelWould) {
  // The instruction lists live as long as rows because the braces initialise the members directly.
  // Given a constructor that stores the list, row would be left pointing at arrays already gone.
  struct row {
    const char* what;
    std::initializer_list<sock_filter> code;
  };
  // Each program has one defect and is sound otherwise, so that a check lost from Rejection lets
  // its row through.
  const row rows[] = {
      {"a jump past the end",
       {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, confine::kAllow)}},
      {"a load past seccomp_data",
       {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, sizeof(seccomp_data)),
        BPF_STMT(BPF_RET | BPF_K, confine::kAllow)}},
      {"an unaligned load",
       {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 2), BPF_STMT(BPF_RET | BPF_K, confine::kAllow)}},
      {"no return at the end", {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0)}},
      {"a byte load", {BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0), BPF_STMT(BPF_RET | BPF_K, 0)}},
  };
  for (const row& r : rows) {
    // Relies on a default-built program having size 0, as the loop appends from there.
    program p;
    for (const sock_filter& f : r.code) p.code[p.size++] = f;
    // Any reason will do: the test does not tell whether Rejection gave the one the row is about.
    EXPECT_NE(Rejection(p), "") << r.what;
  }
}

}  // namespace
