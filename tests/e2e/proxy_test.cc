// The recipe of docs/proxy.md with the real nginx: three servers with the
// example site on 127.0.0.1 ports as one upstream, the recipe's upstream and
// location blocks word for word, and a few hundred requests through nginx
// from another loopback address. Every answer must be right, every server
// must have answered some, the example filter must name the client that
// nginx passed in X-Real-IP, and nginx must have kept its connections to the
// servers: far fewer of them than requests. With openssl and curl at hand,
// TLS at nginx is tried too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {

std::string nginx_binary() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/local/sbin/nginx"})
    if (::access(p, X_OK) == 0) return p;
  return have_program("nginx") ? "nginx" : "";
}

// The block of the recipe that begins with head ("upstream kelvane {"),
// up to its closing brace.
std::string recipe_block(const std::string& recipe, const std::string& head) {
  size_t at = recipe.find(head);
  if (at == std::string::npos) return "";
  int depth = 0;
  for (size_t i = at; i < recipe.size(); i++) {
    if (recipe[i] == '{') depth++;
    if (recipe[i] == '}' && --depth == 0) return recipe.substr(at, i + 1 - at);
  }
  return "";
}

// nginx in the foreground with a configuration in its own directory.
class Nginx {
 public:
  Nginx(const std::string& binary, const std::string& dir) : dir_(dir) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int out = ::open((dir + "/console.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
      std::string prefix = dir + "/", conf = dir + "/nginx.conf", log = dir + "/error.log";
      ::execlp(binary.c_str(), binary.c_str(), "-p", prefix.c_str(), "-e", log.c_str(), "-c",
               conf.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Nginx() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  std::string log() const {
    return run_command("cat '" + dir_ + "/console.txt' '" + dir_ + "/error.log' 2>/dev/null");
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

struct Answer {
  std::string status, head, body;
};

Answer split(const std::string& raw) {
  Answer a;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  a.head = raw.substr(0, end + 2);
  a.status = raw.substr(0, raw.find("\r\n"));
  a.body = raw.substr(end + 4);
  return a;
}

struct Case {
  std::string request;
  std::string status;
  std::string body;     // the whole body, or
  std::string part;     // a text the body must hold
};

TEST(Proxy, NginxSpreadsRequestsOverThreeServers) {
  const std::string nginx = nginx_binary();
  if (nginx.empty()) GTEST_SKIP() << "nginx is missing (Debian package nginx): no proxy test";

  std::vector<std::unique_ptr<Server>> servers;
  std::string upstreams;
  for (int i = 0; i < 3; i++) {
    ServerSetup setup = example_server("http", "KvFilter.8080", true);
    setup.args = {"ADDRESS", "127.0.0.1"};
    setup.env["TZ"] = ":/etc/localtime";  // as the recipe starts them, for 304s
    // AUDITSELECT on: the S records show which connection carried a request.
    setup.port = free_port();
    setup.store["Settings"] =
        "KelvaneW 3.00 1 20 75 0 1111111110 1200 60 600 1110100 5 10 50 5 100 333 0";
    servers.push_back(std::make_unique<Server>(setup));
    ASSERT_TRUE(servers.back()->start()) << servers.back()->errors();
  }

  // The recipe's blocks with the servers' ports.
  const std::string recipe = read_source("docs/proxy.md");
  std::string upstream = recipe_block(recipe, "upstream kelvane {");
  const std::string location = recipe_block(recipe, "location / {");
  ASSERT_FALSE(upstream.empty());
  ASSERT_FALSE(location.empty());
  for (int i = 0; i < 3; i++) {
    const std::string was = "127.0.0.1:808" + std::to_string(i + 1) + ";";
    ASSERT_NE(upstream.find(was), std::string::npos) << upstream;
    upstream.replace(upstream.find(was), was.size(),
                     "127.0.0.1:" + std::to_string(servers[size_t(i)]->port()) + ";");
  }
  for (const char* kept : {"keepalive 16;", "proxy_http_version 1.1;",
                           "proxy_set_header Connection \"\";",
                           "proxy_set_header X-Real-IP $remote_addr;"})
    EXPECT_NE((upstream + location).find(kept), std::string::npos) << kept;

  TempDir temp;
  const std::string& dir = temp.path();
  const int port = free_port();
  const bool tls = have_program("openssl") && have_program("curl");
  const int tls_port = tls ? free_port() : 0;
  if (tls) {
    int rc = -1;
    run_command("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout '" +
                    dir + "/key.pem' -out '" + dir + "/cert.pem' >/dev/null 2>&1",
                &rc);
    ASSERT_EQ(rc, 0) << "openssl could not make a certificate";
  }
  {
    std::ofstream conf(dir + "/nginx.conf");
    // As root, nginx's workers would become "nobody", who cannot enter the
    // private directory.
    if (::geteuid() == 0) conf << "user root;\n";
    conf << "daemon off;\nworker_processes 2;\npid " << dir << "/nginx.pid;\n"
         << "error_log " << dir << "/error.log warn;\n"
         << "events { worker_connections 256; }\n"
         << "http {\n"
         << "  log_format up '$request $status $upstream_addr';\n"
         << "  access_log " << dir << "/access.log up;\n";
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      conf << "  " << temp << "_temp_path " << dir << "/" << temp << ";\n";
    conf << upstream << "\n  server {\n    listen 127.0.0.1:" << port << ";\n";
    if (tls)
      conf << "    listen 127.0.0.1:" << tls_port << " ssl;\n    ssl_certificate " << dir
           << "/cert.pem;\n    ssl_certificate_key " << dir << "/key.pem;\n";
    conf << "    " << location << "\n  }\n}\n";
  }
  auto proxy = std::make_unique<Nginx>(nginx, dir);
  bool up = false;
  for (int i = 0; i < 250 && !up; i++) {
    up = Client(port).connected();
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(up) << proxy->log();

  const std::string index = read_source("examples/http/site/index.html");
  const std::string form = "name=%C3%BCmlaut&note=1%2B1+%3Ci%3E";
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1", "HTTP/1.1 200 OK", index, ""},
      {"GET /style.css HTTP/1.1", "HTTP/1.1 200 OK", read_source("examples/http/site/style.css"),
       ""},
      {"GET /logo.png HTTP/1.1", "HTTP/1.1 200 OK", read_source("examples/http/site/logo.png"),
       ""},
      {"GET /hello.txt HTTP/1.1", "HTTP/1.1 200 OK", read_source("examples/http/site/hello.txt"),
       ""},
      {"GET /no/such/page.html HTTP/1.1", "HTTP/1.1 404 Not Found",
       read_source("examples/http/site/404.html"), ""},
      // An answer of open length comes to nginx in chunks.
      {"GET /a..b HTTP/1.1", "HTTP/1.1 403 Forbidden", "", "Upward references"},
      {"POST /form HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: " + std::to_string(form.size()),
       "HTTP/1.1 200 OK", "",
       "<p>Sent from 127.0.0.5.</p>\r\n<dl>\r\n<dt>name</dt><dd>\xC3\xBCmlaut</dd>\r\n"
       "<dt>note</dt><dd>1+1 &lt;i&gt;</dd>"},
  };

  // Four clients from 127.0.0.5, one connection per request.
  const int kClients = 4, kEach = 75;
  std::atomic<int> wrong{0};
  std::vector<std::string> first_wrong(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; c++) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kEach; i++) {
        const Case& k = cases[size_t(c * kEach + i) % cases.size()];
        Client client(port, "127.0.0.5");
        std::string request = k.request + "\r\nHost: www.example.org\r\nConnection: close\r\n\r\n";
        if (k.request.rfind("POST", 0) == 0) request += form;
        Answer a = split(client.send(request) ? client.read_all(10000) : "");
        bool right = a.status == k.status &&
                     (k.part.empty() ? a.body == k.body : a.body.find(k.part) != std::string::npos);
        if (!right && wrong++ == 0) first_wrong[size_t(c)] = k.request + " -> " + a.head + a.body;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong.load(), 0) << first_wrong[0] << first_wrong[1] << first_wrong[2]
                             << first_wrong[3];

  // Conditional requests are answered by the server's FILE: a 304 for a
  // page the client has, the page for one that changed since.
  const std::string hello = read_source("examples/http/site/hello.txt");
  const struct {
    std::string since, status, body;
  } conditional[] = {
      {"Fri, 31 Dec 9999 23:59:59 GMT", "HTTP/1.1 304 Not Modified", ""},
      {"Sun, 06 Nov 1994 08:49:37 GMT", "HTTP/1.1 200 OK", hello},
  };
  for (auto& c : conditional) {
    Client client(port, "127.0.0.5");
    ASSERT_TRUE(client.send("GET /hello.txt HTTP/1.1\r\nHost: www.example.org\r\n"
                            "If-Modified-Since: " + c.since + "\r\nConnection: close\r\n\r\n"));
    Answer a = split(client.read_all(10000));
    EXPECT_EQ(a.status, c.status) << c.since << "\n" << a.head;
    EXPECT_EQ(a.body, c.body) << c.since;
  }

  if (tls) {
    int rc = -1;
    const std::string page = run_command("curl -sk --max-time 10 https://127.0.0.1:" +
                                             std::to_string(tls_port) + "/index.html",
                                         &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(page, index) << "over TLS";
  } else {
    std::cout << "[   NOTE   ] openssl or curl is missing: TLS at nginx was not tried\n";
  }

  const int requests = kClients * kEach + int(std::size(conditional)) + (tls ? 1 : 0);
  // nginx goes first: a server's close waits for the connections it keeps.
  proxy.reset();
  int answered = 0, connections = 0;
  size_t reused = 0;
  for (auto& s : servers) {
    EXPECT_EQ(s->stop(), 1);
    const std::string audit = s->audit();
    const size_t completed = records_starting(audit, "C ").size();
    EXPECT_GT(completed, 0u) << "a server answered nothing: " << audit;
    // The only refusal: the missing page's FILE, answered with the 404 page.
    for (auto& e : records_starting(audit, "E "))
      EXPECT_NE(e.find(" Open file \"site/no/such/page.html\" failed"), std::string::npos) << e;
    EXPECT_TRUE(records_starting(audit, "L ").empty()) << audit;
    answered += int(completed);
    connections += int(records_starting(audit, "A ").size());
    reused += reused_connections(audit);
  }
  EXPECT_EQ(answered, requests);
  std::cout << "[   NOTE   ] " << requests << " requests through nginx on " << connections
            << " connections to the servers, " << reused << " of them kept\n";
  // nginx ends a connection after an answer on an HTTP/1.0 status line;
  // the example filter names HTTP/1.1 for it, so the connections are kept.
  EXPECT_LE(connections * 4, requests) << "nginx did not keep its connections to the servers";
}

}  // namespace
}  // namespace kvtest
