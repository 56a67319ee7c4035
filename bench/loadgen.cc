// loadgen: a small load client for the benchmark (bench/run.sh).
//
// Modes:
//   conn    connection per request: connect, send "GET PATH HTTP/1.0", read until close
//   gopher  the same with the Gopher selector line "x\r\n"
//   keep    HTTP/1.1 keep-alive: each client sends its requests on one connection and
//           reads answers of known length (Content-Length), reconnecting when closed
//   keep10  the same with HTTP/1.0 and "Connection: keep-alive": the connection is
//           reused only when the answer says "Connection: keep-alive"
//           (--quickack 1: conn and the keep modes acknowledge every segment at once)
//   idle    open N connections at once, hold them idle, then send one HTTP request on
//           each and count how many are answered (for watching a client limit); with
//           --kept 1 each connection first gets one answer on HTTP/1.1 and is then
//           held waiting for its next request
//   soak    mixed clients against the example site (bench/soak.sh): HTTP/1.0, kept
//           HTTP/1.1 and HTTP/1.0 keep-alive connections, POSTs, 404s and resets; every
//           answer is checked against a reference answer taken at the start
//
// Every loop is bounded: by the duration, by the request count and by per-request
// time-outs. Loopback (or any numeric IPv4 address given) only; no name lookups.
//
// Output: a human line and a machine line starting with "RESULT" (key=value pairs).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string mode = "conn";
  std::string host = "127.0.0.1";
  int port = 0;
  int clients = 1;
  double duration_s = 5.0;       // stop starting requests after this
  long requests = 0;             // 0: no count limit (duration only)
  int timeout_ms = 5000;         // per connect and per read-until-close
  std::string path = "/";
  std::string header;            // conn and keep modes: one more header line ("Range: bytes=0-9")
  double hold_s = 5.0;           // idle mode: how long connections are held idle
  double connect_wait_s = 10.0;  // idle mode: how long to wait for connects
  double drain_s = 40.0;         // idle mode: how long to wait for answers
  double connect_rate = 0;       // idle mode: connects per second (0: all at once)
  bool quickack = false;         // conn and keep modes: TCP_QUICKACK before every receive
  bool kept = false;             // idle mode: hold kept connections after a first answer
  std::string site;              // soak mode: the site's directory, to check the references
  unsigned seed = 1;             // soak mode: the clients' random choices
};

enum ErrKind { E_CONNECT, E_CONNECT_TIMEOUT, E_SEND, E_READ_TIMEOUT, E_RESET, E_EMPTY, E_BAD, E_COUNT };
const char* const kErrNames[E_COUNT] = {"connect", "connect_timeout", "send", "read_timeout",
                                        "reset", "empty", "bad_answer"};

struct ThreadResult {
  std::vector<double> latencies_ms;
  long in_window = 0;  // answers completed before the duration ended
  long errors[E_COUNT] = {};
  long bytes = 0;
};

void usage() {
  std::fprintf(stderr,
               "usage: loadgen --mode conn|gopher|keep|keep10|idle|soak --port N [--host A] [--clients N]\n"
               "               [--duration S] [--requests N] [--timeout-ms MS] [--path P] [--header H]\n"
               "               [--hold S] [--connect-wait S] [--drain S] [--connect-rate N]\n"
               "               [--quickack 0|1] [--kept 0|1] [--site DIR] [--seed N]\n");
}

bool parse_args(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) { usage(); return false; }
    const char* v = argv[++i];
    if (a == "--mode") o->mode = v;
    else if (a == "--host") o->host = v;
    else if (a == "--port") o->port = std::atoi(v);
    else if (a == "--clients") o->clients = std::atoi(v);
    else if (a == "--duration") o->duration_s = std::atof(v);
    else if (a == "--requests") o->requests = std::atol(v);
    else if (a == "--timeout-ms") o->timeout_ms = std::atoi(v);
    else if (a == "--path") o->path = v;
    else if (a == "--header") o->header = std::string(v) + "\r\n";
    else if (a == "--hold") o->hold_s = std::atof(v);
    else if (a == "--connect-wait") o->connect_wait_s = std::atof(v);
    else if (a == "--drain") o->drain_s = std::atof(v);
    else if (a == "--connect-rate") o->connect_rate = std::atof(v);
    else if (a == "--quickack") o->quickack = std::atoi(v) != 0;
    else if (a == "--kept") o->kept = std::atoi(v) != 0;
    else if (a == "--site") o->site = v;
    else if (a == "--seed") o->seed = unsigned(std::atol(v));
    else { usage(); return false; }
  }
  if (o->port <= 0 || o->port > 65535 || o->clients < 1 || o->clients > 20000 ||
      (o->mode != "conn" && o->mode != "gopher" && o->mode != "keep" && o->mode != "keep10" &&
       o->mode != "idle" && o->mode != "soak")) {
    usage();
    return false;
  }
  // Hard caps so that a typo cannot make an endless run.
  o->duration_s = std::clamp(o->duration_s, 0.1, 600.0);
  o->timeout_ms = std::clamp(o->timeout_ms, 100, 60000);
  return true;
}

