// A certificate authority of the test's own, made with openssl in a private folder, and
// the certificates it signs: what a private CA trusted through SSL_CERT_FILE looks like.
#pragma once

#include <string>

#include "rig/process.h"
#include "rig/scripted_ws.h"

namespace tovrin::rig {

class TestCA {
 public:
  TestCA();
  // The first openssl failure, or empty.
  const std::string& Problem() const { return problem_; }
  // The authority's certificate, for SSL_CERT_FILE.
  std::string CAFile() const { return dir_ / "ca.pem"; }
  // A certificate for this DNS name (or IP address) signed by the authority.
  TLSFiles Issue(const std::string& name);
  // A certificate for this DNS name that signs itself.
  TLSFiles SelfSigned(const std::string& name);

 private:
  void run(const std::vector<std::string>& argv);

  TempDir dir_;
  std::string problem_;
  int serial_ = 0;
};

}  // namespace tovrin::rig
