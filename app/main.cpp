// The program entry: builds the catalogue, listens on localhost:8000, walls itself in, serves,
// and ends with one fatal log line if serving ever stops.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "catalogue/database.h"
#include "confine/confine.h"
#include "http/serving/server.h"
#include "log/log.h"

namespace {

// An interrupt or a termination ends the process at once, with no message and no drain. Left at
// the default action, that already holds everywhere but as PID 1 of a PID namespace (a container),
// where the kernel drops such signals. So the handler restores the default action, unblocks the
// signal and raises it again: the process dies by it as before, inside raise(). Only init survives
// that, and then exits with the shell's status for death by that signal.
void Die(int sig) {
  // As init, the raise below would be dropped: exit at once. (qemu-user as init never even comes
  // back from that raise: it kills itself with the signal, which the kernel drops, and waits.)
  if (::getpid() == 1) ::_exit(128 + sig);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

// A signal inherited as ignored stays ignored: shells start background jobs that way.
void EndOnSignal(int sig) {
  struct sigaction old {};
  if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) return;
  struct sigaction sa {};
  sa.sa_handler = Die;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
}

}  // namespace

int main() {
  // Before anything opens a descriptor. Started with standard error closed, descriptor 2 would
  // soon be one of the server's own, and a log that looked only at its first line would write
  // into it. And a terminal or pipe there gets the log's own descriptor at start-up, not in the
  // middle of serving.
  stdlog::Open();
  EndOnSignal(SIGTERM);
  EndOnSignal(SIGINT);

  catalogue::database db;
  db.Set("shoes", catalogue::dollars(50));
  db.Set("socks", catalogue::dollars(5));

  http::server server("localhost:8000", db);
  http::net_error err;
  if (!server.Listen(err)) stdlog::Fatal(err.Text());
  // Listening, the process has every descriptor and file it will ever need: it gives up opening,
  // connecting, executing and the rest before the loops' threads start, so every thread is born
  // inside the walls. Whatever a runtime or the unit puts around it stays, a second layer.
  confine::Apply();
  stdlog::Fatal(server.Serve().Text());
}