sockaddr_in target(const Options& o) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(o.port));
  if (inet_pton(AF_INET, o.host.c_str(), &sa.sin_addr) != 1) {
    std::fprintf(stderr, "loadgen: bad address %s\n", o.host.c_str());
    std::exit(2);
  }
  return sa;
}

void set_timeouts(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // also bounds connect()
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Acknowledge every segment at once instead of delaying the ACK. Linux clears the
// flag after use, so it is set before every receive; this tells a server's
// Nagle/delayed-ACK stall from its own slowness.
void quickack_now(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

// One connection-per-request exchange. Returns -1 on success, else the error kind.
int one_request(const sockaddr_in& sa, const std::string& req, bool http, int timeout_ms,
                long* bytes, bool quickack) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return E_CONNECT;
  set_timeouts(fd, timeout_ms);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    close(fd);
    return (e == EINPROGRESS || e == EAGAIN || e == ETIMEDOUT) ? E_CONNECT_TIMEOUT : E_CONNECT;
  }
  const Clock::time_point t0 = Clock::now();
  size_t off = 0;
  while (off < req.size()) {
    ssize_t n = send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) { close(fd); return E_SEND; }
    off += size_t(n);
  }
  char buf[16384];
  char head[8] = {};
  long got = 0;
  int result = -1;
  // Bounded by the overall time-out as well as by each recv's own time-out.
  for (int rounds = 0; rounds < 1000000; ++rounds) {
    if (quickack) quickack_now(fd);
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      result = (errno == EAGAIN || errno == EWOULDBLOCK) ? E_READ_TIMEOUT : E_RESET;
      break;
    }
    if (got < 5) std::memcpy(head + got, buf, size_t(std::min<long>(5 - got, n)));
    got += n;
    if (ms_since(t0) > timeout_ms) { result = E_READ_TIMEOUT; break; }
  }
  close(fd);
  *bytes += got;
  if (result >= 0) return result;
  if (got == 0) return E_EMPTY;
  if (http && std::strncmp(head, "HTTP/", 5) != 0) return E_BAD;
  return -1;
}

// Keep-alive connection of one client thread. Reads one answer of known length.
struct KeepConn {
  int fd = -1;
  std::string buf;  // bytes received and not yet used
};

