// Installing: the Debian package built by cpack from the install rules holds
// the binary, the man page, the documents and examples and the systemd unit,
// and its binary serves; the man page renders without warnings; the
// logrotate example's copytruncate keeps the audit file of a running server
// going.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

#ifndef KELVANE_BUILD_DIR
#error "KELVANE_BUILD_DIR must name the build tree"
#endif

namespace kvtest {
namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

TEST(Package, DebianPackageInstallsAndItsBinaryServes) {
  if (!have_program("dpkg-deb")) GTEST_SKIP() << "dpkg-deb is missing: no Debian package test";
  TempDir tmp;
  int rc = -1;
  std::string log = run_command(std::string("'") + KELVANE_CPACK + "' -G DEB --config '" +
                                    KELVANE_BUILD_DIR + "/CPackConfig.cmake' -B '" + tmp.path() +
                                    "/pkg' 2>&1",
                                &rc);
  ASSERT_EQ(rc, 0) << log;
  const auto debs = lines_of(run_command("ls " + tmp.path() + "/pkg/kelvane_3.00-1_*.deb"));
  ASSERT_EQ(debs.size(), 1u) << log;
  const std::string& package = debs[0];
  EXPECT_EQ(run_command("dpkg-deb -f '" + package + "' Package Version"),
            "Package: kelvane\nVersion: 3.00-1\n");
  const std::string depends = run_command("dpkg-deb -f '" + package + "' Depends");
  for (const char* library : {"libregina3", "libsystemd0", "libc6"})
    EXPECT_NE(depends.find(library), std::string::npos) << depends;
  const std::string maintainer = run_command("dpkg-deb -f '" + package + "' Maintainer");
  EXPECT_TRUE(std::regex_search(maintainer, std::regex("^[^<]+ <[^@>]+@[^@>]+\\.[a-z]+>\n$")))
      << maintainer;
  EXPECT_EQ(maintainer.find("localhost"), std::string::npos) << maintainer;
  // The logrotate file is the package's one conffile.
  EXPECT_EQ(run_command("dpkg-deb --ctrl-tarfile '" + package + "' | tar -xOf - ./conffiles"),
            "/etc/logrotate.d/kelvane\n");
  if (have_program("lintian")) {
    const std::string report = run_command("lintian '" + package + "' 2>/dev/null");
    for (const auto& line : lines_of(report)) EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
  }

  const std::string root = tmp.path() + "/root";
  run_command("dpkg-deb -x '" + package + "' '" + root + "'", &rc);
  ASSERT_EQ(rc, 0);
  const std::string doc = root + "/usr/share/doc/kelvane/";
  for (std::string file :
       {root + "/usr/bin/kelvane", root + "/usr/share/man/man1/kelvane.1.gz",
        root + "/etc/logrotate.d/kelvane", doc + "copyright", doc + "changelog.Debian.gz",
        root + "/usr/lib/systemd/system/kelvane@.service",
        root + "/usr/lib/systemd/system/kelvane@.socket", doc + "README.md", doc + "filters.md",
        doc + "proxy.md", doc + "examples/http/KvFilter.8080",
        doc + "examples/http/site/index.html",
        doc + "examples/gopher/KvFilter.7070"})
    EXPECT_TRUE(exists(file)) << file;
  // What a run of an example leaves in the checkout stays out of the package.
  const std::string contents = run_command("dpkg-deb -c '" + package + "'");
  EXPECT_EQ(contents.find("/kvaudit."), std::string::npos) << contents;
  EXPECT_EQ(contents.find("/kvarch."), std::string::npos) << contents;
  EXPECT_EQ(run_command("gzip -dc '" + root + "/usr/share/man/man1/kelvane.1.gz'"),
            read_file(std::string(KELVANE_SOURCE_DIR) + "/docs/kelvane.1"));
  EXPECT_EQ(read_file(root + "/etc/logrotate.d/kelvane"),
            read_file(std::string(KELVANE_SOURCE_DIR) + "/dist/logrotate.kelvane"));
  EXPECT_NE(run_command("gzip -dc '" + doc + "changelog.Debian.gz'").rfind("kelvane (3.00-1) ", 0),
            std::string::npos);

  // The unit runs the installed binary, a server per port in its own state
  // directory and store, with the system's time zone.
  const std::string unit = read_file(root + "/usr/lib/systemd/system/kelvane@.service");
  for (const char* line :
       {"ExecStart=/usr/bin/kelvane $KELVANE_PROTOCOL PORT %i $KELVANE_SETTINGS $KELVANE_ACCESSLOG "
        "$KELVANE_OPTIONS\n",
        "ExecStartPre=/usr/bin/kelvane --check $KELVANE_PROTOCOL PORT %i $KELVANE_SETTINGS "
        "$KELVANE_OPTIONS\n",
        "Environment=\"KELVANE_SETTINGS=SET LIMITCLIENTS=500\"\n",
        "Environment=\"KELVANE_ACCESSLOG=ACCESSLOG access.log\"\n",
        "StateDirectory=kelvane/%i\n", "WorkingDirectory=%S/kelvane/%i\n",
        "Environment=XDG_CONFIG_HOME=%S/kelvane/%i/config\n", "Environment=TZ=:/etc/localtime\n",
        "Restart=on-failure\n", "SuccessExitStatus=1\n", "Type=notify\n", "WatchdogSec=30\n",
        "ExecReload=/bin/kill -USR1 $MAINPID\n", "TasksMax=1024\n",
        "AmbientCapabilities=CAP_NET_BIND_SERVICE\n", "DynamicUser=yes\n"})
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  // Its socket beside it listens where the server would bind by default.
  EXPECT_EQ(read_file(root + "/usr/lib/systemd/system/kelvane@.socket"),
            read_file(std::string(KELVANE_SOURCE_DIR) + "/dist/kelvane@.socket"));
  EXPECT_NE(read_file(std::string(KELVANE_SOURCE_DIR) + "/dist/kelvane@.socket")
                .find("\nListenStream=0.0.0.0:%i\n"),
            std::string::npos);

  const std::string binary = root + "/usr/bin/kelvane";
  // systemd's own check of an instance of the pair (the template's "%i" is
  // no port), the units naming the unpacked binary; their Documentation=
  // lines are left out, as the page is not installed on this system.
  if (have_program("systemd-analyze")) {
    const std::string units = tmp.path() + "/units";
    run_command("mkdir -p '" + units + "' && for u in service socket; do sed -e 's#/usr/bin/kelvane#" +
                binary + "#g' -e '/^Documentation=/d' '" + root +
                "/usr/lib/systemd/system/kelvane@.'$u > '" + units + "/kelvane@.'$u; done");
    const std::string said = run_command("systemd-analyze verify '" + units +
                                             "/kelvane@8080.socket' '" + units +
                                             "/kelvane@8080.service' 2>&1",
                                         &rc);
    EXPECT_EQ(rc, 0) << said;
    EXPECT_EQ(said, "");
  }
  EXPECT_EQ(run_command("'" + binary + "' --version", &rc), "KelvaneW 3.00\n");
  EXPECT_EQ(rc, 0);

  // The installed binary serves the installed example site.
  ServerSetup setup = directory_server(doc + "examples/http", "KvFilter.8080", true);
  setup.binary = binary;
  setup.env["TZ"] = ":/etc/localtime";
  Server s(setup);
  ASSERT_TRUE(s.start()) << s.errors();
  const std::string answer = exchange(s.port(), "GET /index.html HTTP/1.0\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\nLast-Modified: "), std::string::npos) << answer;
  EXPECT_EQ(body_of(answer), setup.files["site/index.html"]);
  EXPECT_EQ(s.stop(), 1);
}

