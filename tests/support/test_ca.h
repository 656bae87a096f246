// A test CA made with the openssl command in a temporary folder, trusted through SSL_CERT_FILE,
// and a server certificate it signed for localhost, origin.test, 127.0.0.1 and ::1.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/file_util.h"
#include "support/temp_dir.h"

namespace quelt::testing {

struct TestCa {
  std::filesystem::path dir;
  std::string caFile;
  std::string serverCertPem;
  std::string serverKeyPem;
};

// Made once per process; sets SSL_CERT_FILE before any TLS context of the test exists.
inline const TestCa& SharedTestCa() {
  static const TestCa ca = [] {
    static TempDir folder;  // removed when the process ends
    TestCa out;
    out.dir = folder.path();
    const std::string d = out.dir.string();
    const std::string script =
        "set -e; cd '" + d +
        "'; "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
        "-out ca.pem -days 2 -subj '/CN=quelt test CA' "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign "
        ">/dev/null 2>&1; "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key "
        "-out server.csr -subj '/CN=localhost' >/dev/null 2>&1; "
        "printf 'subjectAltName=DNS:localhost,DNS:origin.test,IP:127.0.0.1,IP:::1\\n' > ext; "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out server.pem -days 2 -extfile ext >/dev/null 2>&1";
    if (std::system(("bash -c \"" + script + "\"").c_str()) != 0)
      throw std::runtime_error("openssl failed to make the test CA");
    out.caFile = (out.dir / "ca.pem").string();
    out.serverCertPem = ReadAll(out.dir / "server.pem");
    out.serverKeyPem = ReadAll(out.dir / "server.key");
    ::setenv("SSL_CERT_FILE", out.caFile.c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
    return out;
  }();
  return ca;
}

}  // namespace quelt::testing