// Returns -1 on success (the connection may stay), else the error kind. *closed tells
// that the connection is gone (server closed it or the answer had no length). With
// http10 an answer stays on its connection only when it says "Connection: keep-alive".
// With quickack the client acknowledges every segment at once (quickack_now).
int keep_request(KeepConn* kc, const sockaddr_in& sa, const std::string& req, int timeout_ms,
                 long* bytes, long* reconnects, bool* closed, bool http10, bool quickack) {
  *closed = false;
  const bool reused = kc->fd >= 0;
  if (kc->fd < 0) {
    kc->fd = socket(AF_INET, SOCK_STREAM, 0);
    if (kc->fd < 0) return E_CONNECT;
    set_timeouts(kc->fd, timeout_ms);
    int one = 1;
    setsockopt(kc->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(kc->fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
      int e = errno;
      close(kc->fd);
      kc->fd = -1;
      return (e == EINPROGRESS || e == EAGAIN || e == ETIMEDOUT) ? E_CONNECT_TIMEOUT : E_CONNECT;
    }
    kc->buf.clear();
    ++*reconnects;
  }
  auto fail = [&](int kind) {
    close(kc->fd);
    kc->fd = -1;
    *closed = true;
    return kind;
  };
  if (send(kc->fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) return fail(E_SEND);
  const Clock::time_point t0 = Clock::now();
  char tmp[16384];
  size_t header_end = std::string::npos;
  long length = -1;
  for (int rounds = 0; rounds < 1000000; ++rounds) {
    if (header_end == std::string::npos) {
      header_end = kc->buf.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        if (kc->buf.compare(0, 5, "HTTP/") != 0) return fail(E_BAD);
        std::string head = kc->buf.substr(0, header_end);
        for (auto& ch : head) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        size_t p = head.find("\r\ncontent-length:");
        if (p != std::string::npos) length = std::atol(head.c_str() + p + 17);
        if (head.find("\r\nconnection: close") != std::string::npos) *closed = true;
        if (http10 && head.find("\r\nconnection: keep-alive") == std::string::npos) *closed = true;
      }
    }
    if (header_end != std::string::npos && length >= 0 &&
        kc->buf.size() >= header_end + 4 + size_t(length)) {
      *bytes += long(header_end + 4 + size_t(length));
      kc->buf.erase(0, header_end + 4 + size_t(length));
      if (*closed) { close(kc->fd); kc->fd = -1; }
      return -1;
    }
    if (quickack) quickack_now(kc->fd);
    ssize_t n = recv(kc->fd, tmp, sizeof tmp, 0);
    if (n == 0) {
      // Closed by the server: a complete answer of open length still counts.
      if (header_end != std::string::npos && length < 0) {
        *bytes += long(kc->buf.size());
        fail(0);
        return -1;
      }
      if (kc->buf.empty() && reused) {
        // The server ended a kept connection before this request: one retry on a new one.
        fail(0);
        return keep_request(kc, sa, req, timeout_ms, bytes, reconnects, closed, http10, quickack);
      }
      return fail(kc->buf.empty() ? E_EMPTY : E_BAD);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ECONNRESET && kc->buf.empty() && reused) {
        fail(0);  // as above: the kept connection was ended; retry once on a new one
        return keep_request(kc, sa, req, timeout_ms, bytes, reconnects, closed, http10, quickack);
      }
      return fail((errno == EAGAIN || errno == EWOULDBLOCK) ? E_READ_TIMEOUT : E_RESET);
    }
    kc->buf.append(tmp, size_t(n));
    if (ms_since(t0) > timeout_ms) return fail(E_READ_TIMEOUT);
  }
  return fail(E_READ_TIMEOUT);
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t i = size_t(p * double(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

int run_conn(const Options& o) {
  const bool http = o.mode == "conn";
  const bool keep10 = o.mode == "keep10";
  const bool keep = o.mode == "keep" || keep10;
  const std::string req =
      keep10 ? "GET " + o.path + " HTTP/1.0\r\nConnection: keep-alive\r\n" + o.header + "\r\n"
      : keep ? "GET " + o.path + " HTTP/1.1\r\nHost: " + o.host + "\r\nUser-Agent: loadgen\r\n" + o.header + "\r\n"
      : http ? "GET " + o.path + " HTTP/1.0\r\nUser-Agent: loadgen\r\n" + o.header + "\r\n"
             : std::string("x\r\n");
  std::atomic<long> reconnects{0};
  const sockaddr_in sa = target(o);
  std::atomic<long> issued{0};
  std::vector<ThreadResult> results(size_t(o.clients));
  std::vector<std::thread> threads;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end =
      start + std::chrono::microseconds(long(o.duration_s * 1e6));
  for (int t = 0; t < o.clients; ++t) {
    threads.emplace_back([&, t] {
      ThreadResult& r = results[size_t(t)];
      r.latencies_ms.reserve(4096);
      KeepConn kc;
      long my_reconnects = 0;
      while (Clock::now() < end) {
        if (o.requests > 0 && issued.fetch_add(1) >= o.requests) break;
        const Clock::time_point t0 = Clock::now();
        bool closed = false;
        int e = keep ? keep_request(&kc, sa, req, o.timeout_ms, &r.bytes, &my_reconnects, &closed, keep10,
                                     o.quickack)
                     : one_request(sa, req, http, o.timeout_ms, &r.bytes, o.quickack);
        if (e < 0) {
          r.latencies_ms.push_back(ms_since(t0));
          if (Clock::now() <= end) ++r.in_window;
        } else {
          r.errors[e]++;
        }
      }
      if (kc.fd >= 0) close(kc.fd);
      reconnects += my_reconnects;
    });
  }
  for (auto& th : threads) th.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> all;
  long errors[E_COUNT] = {};
  long bytes = 0, in_window = 0;
  for (auto& r : results) {
    in_window += r.in_window;
    all.insert(all.end(), r.latencies_ms.begin(), r.latencies_ms.end());
    for (int k = 0; k < E_COUNT; ++k) errors[k] += r.errors[k];
    bytes += r.bytes;
  }
  std::sort(all.begin(), all.end());
  long err_total = 0;
  std::string err_detail;
  for (int k = 0; k < E_COUNT; ++k) {
    err_total += errors[k];
    if (errors[k]) err_detail += std::string(err_detail.empty() ? "" : ",") + kErrNames[k] + ":" +
                                 std::to_string(errors[k]);
  }
  if (err_detail.empty()) err_detail = "-";
  // With a request count the whole run counts; with a duration only the answers that
  // completed inside it, so the tail of slow stragglers does not dilute the rate.
  const double window = o.requests > 0 ? elapsed : std::min(elapsed, o.duration_s);
  const double rps = window > 0 ? double(o.requests > 0 ? long(all.size()) : in_window) / window : 0;
  const double p50 = percentile(all, 0.50), p99 = percentile(all, 0.99);
  // Connections used: one per request, except in keep mode.
  const long connections = keep ? reconnects.load() : long(all.size()) + err_total;
  std::printf("%s clients=%d: %ld ok in %.2fs = %.1f req/s, p50 %.3f ms, p99 %.3f ms, errors %ld (%s),"
              " connections %ld\n",
              o.mode.c_str(), o.clients, long(all.size()), elapsed, rps, p50, p99, err_total,
              err_detail.c_str(), connections);
  std::printf("RESULT mode=%s clients=%d ok=%ld seconds=%.3f rps=%.1f p50_ms=%.3f p99_ms=%.3f "
              "errors=%ld error_kinds=%s bytes=%ld connections=%ld\n",
              o.mode.c_str(), o.clients, long(all.size()), elapsed, rps, p50, p99, err_total,
              err_detail.c_str(), bytes, connections);
  return 0;
}

// idle: many connections held at once. Non-blocking and driven by poll() so that ten
// thousand sockets need one thread. With o.kept each connection first sends an HTTP/1.1
// request and reads its answer (of known length), so that it is held as a kept
// connection waiting for its next request; the last request says "Connection: close".
int run_idle(const Options& o) {
  const sockaddr_in sa = target(o);
  enum State { CONNECTING, FIRST, IDLE, SENT, DONE_OK, DONE_FAIL };
  struct Conn {
    int fd = -1;
    State st = CONNECTING;
    long got = 0;
    char head[6] = {};
    std::string first;  // kept: the first answer so far
  };
  std::vector<Conn> conns(size_t(o.clients));
  long socket_failures = 0;
  // Connects are opened at connect_rate per second (0: all at once). A burst larger
  // than the server's listen backlog overflows it; the kernel then answers with SYN
  // cookies and the client believes in connections the server never accepted.
  size_t opened = 0;
  const std::string first_req = "GET " + o.path + " HTTP/1.1\r\nHost: " + o.host + "\r\n\r\n";
  auto connected = [&](Conn& c) {
    if (!o.kept) { c.st = IDLE; return; }
    ssize_t n = send(c.fd, first_req.data(), first_req.size(), MSG_NOSIGNAL);
    c.st = n == ssize_t(first_req.size()) ? FIRST : DONE_FAIL;
  };
  auto open_some = [&](size_t upto) {
    for (; opened < upto && opened < conns.size(); ++opened) {
      Conn& c = conns[opened];
      c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (c.fd < 0) { c.st = DONE_FAIL; ++socket_failures; continue; }
      if (connect(c.fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) connected(c);
      else if (errno != EINPROGRESS) { c.st = DONE_FAIL; ++socket_failures; }
    }
  };
  const std::string req = o.kept
      ? "GET " + o.path + " HTTP/1.1\r\nHost: " + o.host + "\r\nConnection: close\r\n\r\n"
      : "GET " + o.path + " HTTP/1.0\r\nUser-Agent: loadgen\r\n\r\n";
  auto count = [&](State s) {
    return long(std::count_if(conns.begin(), conns.end(), [s](const Conn& c) { return c.st == s; }));
  };
  // The first answer is whole: its header and Content-Length bytes of body.
  auto first_done = [](const std::string& b) {
    size_t end = b.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string head = b.substr(0, end);
    for (auto& ch : head) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    size_t p = head.find("\r\ncontent-length:");
    return p != std::string::npos && b.size() >= end + 4 + size_t(std::atol(head.c_str() + p + 17));
  };
  // One poll round: finish connects; read first answers; when `sending`, send the
  // request on idle sockets; read answers of sent ones. An idle socket that becomes
  // readable was closed (or answered unasked) by the server: it failed.
  auto poll_round = [&](bool sending, int wait_ms) {
    std::vector<pollfd> pf;
    std::vector<size_t> idx;
    for (size_t i = 0; i < conns.size(); ++i) {
      Conn& c = conns[i];
      if (c.fd < 0) continue;
      if (c.st == CONNECTING) pf.push_back({c.fd, POLLOUT, 0});
      else if (c.st == SENT || c.st == FIRST) pf.push_back({c.fd, POLLIN, 0});
      else if (c.st == IDLE) pf.push_back({c.fd, short(sending ? POLLOUT : POLLIN), 0});
      else continue;
      idx.push_back(i);
    }
    if (pf.empty()) return;
    if (poll(pf.data(), pf.size(), wait_ms) <= 0) return;
    for (size_t k = 0; k < pf.size(); ++k) {
      Conn& c = conns[idx[k]];
      if (!pf[k].revents) continue;
      if (c.st == CONNECTING) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err) c.st = DONE_FAIL;
        else connected(c);
      } else if (c.st == FIRST) {
        char buf[4096];
        ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) {
          c.first.append(buf, size_t(n));
          if (first_done(c.first)) {
            c.st = IDLE;
            std::string().swap(c.first);
          }
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          c.st = DONE_FAIL;
        }
      } else if (c.st == IDLE && sending) {
        ssize_t n = send(c.fd, req.data(), req.size(), MSG_NOSIGNAL);
        c.st = n == ssize_t(req.size()) ? SENT : DONE_FAIL;
      } else if (c.st == IDLE) {
        c.st = DONE_FAIL;  // the server dropped an idle connection
      } else if (c.st == SENT) {
        char buf[4096];
        ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) {
          if (c.got < 5) std::memcpy(c.head + c.got, buf, size_t(std::min<long>(5 - c.got, n)));
          c.got += n;
        } else if (n == 0) {
          c.st = (c.got > 0 && std::strncmp(c.head, "HTTP/", 5) == 0) ? DONE_OK : DONE_FAIL;
        } else if (errno != EAGAIN && errno != EINTR) {
          c.st = DONE_FAIL;
        }
      }
    }
  };

  const Clock::time_point t0 = Clock::now();
  // Phase 1: connects (bounded by connect_wait_s). Sockets not yet opened stay CONNECTING.
  for (int i = 0; i < 1000000 && count(CONNECTING) + count(FIRST) > 0 &&
                  ms_since(t0) < o.connect_wait_s * 1000; ++i) {
    open_some(o.connect_rate > 0 ? size_t(ms_since(t0) * o.connect_rate / 1000) + 1 : conns.size());
    poll_round(false, o.connect_rate > 0 ? 1 : 100);
  }
  open_some(conns.size());
  const long established = count(IDLE);
  const long pending = count(CONNECTING) + count(FIRST);
  std::printf("IDLE-CONNECTED established=%ld still_connecting=%ld failed=%ld after %.1fs\n",
              established, pending, count(DONE_FAIL), ms_since(t0) / 1000);
  std::fflush(stdout);
  // Phase 2: hold them idle (the caller samples the server meanwhile).
  const Clock::time_point th = Clock::now();
  for (int i = 0; i < 100000 && ms_since(th) < o.hold_s * 1000; ++i) poll_round(false, 100);
  const long dropped_while_idle = count(DONE_FAIL);
  std::printf("IDLE-HELD %.1fs established=%ld still_connecting=%ld failed=%ld\n",
              o.hold_s, count(IDLE), count(CONNECTING) + count(FIRST), dropped_while_idle);
  std::fflush(stdout);
  // Phase 3: one request on each; wait for all answers (bounded by drain_s).
  const Clock::time_point td = Clock::now();
  for (int i = 0; i < 1000000 && ms_since(td) < o.drain_s * 1000; ++i) {
    if (count(CONNECTING) + count(FIRST) + count(IDLE) + count(SENT) == 0) break;
    poll_round(true, 50);
  }
  const long answered = count(DONE_OK), failed = count(DONE_FAIL);
  const long unanswered = long(conns.size()) - answered - failed;
  std::printf("IDLE-DRAIN answered=%ld failed=%ld unanswered=%ld in %.1fs\n", answered, failed,
              unanswered, ms_since(td) / 1000);
  std::printf("RESULT mode=idle clients=%d established=%ld still_connecting=%ld answered=%ld "
              "failed=%ld unanswered=%ld socket_failures=%ld\n",
              o.clients, established, pending, answered, failed, unanswered, socket_failures);
  for (auto& c : conns)
    if (c.fd >= 0) close(c.fd);
  return 0;
}

