/* The backend of the hop benchmark (scripts/bench-hops.sh): a bare epoll byte echo in C,
 * one thread, that the gateway, HAProxy and stunnel all sit in front of.
 *
 *   zunq_hop_echo PORT [bytes|line|length]
 *
 * listens on 127.0.0.1:PORT (0: a free port), prints "event=listen address=127.0.0.1:N"
 * and serves until SIGTERM or SIGINT. Each connection's bytes come back as they arrive,
 * after a first unit that is dropped:
 *   bytes   nothing dropped (behind HAProxy and stunnel);
 *   line    the first line, through its line feed (the gateway's JSON open event);
 *   length  the first message of 4-byte big-endian length framing (the same event
 *           under --upstream-format length).
 * The rest is echoed unparsed: a JSON text line or a length-framed text sent back as it
 * came is the gateway's reply to it. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kCapacity = 64 * 1024, kEvents = 256 };
enum Skip { kSkipNothing, kSkipLine, kSkipLength };

struct Link {
  int fd;
  enum Skip skip;
  uint64_t toDrop; /* bytes of the first unit still to drop, once known */
  uint8_t lengthBytes[4];
  unsigned lengthHave;
  size_t pending; /* bytes read and not yet written back */
  size_t sent;
  uint8_t buffer[kCapacity];
};

static volatile sig_atomic_t stopping = 0;
static void Stop(int signal) {
  (void)signal;
  stopping = 1;
}

/* Drops the first unit from the `n` bytes at buffer; returns the bytes left to echo,
 * moved to the front. */
static size_t DropFirstUnit(struct Link* link, size_t n) {
  size_t at = 0;
  while (at < n && link->skip != kSkipNothing) {
    if (link->skip == kSkipLine) {
      const uint8_t* end = memchr(link->buffer + at, '\n', n - at);
      if (end == NULL) return 0;
      at = (size_t)(end - link->buffer) + 1;
      link->skip = kSkipNothing;
    } else if (link->lengthHave < 4) {
      link->lengthBytes[link->lengthHave++] = link->buffer[at++];
      if (link->lengthHave == 4)
        link->toDrop = (uint64_t)link->lengthBytes[0] << 24 | (uint64_t)link->lengthBytes[1] << 16 |
                       (uint64_t)link->lengthBytes[2] << 8 | link->lengthBytes[3];
    } else {
      const size_t drop = (size_t)(link->toDrop < n - at ? link->toDrop : n - at);
      at += drop;
      link->toDrop -= drop;
      if (link->toDrop == 0) link->skip = kSkipNothing;
    }
  }
  if (at > 0) memmove(link->buffer, link->buffer + at, n - at);
  return n - at;
}

static void Close(int epoll, struct Link* link) {
  epoll_ctl(epoll, EPOLL_CTL_DEL, link->fd, NULL);
  close(link->fd);
  free(link);
}

/* Writes back what is pending; returns 0 when all of it went, 1 when the socket is
 * full, -1 on an error. */
static int Flush(struct Link* link) {
  while (link->sent < link->pending) {
    const ssize_t w = send(link->fd, link->buffer + link->sent, link->pending - link->sent, MSG_NOSIGNAL);
    if (w < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 1 : -1;
    link->sent += (size_t)w;
  }
  link->pending = link->sent = 0;
  return 0;
}

/* One event of a link; returns 0 when the link is to be closed. */
static int Serve(int epoll, struct Link* link, uint32_t events) {
  struct epoll_event interest = {.events = EPOLLIN, .data.ptr = link};
  if (link->pending > 0) {
    const int flushed = Flush(link);
    if (flushed != 0) return flushed > 0;
    epoll_ctl(epoll, EPOLL_CTL_MOD, link->fd, &interest);
  }
  if (!(events & (EPOLLIN | EPOLLHUP | EPOLLERR))) return 1;
  const ssize_t r = recv(link->fd, link->buffer, kCapacity, 0);
  if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return 0;
  if (r < 0) return 1;
  link->pending = DropFirstUnit(link, (size_t)r);
  const int flushed = Flush(link);
  if (flushed > 0) {
    interest.events = EPOLLOUT;
    epoll_ctl(epoll, EPOLL_CTL_MOD, link->fd, &interest);
  }
  return flushed >= 0;
}

static void Accept(int epoll, int listener, enum Skip skip) {
  for (;;) {
    const int fd = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct Link* link = calloc(1, sizeof *link);
    if (link == NULL) {
      close(fd);
      continue;
    }
    link->fd = fd;
    link->skip = skip;
    struct epoll_event interest = {.events = EPOLLIN, .data.ptr = link};
    if (epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &interest) < 0) {
      close(fd);
      free(link);
    }
  }
}

static int Listen(int port) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener < 0 || bind(listener, (struct sockaddr*)&address, size) < 0 || listen(listener, 4096) < 0 ||
      getsockname(listener, (struct sockaddr*)&address, &size) < 0) {
    perror("zunq_hop_echo: listen");
    exit(1);
  }
  printf("event=listen address=127.0.0.1:%d\n", ntohs(address.sin_port));
  fflush(stdout);
  return listener;
}

int main(int argc, char** argv) {
  const char* mode = argc > 2 ? argv[2] : "bytes";
  const enum Skip skip = strcmp(mode, "line") == 0 ? kSkipLine : strcmp(mode, "length") == 0 ? kSkipLength : kSkipNothing;
  if (argc < 2 || argc > 3 || (skip == kSkipNothing && strcmp(mode, "bytes") != 0)) {
    fprintf(stderr, "usage: zunq_hop_echo PORT [bytes|line|length]\n");
    return 2;
  }
  signal(SIGTERM, Stop);
  signal(SIGINT, Stop);
  const int listener = Listen(atoi(argv[1]));
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event interest = {.events = EPOLLIN, .data.ptr = NULL};
  epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &interest);
  struct epoll_event events[kEvents];
  while (!stopping) {
    const int n = epoll_wait(epoll, events, kEvents, 200);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == NULL)
        Accept(epoll, listener, skip);
      else if (!Serve(epoll, events[i].data.ptr, events[i].events))
        Close(epoll, events[i].data.ptr);
    }
  }
  return 0;
}
