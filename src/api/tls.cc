// How a server that fails TLS verification is named to the user: the host and the reason,
// in words the person at the computer can act on (or pass to whoever runs the server).
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "api/api.h"

namespace tovrin::api {

base::Error UntrustedServerError(std::string_view host, std::string_view reason) {
  return base::Error(fmt::format("The server {} could not be trusted: {}.", host, reason),
                     base::ErrorKind::ForPeople);
}

std::string VerifyFailureReason(long verifyResult) {
  switch (verifyResult) {
    // libcurl checks the name itself, after a chain that verified.
    case X509_V_OK:
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "its certificate is for another name";
    default:
      return X509_verify_cert_error_string(verifyResult);
  }
}

}  // namespace tovrin::api
