/* The light-load client of the benchmark's scenarios h and i: one request at a time to
 * 127.0.0.1:PORT, at a fixed light rate, as a user of the price list sends them; each timed from its
 * send (on a new connection, from the connect) to the last byte of its answer. Also what runs
 * beside it: the CPU hogs of h and the endless uploads of i.
 *
 * Usage: latency [-p PORT] [-n REQUESTS] [-i MICROSECONDS] [-c] [-t SECONDS]
 *        latency -b SECONDS
 *        latency -u SECONDS [-p PORT]
 *   -p  port (default 8000)
 *   -n  requests (default 4000)
 *   -i  microseconds from the start of one request to the start of the next (default 250); a
 *       request whose time comes while the previous is still unanswered goes once that one is
 *       answered, and counts as late (the schedule then starts again from it: never a burst)
 *   -c  each request on a new connection, with "Connection: close"; otherwise all on one kept-alive
 *       connection (opened again after a failure)
 *   -t  bound: stop sending after this many seconds, whatever is left (default 60)
 *   -b  no requests: keep one CPU busy for this many seconds, then exit
 *   -u  no requests: one connection that sends "POST / HTTP/1.1" with a chunked body that never
 *       ends, as fast as the server takes it, for this many seconds or until SIGTERM or SIGINT.
 *       Whatever the server answers is read and thrown away; when it closes the connection, a new
 *       one starts the upload again (a reconnect). Output, when done: "UPLOAD-RESULT bytes=N
 *       seconds=S reconnects=N refused=N answered=N status=N": the body bytes the kernel took,
 *       the connections opened after the first, failed connects, connections that got an answer,
 *       and the status of the last answer (0: none)
 *
 * A request fails when the connection cannot be made, the answer is not "HTTP/1.1 200" with a
 * Content-Length, the server closes before the whole body, or 2 s pass without it. Output, when
 * done: "LATENCY-RESULT requests=N ok=N errors=N late=N seconds=S", then the latency of every
 * request answered, in nanoseconds, one a line, in sending order. Exit status 0, or 2 on bad use.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define ANSWER_WAIT_NS 2000000000LL
#define BUFFER 4096

static int port = 8000;

static int64_t Now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void SleepUntil(int64_t when) {
  struct timespec ts = {.tv_sec = when / 1000000000LL, .tv_nsec = when % 1000000000LL};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL) == EINTR) {
  }
}

/* The hogs: spin on the clock, a user-space read, until the deadline. */
static int Burn(double seconds) {
  alarm((unsigned)seconds + 2); /* a second bound, should the clock loop not end */
  int64_t end = Now() + (int64_t)(seconds * 1e9);
  while (Now() < end) {
  }
  return 0;
}

static int Connect(int64_t deadline) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int64_t left = deadline - Now();
  if (left < 1000) left = 1000;
  struct timeval tv = {.tv_sec = left / 1000000000LL, .tv_usec = (left % 1000000000LL) / 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv); /* bounds connect() too */
  struct sockaddr_in dst = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr *)&dst, sizeof dst) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

/* The uploads: a chunked body, 16 KiB chunks, written in blocks of four of them, forever. */
#define UPLOAD_HEAD \
  "POST / HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nContent-Type: application/octet-stream\r\n" \
  "Transfer-Encoding: chunked\r\n\r\n"
#define CHUNK 16384
#define CHUNKS_PER_BLOCK 4

static volatile sig_atomic_t stopping;

static void Stop(int sig) {
  (void)sig;
  stopping = 1;
}

static int Upload(double seconds) {
  alarm((unsigned)seconds + 5); /* a second bound, should the loop below not end */
  struct sigaction sa = {.sa_handler = Stop};
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);
  signal(SIGPIPE, SIG_IGN);
  static char block[CHUNKS_PER_BLOCK * (CHUNK + 16)];
  size_t block_len = 0;
  for (int k = 0; k < CHUNKS_PER_BLOCK; k++) {
    block_len += (size_t)sprintf(block + block_len, "%x\r\n", CHUNK);
    memset(block + block_len, 'x', CHUNK);
    block_len += CHUNK;
    memcpy(block + block_len, "\r\n", 2);
    block_len += 2;
  }
  const char head[] = UPLOAD_HEAD;
  const size_t head_len = sizeof head - 1;
  unsigned long long bytes = 0;
  int connections = 0, refused = 0, answered = 0, status = 0;
  int64_t start = Now(), end = start + (int64_t)(seconds * 1e9);
  char in[BUFFER];
  while (!stopping && Now() < end) {
    int fd = Connect(end);
    if (fd < 0) {
      refused++;
      SleepUntil(Now() + 10000000LL); /* 10 ms: a server that is not there yet, or any more */
      continue;
    }
    connections++;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    size_t off = 0;     /* in the head, then in the block, over and over */
    int in_head = 1, got_answer = 0, open = 1;
    while (open && !stopping && Now() < end) {
      struct pollfd p = {.fd = fd, .events = POLLIN | POLLOUT};
      if (poll(&p, 1, 100) <= 0) continue; /* 100 ms: the stop and the bound are looked at */
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = recv(fd, in, sizeof in - 1, 0);
        if (n > 0) {
          if (!got_answer && n > 12 && strncmp(in, "HTTP/1.", 7) == 0) {
            in[n] = '\0';
            status = atoi(in + 9);
            got_answer = 1;
            answered++;
          }
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          open = 0; /* closed or reset by the server */
          continue;
        }
      }
      if (p.revents & POLLOUT) {
        const char *from = in_head ? head + off : block + off;
        size_t left = (in_head ? head_len : block_len) - off;
        ssize_t n = send(fd, from, left, MSG_NOSIGNAL);
        if (n > 0) {
          if (!in_head) bytes += (unsigned long long)n;
          off += (size_t)n;
          if (off == (in_head ? head_len : block_len)) {
            off = 0;
            in_head = 0;
          }
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          open = 0;
        }
      }
    }
    close(fd);
  }
  printf("UPLOAD-RESULT bytes=%llu seconds=%.3f reconnects=%d refused=%d answered=%d status=%d\n",
         bytes, (double)(Now() - start) / 1e9, connections > 0 ? connections - 1 : 0, refused,
         answered, status);
  return 0;
}