TEST(ManPage, RendersWithoutWarnings) {
  if (!have_program("man"))
    GTEST_SKIP() << "man is missing (package man-db): the man page is not rendered";
  int rc = -1;
  const std::string page = std::string(KELVANE_SOURCE_DIR) + "/docs/kelvane.1";
  const std::string warnings =
      run_command("MANWIDTH=80 man --warnings -l '" + page + "' 2>&1 >/dev/null", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(warnings, "");
  const std::string text = run_command("MANWIDTH=80 man -l '" + page + "' 2>/dev/null | col -b");
  for (const char* part : {"KELVANE(1)", "SYNOPSIS", "--check", "ADDRESS address", "FILES",
                           "Quorvan/Kelvane/port/", "ENVIRONMENT", "TZ=:/etc/localtime",
                           "SIGNALS", "EXIT STATUS", "SERVICE", "kelvane@.service",
                           "kelvane@.socket", "refuses nobody",
                           "LOG ROTATION", "copytruncate", "EXAMPLES", "ACCESSLOG file",
                           "SET NAME=VALUE", "combined log format"})
    EXPECT_NE(text.find(part), std::string::npos) << part;
}

// The logrotate example run against a live server: the audit file is copied
// to old/ and emptied, and the server's next records start the emptied file
// (it appends, so no hole of zeros is left where the old records were),
// headed by a date line so that they can be dated.
TEST(LogRotate, CopytruncateKeepsTheAuditFileGoing) {
  if (!have_program("logrotate")) GTEST_SKIP() << "logrotate is missing: the example is not run";
  Server s{ServerSetup{}};
  ASSERT_TRUE(s.start());
  EXPECT_EQ(body_of(exchange(s.port(), "GET /before HTTP/1.0\r\n\r\n")), response_page("ok"));
  ASSERT_TRUE(s.wait_audit("C 1 "));
  const std::string audit_name = "kvaudit." + std::to_string(s.port());
  const std::string before = s.audit();

  std::string config = read_file(std::string(KELVANE_SOURCE_DIR) + "/dist/logrotate.kelvane");
  config = std::regex_replace(config, std::regex("/var/lib/private/kelvane/\\*/kvaudit\\.\\*"),
                              s.dir() + "/" + audit_name);
  std::ofstream(s.dir() + "/logrotate.conf") << config;
  int rc = -1;
  const std::string log = run_command("logrotate -f -s '" + s.dir() + "/logrotate.state' '" +
                                          s.dir() + "/logrotate.conf' 2>&1",
                                      &rc);
  ASSERT_EQ(rc, 0) << log;
  EXPECT_EQ(read_file(s.dir() + "/old/" + audit_name + ".1"), before);
  EXPECT_EQ(body_of(exchange(s.port(), "GET /after HTTP/1.0\r\n\r\n")), response_page("ok"));
  EXPECT_EQ(s.stop(), 1);
  const std::string after = s.audit();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.find('\0'), std::string::npos) << "a hole where the old records were";
  const std::vector<std::string> records = audit_records(after);
  ASSERT_GE(records.size(), 2u) << after;
  EXPECT_TRUE(std::regex_match(records[0], std::regex(R"(D 2 \d{8} New audit)"))) << after;
  EXPECT_EQ(records[1].rfind("A 2 127.0.0.1", 0), 0u) << after;
  EXPECT_EQ(records_starting(after, "C 2 ").size(), 1u) << after;
  EXPECT_TRUE(records_starting(after, "C 1 ").empty()) << after;
}

}  // namespace
}  // namespace kvtest
