#include "rig/test_ca.h"

namespace tovrin::rig {

TestCA::TestCA() {
  run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
       "/CN=Test CA", "-keyout", dir_ / "ca.key", "-out", dir_ / "ca.pem"});
}

void TestCA::run(const std::vector<std::string>& argv) {
  if (!problem_.empty()) return;
  ProcessResult r = RunProcess(argv);
  if (r.status != 0) problem_ = argv[1] + ": " + r.err;
}

TLSFiles TestCA::Issue(const std::string& name) {
  const std::string base = dir_ / (name + "-" + std::to_string(++serial_));
  run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + name, "-keyout",
       base + ".key", "-out", base + ".csr"});
  const bool address = name.find_first_not_of("0123456789.") == std::string::npos ||
                       name.find(':') != std::string::npos;
  WriteText(base + ".ext", "subjectAltName=" + std::string(address ? "IP:" : "DNS:") + name + "\n");
  run({"openssl", "x509", "-req", "-in", base + ".csr", "-CA", dir_ / "ca.pem", "-CAkey",
       dir_ / "ca.key", "-CAcreateserial", "-days", "2", "-extfile", base + ".ext", "-out",
       base + ".pem"});
  return {base + ".pem", base + ".key"};
}

TLSFiles TestCA::SelfSigned(const std::string& name) {
  const std::string base = dir_ / (name + "-" + std::to_string(++serial_));
  run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
       "/CN=" + name, "-addext", "subjectAltName=DNS:" + name, "-keyout", base + ".key", "-out",
       base + ".pem"});
  return {base + ".pem", base + ".key"};
}

}  // namespace tovrin::rig