/* Sends one request on `fd` and reads its whole answer before `deadline`; 0 when it is the
 * price list's status and length, -1 otherwise. */
static int Exchange(int fd, const char *request, size_t len, int64_t deadline) {
  if (send(fd, request, len, MSG_NOSIGNAL) != (ssize_t)len) return -1;
  char buf[BUFFER + 1];
  size_t got = 0, want = 0; /* want: head and body, once the head is in */
  while (want == 0 || got < want) {
    int64_t left = deadline - Now();
    if (left <= 0) return -1;
    struct pollfd p = {.fd = fd, .events = POLLIN};
    int ready = poll(&p, 1, (int)(left / 1000000) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return -1;
    if (got == BUFFER) return -1; /* an answer far longer than the price list */
    ssize_t n = recv(fd, buf + got, BUFFER - got, 0);
    if (n <= 0) return -1;
    got += (size_t)n;
    buf[got] = '\0';
    if (want == 0) {
      char *end = strstr(buf, "\r\n\r\n");
      if (end == NULL) continue;
      if (strncmp(buf, "HTTP/1.1 200 ", 13) != 0) return -1;
      const char *at = strcasestr(buf, "\r\ncontent-length:");
      if (at == NULL || at > end) return -1;
      want = (size_t)(end + 4 - buf) + strtoul(at + 17, NULL, 10);
    }
  }
  return got == want ? 0 : -1;
}

int main(int argc, char **argv) {
  int requests = 4000, interval_us = 250, fresh = 0, bound_s = 60, opt;
  double burn = 0, upload = 0;
  while ((opt = getopt(argc, argv, "p:n:i:ct:b:u:")) != -1) {
    switch (opt) {
      case 'p':
        port = atoi(optarg);
        break;
      case 'n':
        requests = atoi(optarg);
        break;
      case 'i':
        interval_us = atoi(optarg);
        break;
      case 'c':
        fresh = 1;
        break;
      case 't':
        bound_s = atoi(optarg);
        break;
      case 'b':
        burn = atof(optarg);
        break;
      case 'u':
        upload = atof(optarg);
        break;
      default:
        fprintf(stderr,
                "usage: latency [-p PORT] [-n REQUESTS] [-i US] [-c] [-t S] | -b S | -u S [-p PORT]\n");
        return 2;
    }
  }
  if (burn > 0) return Burn(burn);
  if (port < 1 || port > 65535) {
    fprintf(stderr, "latency: bad -p\n");
    return 2;
  }
  if (upload > 0) return Upload(upload);
  if (requests < 1 || interval_us < 1 || bound_s < 1 || port < 1 || port > 65535) {
    fprintf(stderr, "latency: bad -n, -i, -t or -p\n");
    return 2;
  }
  alarm((unsigned)bound_s + 10); /* the last request's wait and the output fit well inside */
  prctl(PR_SET_TIMERSLACK, 1UL); /* wake on time: the default slack is 50 µs */
  char request[128];
  size_t len =
      (size_t)snprintf(request, sizeof request, "GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s\r\n",
                       port, fresh ? "Connection: close\r\n" : "");
  int64_t *took = malloc(sizeof *took * (size_t)requests);
  if (took == NULL) return 1;
  int ok = 0, errors = 0, late = 0, sent = 0, fd = -1;
  int64_t start = Now(), stop = start + (int64_t)bound_s * 1000000000LL;
  int64_t interval = (int64_t)interval_us * 1000, due = start;
  for (; sent < requests; sent++) {
    int64_t now = Now();
    if (now >= stop) break;
    if (now <= due) {
      SleepUntil(due);
    } else { /* the previous answer came after this one's time */
      late++;
      due = now;
    }
    int64_t t0 = Now(), deadline = t0 + ANSWER_WAIT_NS;
    due += interval;
    if (fd < 0) fd = Connect(deadline);
    if (fd >= 0 && Exchange(fd, request, len, deadline) == 0) {
      took[ok++] = Now() - t0;
    } else {
      errors++;
      if (fd >= 0) close(fd);
      fd = -1;
    }
    if (fresh && fd >= 0) {
      close(fd);
      fd = -1;
    }
  }
  if (fd >= 0) close(fd);
  printf("LATENCY-RESULT requests=%d ok=%d errors=%d late=%d seconds=%.3f\n", sent, ok, errors,
         late, (double)(Now() - start) / 1e9);
  for (int k = 0; k < ok; k++) printf("%lld\n", (long long)took[k]);
  free(took);
  return 0;
}
