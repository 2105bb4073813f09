/* The load client of the hop benchmark's TLS anchor (scripts/bench-hops.sh): opens
 * links to a TLS 1.3 server that echoes, keeps messages in flight on each, checks every
 * byte that comes back, and prints the echoed messages per second.
 *
 *   zunq_tls_load HOST:PORT CA-FILE CONNECTIONS PIPELINE SIZE SECONDS THREADS
 *
 * The server's certificate must chain to CA-FILE and name "localhost". Links are opened
 * and their handshakes done before the clock starts; then for SECONDS each link keeps
 * PIPELINE messages of SIZE bytes in flight. Prints one line:
 *   connections=C pipeline=K size=S seconds=T answered=N wrong=W msg_per_s=R
 * and exits 1 when a link failed or a byte came back wrong. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kReadChunk = 16384, kMaxMessage = 1 << 20 };

struct Link {
  int fd;
  SSL* ssl;
  int ready;           /* handshake done */
  unsigned toSend;     /* whole messages owed to the server */
  size_t sendOffset;   /* into the message being written */
  uint64_t received;   /* bytes echoed so far */
  uint64_t answered;   /* whole messages echoed */
};

struct Plan {
  struct sockaddr_in server;
  SSL_CTX* context;
  unsigned connections;
  unsigned pipeline;
  size_t size;
  uint8_t* message;
  atomic_int running;
  atomic_uint ready;
  atomic_ulong answered;
  atomic_ulong wrong;
  atomic_uint failed;
};

struct Worker {
  struct Plan* plan;
  unsigned count;
};

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Writes what the link owes until the socket is full; 0 on an error. */
static int Send(struct Plan* plan, struct Link* link) {
  while (link->toSend > 0) {
    const int w = SSL_write(link->ssl, plan->message + link->sendOffset, (int)(plan->size - link->sendOffset));
    if (w <= 0) {
      const int e = SSL_get_error(link->ssl, w);
      return e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ;
    }
    link->sendOffset += (size_t)w;
    if (link->sendOffset == plan->size) {
      link->sendOffset = 0;
      --link->toSend;
    }
  }
  return 1;
}

/* Reads until the socket is empty, checks the bytes against the message and owes a
 * new message for each one echoed whole; 0 on an error or a closed link. */
static int Receive(struct Plan* plan, struct Link* link) {
  uint8_t chunk[kReadChunk];
  for (;;) {
    const int r = SSL_read(link->ssl, chunk, sizeof chunk);
    if (r <= 0) {
      const int e = SSL_get_error(link->ssl, r);
      return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
    }
    for (size_t at = 0; at < (size_t)r;) {
      const size_t offset = (size_t)(link->received % plan->size);
      const size_t n = (size_t)r - at < plan->size - offset ? (size_t)r - at : plan->size - offset;
      if (memcmp(chunk + at, plan->message + offset, n) != 0) atomic_fetch_add(&plan->wrong, 1);
      at += n;
      link->received += n;
    }
    const uint64_t whole = link->received / plan->size;
    if (whole > link->answered) {
      const uint64_t fresh = whole - link->answered;
      link->answered = whole;
      if (atomic_load_explicit(&plan->running, memory_order_relaxed) == 2) {
        atomic_fetch_add_explicit(&plan->answered, fresh, memory_order_relaxed);
      }
      if (atomic_load_explicit(&plan->running, memory_order_relaxed) != 0) link->toSend += (unsigned)fresh;
    }
  }
}

static int Step(struct Plan* plan, struct Link* link) {
  if (!link->ready) {
    const int h = SSL_do_handshake(link->ssl);
    if (h != 1) {
      const int e = SSL_get_error(link->ssl, h);
      return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
    }
    link->ready = 1;
    link->toSend = plan->pipeline;
    atomic_fetch_add(&plan->ready, 1);
  }
  return Receive(plan, link) && Send(plan, link);
}

