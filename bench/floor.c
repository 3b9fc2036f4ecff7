// The floor: a yardstick for the benchmark, not a server.
//
// It does the least a server can do for the bench's host_lang request and
// nothing else: whatever it is asked, it answers 200 with
// ASSETS/shop.example/index.it.html. Edge-triggered epoll, two threads that
// each accept on their own SO_REUSEPORT socket on 127.0.0.1, and no HTTP
// parsing beyond finding the blank line that ends each request.
//
// Built with -DCACHED (as bench.py builds it), a request costs one recv, an
// lstat of the host folder, a stat of the page and one send of the head and
// page kept in memory; the page is read again only when its status changes.
// Those are the lookups that still let the next request see any change on
// disk, so the service's CPU per request for host_lang is compared with
// this. Without -DCACHED, the page is opened, read and closed for each
// request instead.
//
//   gcc -O2 -pthread -DCACHED -o floor floor.c
//   ./floor PORT ASSETS
#define _GNU_SOURCE
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <errno.h>
static int port; static const char *root;
static void *loop(void *arg) {
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0), one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port)};
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (bind(ls, (void *)&a, sizeof a) || listen(ls, 4096)) { perror("bind"); exit(1); }
  int ep = epoll_create1(0);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = ls};
  epoll_ctl(ep, EPOLL_CTL_ADD, ls, &ev);
  struct epoll_event evs[256]; char buf[8192], out[65536];
  char host[512], page[1024];
  snprintf(host, sizeof host, "%s/shop.example", root);
  snprintf(page, sizeof page, "%s/shop.example/index.it.html", root);
  for (;;) {
    int n = epoll_wait(ep, evs, 256, -1);
    for (int i = 0; i < n; i++) {
      int fd = evs[i].data.fd;
      if (fd == ls) {
        for (;;) {
          int c = accept4(ls, NULL, NULL, SOCK_NONBLOCK);
          if (c < 0) break;
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          struct epoll_event e = {.events = EPOLLIN | EPOLLET, .data.fd = c};
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &e);
        }
        continue;
      }
      for (;;) {
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0) { if (r == 0 || errno != EAGAIN) close(fd); break; }
        // one reply per blank line (pipelining-safe enough for wrk)
        for (char *p = buf; (p = memmem(p, buf + r - p, "\r\n\r\n", 4)); p += 4) {
          struct stat st;
          lstat(host, &st);
#ifdef CACHED
          static __thread struct stat kept; static __thread ssize_t kept_len = -1;
          stat(page, &st);
          if (kept_len < 0 || st.st_ino != kept.st_ino || st.st_mtim.tv_nsec != kept.st_mtim.tv_nsec ||
              st.st_mtime != kept.st_mtime || st.st_size != kept.st_size) {
            int f = open(page, O_RDONLY);
            int h = snprintf(out, sizeof out, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: %ld\r\nAccept-Ranges: bytes\r\n\r\n", (long)st.st_size);
            kept_len = h + pread(f, out + h, st.st_size, 0);
            close(f);
            kept = st;
          }
          send(fd, out, kept_len, MSG_NOSIGNAL);
#else
          int f = open(page, O_RDONLY);
          fstat(f, &st);
          int h = snprintf(out, sizeof out, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: %ld\r\nAccept-Ranges: bytes\r\n\r\n", (long)st.st_size);
          ssize_t got = pread(f, out + h, st.st_size, 0);
          close(f);
          send(fd, out, h + got, MSG_NOSIGNAL);
#endif
        }
      }
    }
  }
  return NULL;
}
int main(int argc, char **argv) {
  port = atoi(argv[1]); root = argv[2];
  pthread_t t; pthread_create(&t, NULL, loop, NULL); loop(NULL);
}
