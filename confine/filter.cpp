// Compiles the allow-list into classic BPF. Each listed call is a test of the number followed by
// its own short block that ends in a return, so every jump is a few instructions forward and no
// block ever falls into the next with the accumulator clobbered.
#include "confine/filter.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/mman.h>

#include <cstddef>

namespace confine {
namespace {

// The low half of argument `i`: every argument checked here is an int, or a flag word whose
// bits that matter are all below 32 (the kernel reads clone's flags through lower_32_bits).
constexpr std::uint32_t Arg(unsigned i) {
  constexpr unsigned low = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0;
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * i + low);
}

// A thread shares everything with the process; a new namespace is a way out of its walls.
constexpr std::uint32_t kCloneMask = CLONE_THREAD | CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC |
                                     CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWCGROUP;

class writer {
 public:
  explicit writer(program& p) : p_(p) {}

  void Op(std::uint16_t code, std::uint32_t k) { Put(BPF_STMT(code, k)); }
  void Jump(std::uint16_t code, std::uint32_t k, std::uint8_t yes, std::uint8_t no) {
    Put(BPF_JUMP(code, k, yes, no));
  }
  void Return(std::uint32_t what) { Op(BPF_RET | BPF_K, what); }
  void Load(std::uint32_t offset) { Op(BPF_LD | BPF_W | BPF_ABS, offset); }
  bool full() const { return full_; }

  // A test of the call's number whose false branch skips the block written after it, up to
  // EndBlock: the skip is counted, never written by hand.
  std::size_t StartBlock(std::uint32_t nr) {
    std::size_t at = p_.size;
    Jump(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 0);
    return at;
  }
  void EndBlock(std::size_t at) {
    if (!full_) p_.code[at].jf = static_cast<std::uint8_t>(p_.size - at - 1);
  }

 private:
  void Put(sock_filter f) {
    if (p_.size == kMaxProgram) {
      full_ = true;
      return;
    }
    p_.code[p_.size++] = f;
  }

  program& p_;
  bool full_ = false;
};

// What a listed call is allowed; it ends in a return on every path, so it never falls into the
// next block with the accumulator clobbered.
void Rule(writer& w, rule limit, std::uint32_t pid) {
  switch (limit) {
    case rule::any:
      return w.Return(kAllow);
    case rule::refused:
      return w.Return(kRefuse);
    case rule::no_exec:
      w.Load(Arg(2));
      w.Jump(BPF_JMP | BPF_JSET | BPF_K, PROT_EXEC, 1, 0);
      w.Return(kAllow);
      return w.Return(kRefuse);
    case rule::thread:
      w.Load(Arg(0));
      w.Op(BPF_ALU | BPF_AND | BPF_K, kCloneMask);
      w.Jump(BPF_JMP | BPF_JEQ | BPF_K, CLONE_THREAD, 0, 1);
      w.Return(kAllow);
      return w.Return(kRefuse);
    case rule::nodelay:
      w.Load(Arg(1));
      w.Jump(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_TCP, 0, 2);
      w.Load(Arg(2));
      w.Jump(BPF_JMP | BPF_JEQ | BPF_K, TCP_NODELAY, 1, 0);
      w.Return(kRefuse);
      return w.Return(kAllow);
    case rule::self:
      w.Load(Arg(0));
      w.Jump(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0);
      w.Jump(BPF_JMP | BPF_JEQ | BPF_K, pid, 0, 1);
      w.Return(kAllow);
      return w.Return(kRefuse);
  }
}

// The block for one call; the accumulator holds the call's number.
void Block(writer& w, const call& c, std::uint32_t pid) {
  std::size_t at = w.StartBlock(static_cast<std::uint32_t>(c.nr));
  Rule(w, c.limit, pid);
  w.EndBlock(at);
}

}  // namespace

program Program(pid_t pid) noexcept {
  program p;
  if constexpr (kArch == 0) return p;
  writer w(p);
  // A call through another architecture's table has other numbers: checked before any number.
  w.Load(offsetof(seccomp_data, arch));
  w.Jump(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0);
  w.Return(kKill);
  w.Load(offsetof(seccomp_data, nr));
#if defined(__x86_64__)
  // x32's numbers carry this bit and reach other code in the kernel. Number -1 is no call: it is
  // what a tracer leaves to skip one (strace's fault injection), and goes on to be refused.
  w.Jump(BPF_JMP | BPF_JGE | BPF_K, __X32_SYSCALL_BIT, 0, 2);
  w.Jump(BPF_JMP | BPF_JEQ | BPF_K, 0xffffffff, 1, 0);
  w.Return(kKill);
#endif
  for (const call& c : kCalls) Block(w, c, static_cast<std::uint32_t>(pid));
  w.Return(kRefuse);
  if (w.full()) p.size = 0;
  return p;
}

}  // namespace confine