// ---------------------------------------------------------------- soak
// Mixed clients against the example site for a duration. Each client repeats one of:
// an HTTP/1.0 GET (connection per request), a kept HTTP/1.1 connection with a few
// GETs, 404s and POSTs, an HTTP/1.0 keep-alive connection, an HTTP/1.0 POST, an
// HTTP/1.0 404, or a reset (RST) at some point of a request. Every answer is compared
// with the reference answer to the same request, taken one at a time at the start
// and checked against the site's files.
//
// An answer is bad when its status code, its Content-Length (missing, or not the
// number of body bytes) or its body differs from the reference. A request failed when
// it got no whole answer (connect error, time-out, reset, or the connection ended
// inside the answer). A kept connection that the server ends before the first byte of
// the next answer is counted apart ("kept_ended") and the request is sent again once
// on a new connection.

struct SoakRequest {
  const char* method;
  const char* path;
  const char* body;  // POST only
  const char* file;  // the site file the answer must carry ("" for a POST)
  int status;        // the status the answer must have
};

const SoakRequest kSoakRequests[] = {
    {"GET", "/", "", "index.html", 200},
    {"GET", "/index.html", "", "index.html", 200},
    {"GET", "/hello.txt", "", "hello.txt", 200},
    {"GET", "/style.css", "", "style.css", 200},
    {"GET", "/logo.png", "", "logo.png", 200},
    {"GET", "/form", "", "form.html", 200},
    {"GET", "/missing.html", "", "404.html", 404},
    {"GET", "/no/such/page.txt", "", "404.html", 404},
    {"POST", "/form", "name=Ann&text=hi+there", "", 200},
    {"POST", "/form", "a=1&b=%3Cb%3E&c=x+y+z", "", 200},
};
constexpr int kSoakGets = 6, kSoak404First = 6, kSoakPostFirst = 8;
constexpr int kSoakCount = int(sizeof kSoakRequests / sizeof kSoakRequests[0]);

