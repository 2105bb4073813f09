/* The socket floor under `zunq serve --raw-echo`: a bare epoll echo server in C, one
 * thread, with the same batching (one read per ready connection, then every whole
 * frame of the buffer back in one write), framed by the header's length alone as the
 * raw echo frames it. scripts/bench-net.sh runs it beside the raw echo.
 *
 *   zunq_epoll_echo PORT    listens on 127.0.0.1:PORT (0: a free port), prints
 *                           "event=listen address=127.0.0.1:N" and serves until
 *                           SIGTERM or SIGINT
 *
 * Frame length: 16 header bytes plus the stored length (bytes 8-9, little-endian),
 * padded to a multiple of 8 under cipher kinds 1 to 3 (byte 4). */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kHeader = 16, kCapacity = 2 * 65552, kEvents = 256 };

struct Link {
  int fd;
  size_t used;
  uint8_t buffer[kCapacity];
};

static size_t FrameLength(const uint8_t* header) {
  size_t stored = (size_t)header[8] | (size_t)header[9] << 8;
  if (header[4] >= 1 && header[4] <= 3) stored = (stored + 7) / 8 * 8;
  return kHeader + stored;
}

static size_t WholeFrames(const struct Link* link) {
  size_t at = 0;
  while (link->used - at >= kHeader) {
    const size_t frame = FrameLength(link->buffer + at);
    if (frame > link->used - at) break;
    at += frame;
  }
  return at;
}

static int WriteAll(int fd, const uint8_t* bytes, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    bytes += n;
    size -= (size_t)n;
  }
  return 0;
}

static void Close(int epoll, struct Link* link) {
  epoll_ctl(epoll, EPOLL_CTL_DEL, link->fd, NULL);
  close(link->fd);
  free(link);
}

/* One read, then the whole frames back in one write. */
static void Serve(int epoll, struct Link* link) {
  const ssize_t got = read(link->fd, link->buffer + link->used, kCapacity - link->used);
  if (got <= 0) {
    if (got < 0 && errno == EINTR) return;
    Close(epoll, link);
    return;
  }
  link->used += (size_t)got;
  const size_t whole = WholeFrames(link);
  if (whole > 0 && WriteAll(link->fd, link->buffer, whole) != 0) {
    Close(epoll, link);
    return;
  }
  memmove(link->buffer, link->buffer + whole, link->used - whole);
  link->used -= whole;
  if (link->used == kCapacity) Close(epoll, link); /* a frame longer than the buffer */
}

static int Listen(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((uint16_t)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, (struct sockaddr*)&address, sizeof address) != 0 || listen(fd, 4096) != 0) return -1;
  socklen_t length = sizeof address;
  getsockname(fd, (struct sockaddr*)&address, &length);
  printf("event=listen address=127.0.0.1:%d kind=epoll-echo\n", ntohs(address.sin_port));
  fflush(stdout);
  return fd;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: zunq_epoll_echo PORT\n");
    return 2;
  }
  const int listener = Listen(atoi(argv[1]));
  const int epoll = epoll_create1(0);
  if (listener < 0 || epoll < 0) {
    perror("zunq_epoll_echo");
    return 1;
  }
  struct epoll_event event = {.events = EPOLLIN, .data.ptr = NULL};
  epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
  struct epoll_event ready[kEvents];
  for (;;) {
    const int n = epoll_wait(epoll, ready, kEvents, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 1;
    for (int i = 0; i < n; ++i) {
      if (ready[i].data.ptr != NULL) {
        Serve(epoll, ready[i].data.ptr);
        continue;
      }
      const int fd = accept(listener, NULL, NULL);
      if (fd < 0) continue;
      struct Link* link = malloc(sizeof *link);
      if (link == NULL) {
        close(fd);
        continue;
      }
      link->fd = fd;
      link->used = 0;
      struct epoll_event linkEvent = {.events = EPOLLIN, .data.ptr = link};
      epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &linkEvent);
    }
  }
}