static int Open(struct Plan* plan, struct Link* link, int epoll) {
  link->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(link->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (link->fd < 0 || connect(link->fd, (const struct sockaddr*)&plan->server, sizeof plan->server) < 0) return 0;
  if (fcntl(link->fd, F_SETFL, fcntl(link->fd, F_GETFL) | O_NONBLOCK) < 0) return 0;
  link->ssl = SSL_new(plan->context);
  if (link->ssl == NULL || !SSL_set_fd(link->ssl, link->fd) || !SSL_set_tlsext_host_name(link->ssl, "localhost") ||
      !SSL_set1_host(link->ssl, "localhost"))
    return 0;
  SSL_set_connect_state(link->ssl);
  struct epoll_event interest = {.events = EPOLLIN | EPOLLOUT | EPOLLET, .data.ptr = link};
  return epoll_ctl(epoll, EPOLL_CTL_ADD, link->fd, &interest) == 0 && Step(plan, link);
}

static void* Work(void* argument) {
  struct Worker* worker = argument;
  struct Plan* plan = worker->plan;
  struct Link* links = calloc(worker->count, sizeof *links);
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  for (unsigned i = 0; i < worker->count; ++i) {
    if (!Open(plan, &links[i], epoll)) {
      atomic_fetch_add(&plan->failed, 1);
      ERR_print_errors_fp(stderr);
    }
  }
  struct epoll_event events[256];
  while (atomic_load_explicit(&plan->running, memory_order_relaxed) != 0) {
    const int n = epoll_wait(epoll, events, 256, 100);
    for (int i = 0; i < n; ++i) {
      struct Link* link = events[i].data.ptr;
      if (link->ssl != NULL && !Step(plan, link)) {
        if (atomic_load(&plan->running) != 0) atomic_fetch_add(&plan->failed, 1);
        epoll_ctl(epoll, EPOLL_CTL_DEL, link->fd, NULL);
        SSL_free(link->ssl);
        link->ssl = NULL;
      }
    }
  }
  for (unsigned i = 0; i < worker->count; ++i) {
    if (links[i].ssl != NULL) SSL_free(links[i].ssl);
    if (links[i].fd > 0) close(links[i].fd);
  }
  free(links);
  close(epoll);
  return NULL;
}

static int ParseAddress(const char* text, struct sockaddr_in* address) {
  char host[64];
  const char* colon = strrchr(text, ':');
  if (colon == NULL || (size_t)(colon - text) >= sizeof host) return 0;
  memcpy(host, text, (size_t)(colon - text));
  host[colon - text] = 0;
  memset(address, 0, sizeof *address);
  address->sin_family = AF_INET;
  address->sin_port = htons((uint16_t)atoi(colon + 1));
  return inet_pton(AF_INET, host, &address->sin_addr) == 1;
}

static SSL_CTX* ClientContext(const char* caFile) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == NULL || !SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION) ||
      SSL_CTX_load_verify_locations(context, caFile, NULL) != 1)
    return NULL;
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, NULL);
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return context;
}

int main(int argc, char** argv) {
  if (argc != 8) {
    fprintf(stderr, "usage: zunq_tls_load HOST:PORT CA-FILE CONNECTIONS PIPELINE SIZE SECONDS THREADS\n");
    return 2;
  }
  static struct Plan plan;
  const double seconds = atof(argv[6]);
  unsigned threads = (unsigned)atoi(argv[7]);
  plan.connections = (unsigned)atoi(argv[3]);
  plan.pipeline = (unsigned)atoi(argv[4]);
  plan.size = (size_t)atol(argv[5]);
  if (!ParseAddress(argv[1], &plan.server) || plan.connections == 0 || plan.pipeline == 0 || plan.size == 0 ||
      plan.size > kMaxMessage || seconds <= 0 || threads == 0) {
    fprintf(stderr, "zunq_tls_load: bad arguments\n");
    return 2;
  }
  if (threads > plan.connections) threads = plan.connections;
  plan.context = ClientContext(argv[2]);
  if (plan.context == NULL) {
    ERR_print_errors_fp(stderr);
    return 1;
  }
  plan.message = malloc(plan.size);
  for (size_t i = 0; i < plan.size; ++i) plan.message[i] = (uint8_t)('a' + i % 26);
  atomic_store(&plan.running, 1);
  pthread_t* ids = calloc(threads, sizeof *ids);
  struct Worker* workers = calloc(threads, sizeof *workers);
  for (unsigned t = 0; t < threads; ++t) {
    workers[t] = (struct Worker){&plan, plan.connections / threads + (t < plan.connections % threads ? 1 : 0)};
    pthread_create(&ids[t], NULL, Work, &workers[t]);
  }
  const double deadline = Now() + 30;
  while (atomic_load(&plan.ready) + atomic_load(&plan.failed) < plan.connections && Now() < deadline) usleep(10000);
  usleep(200000);  /* let the links reach their pace before the clock starts */
  atomic_store(&plan.running, 2);
  const double start = Now();
  usleep((useconds_t)(seconds * 1e6));
  const unsigned long answered = atomic_load(&plan.answered);
  const double elapsed = Now() - start;
  atomic_store(&plan.running, 0);
  for (unsigned t = 0; t < threads; ++t) pthread_join(ids[t], NULL);
  const unsigned long wrong = atomic_load(&plan.wrong);
  const unsigned failed = atomic_load(&plan.failed);
  printf("connections=%u pipeline=%u size=%zu seconds=%.3f answered=%lu wrong=%lu failed=%u msg_per_s=%.0f\n",
         plan.connections, plan.pipeline, plan.size, elapsed, answered, wrong, failed, (double)answered / elapsed);
  SSL_CTX_free(plan.context);
  free(plan.message);
  free(ids);
  free(workers);
  return wrong == 0 && failed == 0 ? 0 : 1;
}
