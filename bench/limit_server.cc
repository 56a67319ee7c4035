// The limit server of the benchmark: what this machine's loopback and kernel
// allow a server that does nothing but answer. Epoll, one thread per core it
// is given (SO_REUSEPORT listeners, one each), non-blocking sockets, no log.
// It answers the benchmark's script page, naming the path:
//   http:   "<html><body>Hello from a filter, selector <path without /></body></html>"
//           with Content-Length; HTTP/1.1 keeps the connection unless the
//           request says "Connection: close", HTTP/1.0 keeps it only with
//           "Connection: keep-alive".
//   gopher: the selector line's answer "Hello, world\r\n.\r\n", then the close.
// Usage: limit_server http|gopher PORT [THREADS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <thread>
#include <vector>

namespace {

bool g_http = true;
int g_port = 0;

struct Conn {
  int fd;
  std::string in;
};

int make_listener() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(g_port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0) {
    std::perror("limit_server: bind/listen");
    std::exit(1);
  }
  return fd;
}

bool has_token(const std::string& head, const char* name, const char* value) {
  // A case-insensitive look for "name: value" among the header lines.
  size_t n = std::strlen(name);
  for (size_t p = head.find("\r\n"); p != std::string::npos; p = head.find("\r\n", p + 2)) {
    if (strncasecmp(head.c_str() + p + 2, name, n) != 0) continue;
    size_t e = head.find("\r\n", p + 2);
    std::string line = head.substr(p + 2 + n, e - p - 2 - n);
    if (strcasestr(line.c_str(), value) != nullptr) return true;
  }
  return false;
}

// Answers every whole request in c.in; false when the connection is to close.
bool serve(Conn& c) {
  if (!g_http) {
    if (c.in.find('\n') == std::string::npos) return true;
    static const char kAnswer[] = "Hello, world\r\n.\r\n";
    ssize_t w = ::send(c.fd, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
    (void)w;
    return false;
  }
  std::string out;
  bool keep = true;
  for (;;) {
    size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) break;
    std::string head = c.in.substr(0, end + 2);
    c.in.erase(0, end + 4);
    size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    std::string path = sp1 == std::string::npos ? "/" : head.substr(sp1 + 1, sp2 - sp1 - 1);
    bool http10 = head.compare(sp2 + 1, 8, "HTTP/1.0") == 0;
    keep = http10 ? has_token(head, "connection:", "keep-alive") : !has_token(head, "connection:", "close");
    std::string body = "<html><body>Hello from a filter, selector " +
                       (path.size() > 1 ? path.substr(1) : std::string()) + "</body></html>";
    char hdr[256];
    int n = std::snprintf(hdr, sizeof hdr,
                          "%s 200 OK\r\nContent-Type: text/html\r\nContent-Length: %zu\r\n%s\r\n",
                          http10 ? "HTTP/1.0" : "HTTP/1.1", body.size(),
                          keep ? (http10 ? "Connection: keep-alive\r\n" : "") : "Connection: close\r\n");
    out.append(hdr, size_t(n));
    out += body;
    if (!keep) break;
  }
  if (!out.empty()) {
    ssize_t w = ::send(c.fd, out.data(), out.size(), MSG_NOSIGNAL);
    if (w != ssize_t(out.size())) return false;  // a bench client never fills the buffer
  }
  return keep;
}

void worker() {
  int lfd = make_listener();
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  std::vector<epoll_event> evs(512);
  char buf[16384];
  for (;;) {
    int n = ::epoll_wait(ep, evs.data(), int(evs.size()), -1);
    for (int i = 0; i < n; i++) {
      if (evs[i].data.ptr == nullptr) {
        for (;;) {
          int fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;
          int one = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event ce{};
          ce.events = EPOLLIN | EPOLLRDHUP;
          ce.data.ptr = new Conn{fd, {}};
          ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ce);
        }
        continue;
      }
      Conn* c = static_cast<Conn*>(evs[i].data.ptr);
      bool open = true;
      for (;;) {
        ssize_t r = ::recv(c->fd, buf, sizeof buf, 0);
        if (r > 0) {
          c->in.append(buf, size_t(r));
          if (size_t(r) < sizeof buf) break;
          continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) break;
        open = false;
        break;
      }
      if (open) open = serve(*c);
      if (!open) {
        ::close(c->fd);  // also leaves the epoll set
        delete c;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: limit_server http|gopher PORT [THREADS]\n");
    return 2;
  }
  g_http = std::strcmp(argv[1], "gopher") != 0;
  g_port = std::atoi(argv[2]);
  unsigned threads = argc > 3 ? unsigned(std::atoi(argv[3])) : std::thread::hardware_concurrency();
  if (threads == 0) threads = 1;
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; i++) pool.emplace_back(worker);
  std::printf("limit server: %s on port %d, %u threads\n", g_http ? "http" : "gopher", g_port, threads);
  std::fflush(stdout);
  for (auto& t : pool) t.join();
}