struct Reference {
  int status = 0;
  std::string body;
};

std::string soak_request_text(const SoakRequest& r, const char* version, const char* extra) {
  std::string t = std::string(r.method) + " " + r.path + " " + version + "\r\nHost: 127.0.0.1\r\n" +
                   "User-Agent: loadgen-soak\r\n" + extra;
  if (r.method[0] == 'P')
    t += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(std::strlen(r.body)) + "\r\n";
  return t + "\r\n" + r.body;
}

struct Answer {
  int status = 0;
  long length = -1;  // Content-Length, -1 when missing
  bool close = false, keep_alive = false;
  std::string body;
};

// The header block without its blank line.
void parse_answer_head(const std::string& head, Answer* a) {
  size_t sp = head.find(' ');
  a->status = sp == std::string::npos ? 0 : std::atoi(head.c_str() + sp + 1);
  std::string low = head;
  for (auto& ch : low) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  size_t p = low.find("\r\ncontent-length:");
  if (p != std::string::npos) a->length = std::atol(low.c_str() + p + 17);
  a->close = low.find("\r\nconnection: close") != std::string::npos;
  a->keep_alive = low.find("\r\nconnection: keep-alive") != std::string::npos;
}

enum SoakRead { RD_OK, RD_NOTHING, RD_TIMEOUT, RD_RESET, RD_CUT };

