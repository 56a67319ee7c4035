// The example site in a real browser: headless Chromium loads the start page
// with its style sheet and image, and submits the example's form from a
// copy of the form page that fills it in and sends it by script; the DOM it
// ends with is the filter's answer, with the fields decoded and "ümlaut"
// intact. The audit file shows every request, no refusal but the favicon's,
// and the browser's connections reused; a page of ten resources travels on
// far fewer connections than requests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {

std::string chromium_binary() {
  for (const char* name : {"chromium", "chromium-browser"})
    if (have_program(name)) return name;
  return "";
}

// Loads url in a fresh headless browser and returns the DOM it ends with;
// budget_ms of virtual time lets a page's script navigate first.
std::string dump_dom(const std::string& browser, const TempDir& home, const std::string& url,
                     int budget_ms) {
  static int runs = 0;
  const std::string profile = home.path() + "/profile" + std::to_string(++runs);
  std::string command = "HOME='" + home.path() + "' XDG_CONFIG_HOME='" + home.path() +
                        "/config' XDG_CACHE_HOME='" + home.path() + "/cache' timeout 60 " +
                        browser +
                        " --headless --disable-gpu --disable-quic --no-first-run"
                        " --disable-background-networking --disable-component-update"
                        " --disable-sync --user-data-dir='" + profile + "'";
  // The browser's own sandbox cannot run as root.
  if (::geteuid() == 0) command += " --no-sandbox";
  if (budget_ms > 0) command += " --virtual-time-budget=" + std::to_string(budget_ms);
  command += " --dump-dom '" + url + "' 2>>'" + home.path() + "/browser.log'";
  return run_command(command);
}

// The form page with a script that fills in the fields and sends the form.
std::string self_sending_form() {
  std::string page = read_source("examples/http/site/form.html");
  const std::string script =
      "<script>\n"
      "window.addEventListener('load', function () {\n"
      "  document.querySelector('[name=name]').value = '\\u00fcmlaut & <Ann>';\n"
      "  document.querySelector('[name=message]').value = '1+1=2\\nzwei Zeilen';\n"
      "  document.querySelector('form').submit();\n"
      "});\n"
      "</script>\n";
  size_t at = page.find("</body>");
  if (at != std::string::npos) page.insert(at, script);
  return page;
}

TEST(Browser, ChromiumLoadsTheSiteAndSubmitsTheForm) {
  const std::string browser = chromium_binary();
  if (browser.empty())
    GTEST_SKIP() << "chromium is missing (Debian package chromium): no browser test";

  ServerSetup setup = example_server("http", "KvFilter.8080", true);
  setup.files["site/form-sent.html"] = self_sending_form();
  // AUDITSELECT on, for the S record of every request.
  setup.port = free_port();
  setup.store["Settings"] =
      "KelvaneW 3.00 1 20 75 0 1111111110 1200 60 600 1110100 5 10 50 5 100 333 0";
  setup.env["TZ"] = ":/etc/localtime";
  Server s(setup);
  ASSERT_TRUE(s.start()) << s.errors();
  const std::string site = "http://127.0.0.1:" + std::to_string(s.port());
  TempDir home;

  const std::string start = dump_dom(browser, home, site + "/", 0);
  EXPECT_NE(start.find("<title>Kelvane example site</title>"), std::string::npos)
      << start << run_command("tail -20 '" + home.path() + "/browser.log'");
  const std::string answer = dump_dom(browser, home, site + "/form-sent.html", 5000);
  EXPECT_NE(answer.find("<title>Form received</title>"), std::string::npos) << answer;
  EXPECT_NE(answer.find("<dt>name</dt><dd>\xC3\xBCmlaut &amp; &lt;Ann&gt;</dd>"),
            std::string::npos)
      << answer;
  // (The browser sends the textarea's line end as CR LF, and its HTML
  // parser reads it back as LF.)
  EXPECT_NE(answer.find("<dt>message</dt><dd>1+1=2\nzwei Zeilen</dd>"), std::string::npos)
      << answer;
  EXPECT_EQ(answer.find("\xC3\x83\xC2\xBC"), std::string::npos) << "UTF-8 read as Latin-1";
  EXPECT_NE(answer.find("<p>Sent from 127.0.0.1.</p>"), std::string::npos) << answer;

  // Whether the server says it keeps a browser's HTTP/1.1 connection.
  const std::string probe =
      exchange(s.port(), "GET /hello.txt HTTP/1.1\r\nHost: x\r\n\r\n", 1000);
  const bool announced = probe.rfind("HTTP/1.1 ", 0) == 0 ||
                         probe.find("\r\nConnection: keep-alive\r\n") != std::string::npos;
  EXPECT_EQ(s.stop(), 1);

  const std::string audit = s.audit();
  for (const char* request :
       {"GET / HTTP/1.1", "GET /style.css HTTP/1.1", "GET /logo.png HTTP/1.1",
        "GET /form-sent.html HTTP/1.1", "POST /form HTTP/1.1"}) {
    bool seen = false;
    for (auto& r : records_starting(audit, "S "))
      seen = seen || r.substr(r.find(' ', 2) + 1) == request;
    EXPECT_TRUE(seen) << request << "\n" << audit;
  }
  for (const char* sent : {"Sent file \"site/index.html\" [", "Sent file \"site/style.css\" [",
                           "Sent file \"site/logo.png\" [", "Sent variable \"page\" ["})
    EXPECT_NE(audit.find(sent), std::string::npos) << sent << "\n" << audit;
  for (auto& e : records_starting(audit, "E "))
    EXPECT_NE(e.find(" Open file \"site/favicon.ico\" failed"), std::string::npos) << e;
  EXPECT_TRUE(records_starting(audit, "F ").empty()) << audit;
  EXPECT_TRUE(records_starting(audit, "U ").empty()) << audit;

  // The browser also opens connections it never uses; a reused one is a
  // transaction with more than one request.
  const size_t requests = records_starting(audit, "S ").size() - 1;  // the probe's aside
  const size_t reused = reused_connections(audit);
  std::cout << "[   NOTE   ] the browser sent " << requests << " requests, " << reused
            << " connections carried more than one\n";
  if (announced)
    EXPECT_GT(reused, 0u) << "the browser reused no connection\n" << audit;
  else
    std::cout << "[   NOTE   ] connection reuse NOT CHECKED: the server does not announce the "
                 "HTTP/1.1 connections it keeps (no \"Connection: keep-alive\", status line "
                 "HTTP/1.0), so the browser closes each one after its answer\n";
}

