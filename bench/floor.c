/* The benchmark's floor: an epoll loop that answers every "\r\n\r\n" it reads with one canned
 * response and parses nothing else. What it spends per response is what any server on this
 * machine pays in system calls; the distance from it to a real server is that server's own work.
 *
 * Usage: floor [-p PORT] [-w WORKERS] [-c]
 *   -p  port on 127.0.0.1 (default 8000)
 *   -w  processes sharing the listening socket, each with its own epoll set (default 1)
 *   -c  answer with "Connection: close" and close after each read's answers: the benchmark's
 *       new-connection-per-request case, since the floor never looks at the request's headers
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define BODY "shoes: $50.00\nsocks: $5.00\n"
#define READ_SIZE 65536
/* The shortest request end is the 4-byte terminator itself, so one read can ask for at most
 * READ_SIZE / 4 responses. */
#define MAX_ANSWERS (READ_SIZE / 4)
#define RESPONSE_MAX 192

static char response[RESPONSE_MAX];
static size_t response_len;
static time_t response_second = -1;
static int closing;

/* The Date header changes once a second; the coarse clock is a vDSO read, no system call. */
static void RefreshResponse(void) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  if (now.tv_sec == response_second) return;
  response_second = now.tv_sec;
  struct tm tm;
  gmtime_r(&now.tv_sec, &tm);
  char date[40];
  strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  int n = snprintf(response, sizeof response,
                   "HTTP/1.1 200 OK\r\nContent-Length: %d\r\n"
                   "Content-Type: text/plain; charset=utf-8\r\nDate: %s\r\n%s\r\n" BODY,
                   (int)(sizeof BODY - 1), date, closing ? "Connection: close\r\n" : "");
  response_len = (size_t)n;
}

/* Finishes a short write by waiting for room. The loop stalls meanwhile, which a real server
 * must not do; the benchmark's loads never fill a loopback socket's buffer, so it never runs. */
static int WriteAll(int fd, const char *p, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n > 0) {
      p += n;
      len -= (size_t)n;
    } else if (n < 0 && errno == EAGAIN) {
      struct pollfd pfd = {.fd = fd, .events = POLLOUT};
      poll(&pfd, 1, 1000);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return -1;
    }
  }
  return 0;
}

static int Listen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(fd, 4096) != 0) {
    fprintf(stderr, "floor: cannot listen on 127.0.0.1:%d: %s\n", port, strerror(errno));
    exit(1);
  }
  return fd;
}

static void Serve(int lfd) {
  /* How much of "\r\n\r\n" each connection's last read ended with, so a terminator split
   * across two reads still counts once. Indexed by descriptor: one byte per connection. */
  struct rlimit lim;
  getrlimit(RLIMIT_NOFILE, &lim);
  unsigned char *matched = calloc(lim.rlim_cur, 1);
  char *in = malloc(READ_SIZE);
  char *out = malloc((size_t)MAX_ANSWERS * RESPONSE_MAX);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (matched == NULL || in == NULL || out == NULL || ep < 0) {
    perror("floor");
    exit(1);
  }
  /* With several workers on one socket, EPOLLEXCLUSIVE wakes one of them per connection. */
  struct epoll_event lev = {.events = EPOLLIN | EPOLLEXCLUSIVE, .data.fd = lfd};
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &lev);

  struct epoll_event events[256];
  for (;;) {
    int ready = epoll_wait(ep, events, 256, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      perror("floor: epoll_wait");
      exit(1);
    }
    RefreshResponse();
    for (int i = 0; i < ready; i++) {
      int fd = events[i].data.fd;
      if (fd == lfd) {
        for (;;) {
          int c = accept4(lfd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break; /* EAGAIN, or out of descriptors: the next wake-up retries */
          if ((rlim_t)c >= lim.rlim_cur) { close(c); continue; }
          matched[c] = 0;
          /* Level-triggered: one read per wake-up, and a read that filled the buffer is
           * simply reported again, so no read ever ends in EAGAIN. */
          struct epoll_event cev = {.events = EPOLLIN, .data.fd = c};
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
        continue;
      }
      ssize_t n = read(fd, in, READ_SIZE);
      if (n <= 0) {
        if (n < 0 && errno == EAGAIN) continue;
        close(fd); /* the last reference, so epoll forgets it too */
        continue;
      }
      static const char end[] = "\r\n\r\n";
      unsigned m = matched[fd];
      size_t answers = 0;
      for (ssize_t k = 0; k < n; k++) {
        char ch = in[k];
        if (ch == end[m]) {
          if (++m == 4) {
            answers++;
            m = 0;
          }
        } else {
          m = ch == '\r' ? 1 : 0;
        }
      }
      matched[fd] = (unsigned char)m;
      if (answers == 0) continue;
      char *p = out;
      for (size_t k = 0; k < answers; k++, p += response_len) memcpy(p, response, response_len);
      if (WriteAll(fd, out, (size_t)(p - out)) != 0 || closing) close(fd);
    }
  }
}

int main(int argc, char **argv) {
  int port = 8000, workers = 1, opt;
  while ((opt = getopt(argc, argv, "p:w:c")) != -1) {
    switch (opt) {
      case 'p': port = atoi(optarg); break;
      case 'w': workers = atoi(optarg); break;
      case 'c': closing = 1; break;
      default:
        fprintf(stderr, "usage: floor [-p PORT] [-w WORKERS] [-c]\n");
        return 2;
    }
  }
  if (port <= 0 || port > 65535 || workers < 1) {
    fprintf(stderr, "floor: bad port or worker count\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  int lfd = Listen(port);
  pid_t parent = getpid();
  for (int w = 1; w < workers; w++) {
    pid_t pid = fork();
    if (pid == 0) {
      /* A worker outlives nothing: when the first process goes, so do the others. */
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(0);
      break;
    }
    if (pid < 0) perror("floor: fork");
  }
  Serve(lfd);
}