// Reads one answer. until_close: the body is all that follows the header up to the
// end of the connection; otherwise it is Content-Length bytes and what follows stays in
// *pending. RD_NOTHING: the connection ended before any byte of the answer.
SoakRead soak_read(int fd, std::string* pending, bool until_close, int timeout_ms, Answer* a) {
  const Clock::time_point t0 = Clock::now();
  std::string& b = *pending;
  size_t end = std::string::npos;
  char tmp[16384];
  for (int rounds = 0; rounds < 100000; ++rounds) {
    if (end == std::string::npos && (end = b.find("\r\n\r\n")) != std::string::npos)
      parse_answer_head(b.substr(0, end), a);
    if (end != std::string::npos && !until_close && a->length >= 0 &&
        b.size() >= end + 4 + size_t(a->length)) {
      a->body = b.substr(end + 4, size_t(a->length));
      b.erase(0, end + 4 + size_t(a->length));
      return RD_OK;
    }
    if (ms_since(t0) > timeout_ms) return RD_TIMEOUT;
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n > 0) { b.append(tmp, size_t(n)); continue; }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return RD_TIMEOUT;
    if (b.empty()) return n == 0 || errno == ECONNRESET ? RD_NOTHING : RD_RESET;
    if (n < 0) return RD_RESET;
    if (end == std::string::npos) return RD_CUT;
    // Closed after the header: the whole rest is the body (an answer without a length
    // is bad later, by its missing Content-Length).
    a->body = b.substr(end + 4);
    b.clear();
    return (until_close || a->length < 0) ? RD_OK : RD_CUT;
  }
  return RD_TIMEOUT;
}

int soak_connect(const sockaddr_in& sa, int timeout_ms) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  set_timeouts(fd, timeout_ms);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

