// The system calls a confined process may still make: the one list the filter is built from, and
// that tests/ship/check-sandbox.sh holds against an strace of the running server.
#pragma once

#include <sys/syscall.h>

#include <cstddef>

namespace confine {

// What a listed call may do.
enum class rule : unsigned char {
  any,      // with any arguments
  no_exec,  // maps or protects memory, never as code: no PROT_EXEC in the third argument
  thread,   // starts a thread of this process: CLONE_THREAD in the flags, and no new namespace
  self,     // acts on this process only: the first argument is 0 or its own PID
  nodelay,  // the one socket option serving sets: IPPROTO_TCP, TCP_NODELAY
  refused,  // always refused, so that the C library falls back to an older call that can be
            // checked (clone3 passes its flags in memory, where a filter cannot read them)
};

struct call {
  const char* name;  // as the kernel's headers and strace spell it
  long nr;
  rule limit;
  // On a path the end-to-end tests do not take, and so absent from their traces; `why` says
  // what would make it and why it stays.
  bool rare;
  const char* why;
};

// Made after the install point (app/main.cpp: once listening, before the first thread) by the
// accepting thread, the event loops, the allocator, the log and the way out. The serving path
// first: the kernel's cache of calls that are always allowed spares most of them the filter, and
// the rest find their line sooner.
#define CONFINE_CALL(name) #name, __NR_##name
inline constexpr call kCalls[] = {
    {CONFINE_CALL(accept4), rule::any, false, "the accepting thread takes each connection"},
    {CONFINE_CALL(read), rule::any, false, "requests; the loops' wake-up eventfd"},
    {CONFINE_CALL(recvfrom), rule::any, false, "the peek at a pipelined request, and discards"},
    {CONFINE_CALL(sendto), rule::any, false, "answers; log lines to a socket (the journal)"},
    {CONFINE_CALL(write), rule::any, false, "wake-ups of a loop's eventfd; log lines"},
    {CONFINE_CALL(close), rule::any, false, "connections that end"},
    {CONFINE_CALL(shutdown), rule::any, false, "the lingering close sends its FIN"},
    {CONFINE_CALL(setsockopt), rule::nodelay, false, "TCP_NODELAY on each connection"},
    {CONFINE_CALL(epoll_ctl), rule::any, false, "connections join and leave a loop's set"},
#ifdef __NR_epoll_wait
    {CONFINE_CALL(epoll_wait), rule::any, false, "each loop's wait"},
#else
    {CONFINE_CALL(epoll_pwait), rule::any, false, "each loop's wait (epoll_wait, here)"},
#endif
    {CONFINE_CALL(futex), rule::any, false, "the intakes' and the log's locks"},
    {CONFINE_CALL(clock_nanosleep), rule::any, false,
     "the accept back-off, and the wait for a loop to take a connection or to close some"},
    {CONFINE_CALL(mmap), rule::no_exec, false, "large blocks of the heap; thread stacks"},
    {CONFINE_CALL(munmap), rule::any, false, "large blocks freed"},
    {CONFINE_CALL(mprotect), rule::no_exec, false, "thread stacks' guard pages"},
    {CONFINE_CALL(madvise), rule::any, false, "malloc_trim hands free pages back"},
    {CONFINE_CALL(brk), rule::any, false, "the heap grows and shrinks"},
    // Starting the loops.
    {CONFINE_CALL(rt_sigaction), rule::any, false,
     "SIGPIPE ignored; the stop handler's return to the default action"},
    {CONFINE_CALL(prlimit64), rule::self, false, "the descriptor limit raised to its maximum"},
    {CONFINE_CALL(sched_getaffinity), rule::any, false, "one loop per usable CPU"},
    {CONFINE_CALL(epoll_create1), rule::any, false, "each loop's epoll set"},
    {CONFINE_CALL(eventfd2), rule::any, false, "each loop's wake-up"},
    {CONFINE_CALL(rt_sigprocmask), rule::any, false,
     "a new thread starts with signals blocked; raise() blocks them too"},
    {CONFINE_CALL(clone3), rule::refused, false,
     "pthread_create tries it first and, told ENOSYS, starts the thread with clone"},
    {CONFINE_CALL(clone), rule::thread, false, "the loops' threads"},
    {CONFINE_CALL(set_robust_list), rule::any, false, "each new thread registers its lock list"},
    {CONFINE_CALL(rseq), rule::any, false, "each new thread registers its rseq area"},
    // The way out.
    {CONFINE_CALL(getpid), rule::any, false, "the stop handler: PID 1 exits, others raise"},
    {CONFINE_CALL(gettid), rule::any, false, "raise() names the thread to signal"},
    {CONFINE_CALL(tgkill), rule::self, false, "raise(): the stop signal again, to die by it"},
    {CONFINE_CALL(exit_group), rule::any, false, "the fatal line's exit; _exit as PID 1"},
    // Rare paths.
    {CONFINE_CALL(clock_gettime), rule::any, true,
     "the vDSO makes the call itself when the clock source cannot be read from user space "
     "(some virtual machines): refused, the log and the Date field would have no time"},
#ifdef __NR_time
    {CONFINE_CALL(time), rule::any, true,
     "time() without a vDSO (vdso=0): refused, log lines would be stamped 1969"},
#endif
#ifdef __NR_poll
    {CONFINE_CALL(poll), rule::any, true,
     "the log asks a pipe or terminal for room; once serving, lines come only when accepting "
     "fails or memory runs short, which no traced test brings about"},
#else
    {CONFINE_CALL(ppoll), rule::any, true,
     "poll and pause: the log asks a pipe or terminal for room (lines come only when accepting "
     "fails or memory runs short); a second fatal line waits for the first one's exit"},
#endif
    {CONFINE_CALL(restart_syscall), rule::any, true,
     "a sleep stopped and continued (SIGSTOP, a cgroup freezer) resumes through it"},
    {CONFINE_CALL(rt_sigreturn), rule::any, true,
     "a signal handler that returns: the C library's own for its set-id signal (any process "
     "allowed to signal the server can send it); refused, the thread would run on in a corrupt "
     "state"},
    {CONFINE_CALL(exit), rule::any, true,
     "a thread that ends; none does today, and a refused exit spins for ever in the C library"},
#ifdef __NR_pause  // elsewhere pause() is ppoll, listed above
    {CONFINE_CALL(pause), rule::any, true,
     "a second fatal line waits for the first one's exit (two threads failing at once)"},
#endif
// The same waits under the names another C library may give them: refused, a loop's wait
// would fail at once and the loop spin, or the back-off would not pause.
#ifdef __NR_epoll_wait
    {CONFINE_CALL(epoll_pwait), rule::any, true, "epoll_wait, as another C library may make it"},
#endif
#ifdef __NR_poll
    {CONFINE_CALL(ppoll), rule::any, true, "poll, as another C library may make it"},
#endif
    {CONFINE_CALL(nanosleep), rule::any, true, "a sleep, as another C library may make it"},
    {CONFINE_CALL(writev), rule::any, true,
     "the C library's last words before it aborts (a fortified overflow, a corrupt heap)"},
};
#undef CONFINE_CALL

}  // namespace confine