// A page of ten resources, half of them of open length (chunked), half
// files of known length: the browser fetches all of them over connections it
// keeps, so far fewer connections than requests reach the server.
TEST(Browser, ChromiumLoadsTenResourcesOverKeptConnections) {
  const std::string browser = chromium_binary();
  if (browser.empty())
    GTEST_SKIP() << "chromium is missing (Debian package chromium): no browser test";
  std::string page = "<!doctype html><html><head><title>Ten</title>";
  for (int i = 1; i <= 5; i++) page += "<link rel=\"stylesheet\" href=\"/s" + std::to_string(i) + ".css\">";
  page += "</head><body>";
  for (int i = 1; i <= 5; i++) page += "<img src=\"/i" + std::to_string(i) + ".png\">";
  page += "<p id=\"done\">page</p></body></html>";
  ServerSetup setup;
  setup.filter_source =
      "parse arg , , sel\n"
      "if sel = 'favicon.ico' then return 'NODATA'\n"
      "if right(sel, 4) = '.png' then return 'FILE TYPE image/png NAME logo.png'\n"
      "if right(sel, 4) = '.css' then do\n"
      "  'SEND TYPE text/css'; 'STRING p { margin: 1px }'; return 'SEND COMPLETE'\n"
      "end\n"
      "page = charin('page.html', 1, chars('page.html')); call stream 'page.html', 'c', 'close'\n"
      "'SEND TYPE text/html'; 'VAR NAME page'; return 'SEND COMPLETE'\n";
  setup.files["page.html"] = page;
  setup.files["logo.png"] = read_source("examples/http/site/logo.png");
  // AUDITSELECT on, for the S record of every request; LIMITCLIENTS 20.
  setup.port = free_port();
  setup.store["Settings"] =
      "KelvaneW 3.00 1 20 75 0 1111111110 1200 60 600 1110100 5 10 50 5 100 333 0";
  Server s(setup);
  ASSERT_TRUE(s.start()) << s.errors();
  TempDir home;
  const std::string dom =
      dump_dom(browser, home, "http://127.0.0.1:" + std::to_string(s.port()) + "/page.html", 3000);
  EXPECT_NE(dom.find("<p id=\"done\">page</p>"), std::string::npos)
      << dom << run_command("tail -20 '" + home.path() + "/browser.log'");
  EXPECT_EQ(s.stop(), 1);
  const std::string audit = s.audit();
  size_t resources = 0;
  for (auto& r : records_starting(audit, "S ")) {
    const std::string line = r.substr(r.find(' ', 2) + 1);
    if (line.find(".css HTTP/1.1") != std::string::npos || line.find(".png HTTP/1.1") != std::string::npos)
      resources++;
  }
  EXPECT_EQ(resources, 10u) << audit;
  EXPECT_EQ(count_of(audit, " Sent data ["), 6u) << audit;  // the page and five style sheets
  EXPECT_EQ(count_of(audit, " Sent file \"logo.png\" ["), 5u) << audit;
  const size_t requests = records_starting(audit, "S ").size();
  const size_t connections = records_starting(audit, "A ").size();
  std::cout << "[   NOTE   ] the browser sent " << requests << " requests on " << connections
            << " connections (" << reused_connections(audit) << " carried more than one)\n";
  EXPECT_LT(connections, requests) << audit;
  EXPECT_GT(reused_connections(audit), 0u) << audit;
  EXPECT_TRUE(records_starting(audit, "E ").empty()) << audit;
}

}  // namespace
}  // namespace kvtest