void reset_close(int fd) {  // close with an RST instead of a FIN
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

enum SoakFail { F_CONNECT, F_SEND, F_TIMEOUT, F_RESET, F_CUT, F_EMPTY, F_COUNT };
const char* const kSoakFailNames[F_COUNT] = {"connect", "send", "timeout", "reset", "cut", "empty"};
enum SoakKind { K_HTTP10, K_HTTP11, K_KEEP10, K_POST, K_404, K_RESET, K_COUNT };
const char* const kSoakKindNames[K_COUNT] = {"http10", "http11_kept", "http10_keepalive", "post",
                                             "notfound", "reset"};

struct SoakCounts {
  long answered = 0, bad = 0, kept_ended = 0, connections = 0;
  long failed[F_COUNT] = {};
  long kind[K_COUNT] = {};  // requests (resets: resets sent) by scenario
  std::vector<std::string> bad_notes;
};

struct SoakClient {
  const sockaddr_in& sa;
  const std::vector<Reference>& refs;
  int timeout_ms;
  SoakCounts* c;
  unsigned rng;

  unsigned next(unsigned n) {  // a small LCG: the choices only need to vary
    rng = rng * 1103515245u + 12345u;
    return (rng >> 16) % n;
  }

  void fail(SoakRead r) {
    c->failed[r == RD_TIMEOUT ? F_TIMEOUT : r == RD_RESET ? F_RESET : r == RD_CUT ? F_CUT : F_EMPTY]++;
  }

  void check(int which, const Answer& a, const char* how) {
    const Reference& ref = refs[size_t(which)];
    c->answered++;
    if (a.status == ref.status && a.length == long(a.body.size()) && a.body == ref.body) return;
    c->bad++;
    if (c->bad_notes.size() < 5) {
      char note[300];
      std::snprintf(note, sizeof note, "%s %s %s: status %d (want %d), Content-Length %ld, body %zu bytes (want %zu)%s",
                    how, kSoakRequests[which].method, kSoakRequests[which].path, a.status, ref.status, a.length,
                    a.body.size(), ref.body.size(), a.body.size() == ref.body.size() ? ", other bytes" : "");
      c->bad_notes.push_back(note);
    }
  }

  // A connection per request, HTTP/1.0.
  void once(int which, SoakKind kind) {
    c->kind[kind]++;
    c->connections++;
    int fd = soak_connect(sa, timeout_ms);
    if (fd < 0) { c->failed[F_CONNECT]++; return; }
    if (!send_all(fd, soak_request_text(kSoakRequests[which], "HTTP/1.0", ""))) {
      close(fd);
      c->failed[F_SEND]++;
      return;
    }
    std::string pending;
    Answer a;
    SoakRead r = soak_read(fd, &pending, true, timeout_ms, &a);
    close(fd);
    if (r == RD_OK) check(which, a, "HTTP/1.0");
    else fail(r);
  }

  // A kept connection: HTTP/1.1, or HTTP/1.0 with "Connection: keep-alive".
  void kept(bool http11, int requests) {
    const SoakKind kind = http11 ? K_HTTP11 : K_KEEP10;
    int fd = -1;
    bool reused = false;
    std::string pending;
    for (int i = 0; i < requests; ++i) {
      const int roll = int(next(10));
      const int which = roll < 7 ? int(next(kSoakGets)) : roll < 8 ? kSoak404First + int(next(2))
                                                         : kSoakPostFirst + int(next(2));
      const std::string text = soak_request_text(kSoakRequests[which], http11 ? "HTTP/1.1" : "HTTP/1.0",
                                                 http11 ? "" : "Connection: keep-alive\r\n");
      c->kind[kind]++;
      for (int attempt = 0; attempt < 2; ++attempt) {
        if (fd < 0) {
          c->connections++;
          fd = soak_connect(sa, timeout_ms);
          if (fd < 0) { c->failed[F_CONNECT]++; return; }
          reused = false;
          pending.clear();
        }
        if (!send_all(fd, text)) {
          close(fd);
          fd = -1;
          if (reused && attempt == 0) { c->kept_ended++; continue; }
          c->failed[F_SEND]++;
          return;
        }
        Answer a;
        SoakRead r = soak_read(fd, &pending, false, timeout_ms, &a);
        if (r == RD_NOTHING && reused && attempt == 0) {
          close(fd);
          fd = -1;
          c->kept_ended++;
          continue;
        }
        if (r != RD_OK) {
          close(fd);
          fail(r);
          return;
        }
        check(which, a, http11 ? "HTTP/1.1 kept" : "HTTP/1.0 keep-alive");
        reused = true;
        if (a.close || (!http11 && !a.keep_alive)) {
          close(fd);
          fd = -1;
        }
        break;
      }
    }
    if (fd >= 0) close(fd);
  }

  // A reset at one of five points: right after the connect, inside the request line,
  // after the request, after the first bytes of the answer, inside a POST body.
  void reset() {
    c->kind[K_RESET]++;
    c->connections++;
    int fd = soak_connect(sa, timeout_ms);
    if (fd < 0) { c->failed[F_CONNECT]++; return; }
    const std::string whole = soak_request_text(kSoakRequests[1], "HTTP/1.0", "");
    char tmp[16];
    switch (next(5)) {
      case 0: break;
      case 1: send_all(fd, whole.substr(0, 12)); break;
      case 2: send_all(fd, whole); break;
      case 3:
        if (send_all(fd, whole)) (void)recv(fd, tmp, sizeof tmp, 0);
        break;
      default: {
        std::string post = soak_request_text(kSoakRequests[kSoakPostFirst], "HTTP/1.0", "");
        send_all(fd, post.substr(0, post.size() - 8));
        std::this_thread::sleep_for(std::chrono::milliseconds(next(20)));
        break;
      }
    }
    reset_close(fd);
  }

  void one_round() {
    const unsigned roll = next(100);
    if (roll < 30) once(int(next(kSoakGets)), K_HTTP10);
    else if (roll < 60) kept(true, 2 + int(next(6)));
    else if (roll < 67) kept(false, 2 + int(next(3)));
    else if (roll < 77) once(kSoakPostFirst + int(next(2)), K_POST);
    else if (roll < 87) once(kSoak404First + int(next(2)), K_404);
    else reset();
  }
};

bool read_file(const std::string& path, std::string* out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char buf[16384];
  size_t n;
  out->clear();
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  std::fclose(f);
  return true;
}

int run_soak(const Options& o) {
  const sockaddr_in sa = target(o);
  // The reference answers, one request at a time; a GET's and a 404's must carry the
  // site's file, a POST's must be a page of known length.
  std::vector<Reference> refs(static_cast<size_t>(kSoakCount));
  for (int i = 0; i < kSoakCount; ++i) {
    const SoakRequest& r = kSoakRequests[i];
    int fd = soak_connect(sa, o.timeout_ms);
    Answer a;
    std::string pending;
    if (fd < 0 || !send_all(fd, soak_request_text(r, "HTTP/1.0", "")) ||
        soak_read(fd, &pending, true, o.timeout_ms, &a) != RD_OK) {
      std::printf("SOAK no reference answer to %s %s\n", r.method, r.path);
      if (fd >= 0) close(fd);
      return 1;
    }
    close(fd);
    std::string file;
    bool ok = a.status == r.status && a.length == long(a.body.size()) && !a.body.empty();
    if (ok && r.file[0] != '\0') ok = read_file(o.site + "/" + r.file, &file) && file == a.body;
    if (!ok) {
      std::printf("SOAK reference answer to %s %s is wrong: status %d (want %d), Content-Length %ld, "
                  "body %zu bytes (site file %s, %zu bytes)\n",
                  r.method, r.path, a.status, r.status, a.length, a.body.size(), r.file, file.size());
      return 1;
    }
    refs[size_t(i)] = {a.status, a.body};
  }

  std::vector<SoakCounts> counts(size_t(o.clients));
  std::vector<std::thread> threads;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::microseconds(long(o.duration_s * 1e6));
  for (int t = 0; t < o.clients; ++t) {
    threads.emplace_back([&, t] {
      SoakClient cl{sa, refs, o.timeout_ms, &counts[size_t(t)], o.seed * 7919u + unsigned(t) * 104729u};
      for (long i = 0; i < 100000000L && Clock::now() < end; ++i) cl.one_round();
    });
  }
  for (auto& th : threads) th.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  SoakCounts all;
  for (auto& c : counts) {
    all.answered += c.answered;
    all.bad += c.bad;
    all.kept_ended += c.kept_ended;
    all.connections += c.connections;
    for (int k = 0; k < F_COUNT; ++k) all.failed[k] += c.failed[k];
    for (int k = 0; k < K_COUNT; ++k) all.kind[k] += c.kind[k];
    for (auto& n : c.bad_notes)
      if (all.bad_notes.size() < 10) all.bad_notes.push_back(n);
  }
  long failed = 0;
  std::string fail_detail, kinds;
  for (int k = 0; k < F_COUNT; ++k) {
    failed += all.failed[k];
    if (all.failed[k])
      fail_detail += std::string(fail_detail.empty() ? "" : ",") + kSoakFailNames[k] + ":" +
                     std::to_string(all.failed[k]);
  }
  if (fail_detail.empty()) fail_detail = "-";
  for (int k = 0; k < K_COUNT; ++k)
    kinds += std::string(k ? "," : "") + kSoakKindNames[k] + ":" + std::to_string(all.kind[k]);
  for (auto& n : all.bad_notes) std::printf("SOAK bad answer: %s\n", n.c_str());
  std::printf("RESULT mode=soak clients=%d seconds=%.3f answered=%ld bad=%ld failed=%ld failed_kinds=%s "
              "kept_ended=%ld resets=%ld connections=%ld requests=%s\n",
              o.clients, elapsed, all.answered, all.bad, failed, fail_detail.c_str(), all.kept_ended,
              all.kind[K_RESET], all.connections, kinds.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse_args(argc, argv, &o)) return 2;
  if (o.mode == "idle") return run_idle(o);
  if (o.mode == "soak") return run_soak(o);
  return run_conn(o);
}
