// The test CA of the TLS tests and the pairs it signed, made once per test
// binary with the openssl command (none when it is missing).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "harness.h"

namespace kvtest {

// The test CA and the pairs it signed, in a directory of their own.
class Certificates {
 public:
  static const Certificates& get() {
    static Certificates c;  // its directory removed at the end
    return c;
  }
  bool ready() const { return ready_; }
  std::string file(const std::string& name) const { return read_file(dir_.path() + "/" + name); }
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }

 private:
  Certificates() {
    if (!have_program("openssl")) return;
    const std::string cd = "cd '" + dir_.path() + "' && ";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    auto ok = [&](const std::string& command) {
      int rc = -1;
      run_command(cd + "(" + command + ") >/dev/null 2>&1", &rc);
      return rc == 0;
    };
    // A leaf signed by the CA: name.pem, name.key, with SAN names.
    auto leaf = [&](const std::string& name, const std::string& cn, const std::string& san) {
      return ok("printf 'subjectAltName=" + san + "\\n' > " + name + ".ext") &&
             ok("openssl req" + ec + " -keyout " + name + ".key -out " + name + ".csr -subj /CN=" +
                cn) &&
             ok("openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                " -days 30 -extfile " + name + ".ext -out " + name + ".pem");
    };
    ready_ = ok("openssl req -x509" + ec +
                " -keyout ca.key -out ca.pem -subj /CN=KelvaneTestRoot -days 30"
                " -addext basicConstraints=critical,CA:TRUE"
                " -addext keyUsage=critical,keyCertSign,cRLSign") &&
             leaf("site", "site.test", "DNS:localhost,DNS:site.test,IP:127.0.0.1") &&
             leaf("other", "other.test", "DNS:other.test") &&
             leaf("renewed", "renewed.test", "DNS:localhost,DNS:renewed.test,IP:127.0.0.1") &&
             ok("chmod 600 *.key");
  }
  TempDir dir_;
  bool ready_ = false;
};

#define NEED_CERTIFICATES()                                                          \
  if (!Certificates::get().ready())                                                  \
  GTEST_SKIP() << "the openssl command is missing: no test certificates, no TLS test"

}  // namespace kvtest
