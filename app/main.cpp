// The program entry: builds the catalogue, serves it on localhost:8000, and ends with one fatal
// log line if serving ever stops.
#include <signal.h>
#include <unistd.h>

#include "catalogue/database.h"
#include "http/server.h"
#include "log/log.h"

namespace {

// An interrupt or a termination ends the process at once, with no message and no drain. Left at
// the default action, that already holds everywhere but as PID 1 of a PID namespace (a container),
// where the kernel drops such signals. So the handler restores the default and raises the signal
// again: the process dies by it as before; only init survives that, and then exits with the
// shell's status for death by that signal. SA_RESETHAND restores the default and SA_NODEFER leaves
// the signal unblocked, so the second delivery happens inside raise() itself.
void Die(int sig) {
  ::raise(sig);
  ::_exit(128 + sig);
}

// A signal inherited as ignored stays ignored: shells start background jobs that way.
void EndOnSignal(int sig) {
  struct sigaction old {};
  if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) return;
  struct sigaction sa {};
  sa.sa_handler = Die;
  sa.sa_flags = SA_RESETHAND | SA_NODEFER;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
}

}  // namespace

int main() {
  EndOnSignal(SIGTERM);
  EndOnSignal(SIGINT);

  catalogue::database db;
  db.Set("shoes", catalogue::dollars(50));
  db.Set("socks", catalogue::dollars(5));

  http::server server("localhost:8000", db);
  http::net_error err = server.ListenAndServe();
  stdlog::Fatal(err.Text());
}
