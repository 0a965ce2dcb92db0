// One request over libcurl: a fresh easy handle driven by a multi handle, so that a stop
// wakes the transfer at once instead of at the next progress tick.
#include <curl/curl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "api/api.h"

namespace tovrin::api {
namespace {

void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string body;
  bool full = false;
};

size_t collect(char* data, size_t size, size_t count, void* userdata) {
  auto* sink = static_cast<Sink*>(userdata);
  size_t len = size * count;
  size_t room = kMaxBody - sink->body.size();
  sink->body.append(data, std::min(len, room));
  if (len <= room) return len;
  // Past the limit: stop the transfer; what was read so far is the body.
  sink->full = true;
  return 0;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

void append(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown != nullptr) {
    // The returned head owns the old nodes too.
    static_cast<void>(list.release());
    list.reset(grown);
  }
}

// Host names under .localhost are loopback by definition: answer them without DNS.
std::string loopbackResolveEntry(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  char* host = nullptr;
  char* port = nullptr;
  std::string entry;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    std::string h = host;
    std::transform(h.begin(), h.end(), h.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    constexpr std::string_view suffix = ".localhost";
    bool local =
        h == "localhost" || (h.size() > suffix.size() &&
                             h.compare(h.size() - suffix.size(), suffix.size(), suffix) == 0);
    if (local) entry = std::string(host) + ":" + port + ":127.0.0.1";
  }
  curl_free(host);
  curl_free(port);
  return entry;
}

// The host of a URL as curl reads it.
std::string urlHost(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  char* host = nullptr;
  std::string out;
  if (u && curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    out = host;
    if (out.size() > 2 && out.front() == '[') out = out.substr(1, out.size() - 2);
  }
  curl_free(host);
  return out;
}

// libcurl reads neither SSL_CERT_FILE nor SSL_CERT_DIR; OpenSSL's tools do, and a private
// authority is trusted that way without touching the system's store.
void trustAsOpenSSLDoes(CURL* e) {
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(e, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    curl_easy_setopt(e, CURLOPT_CAPATH, dir);
  }
}

std::string jsonBody(const StringMap& fields) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : fields) j[k] = v;
  // Invalid UTF-8 in a value (a device name, say) is replaced rather than thrown on.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string EscapePathSegment(std::string_view segment) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : segment) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

base::Result<Reply> Client::Send(std::stop_token stop, std::string_view method,
                                 std::string_view path, const std::optional<StringMap>& body,
                                 std::string_view token) const {
  if (stop.stop_requested()) return CancelledError();
  initCurl();
  const std::string url = BaseURL + "/" + std::string(path);
  const std::string m(method);

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                              curl_multi_cleanup);
  if (!easy || !multi) return base::Errorf("{} {}: cannot start a request", m, url);
  CURL* e = easy.get();

  Slist headers;
  append(headers, "Accept: application/json");
  append(headers, "Expect:");
  std::string payload;
  if (body) {
    payload = jsonBody(*body);
    append(headers, "Content-Type: application/json");
  } else {
    append(headers, "Content-Type:");  // no form type on an empty POST
  }
  if (!token.empty()) append(headers, "Authorization: Bearer " + std::string(token));

  Slist resolve;
  if (std::string entry = loopbackResolveEntry(url); !entry.empty()) append(resolve, entry);

  Sink sink;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);  // escaped segments stay as they are
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  trustAsOpenSSLDoes(e);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(HTTP.Timeout.count()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  if (resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  if (m == "POST" || body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, payload.c_str());
  }
  if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());

  curl_multi_add_handle(multi.get(), e);
  CURLcode result = CURLE_OK;
  bool cancelled = false;
  {
    std::stop_callback wake(stop, [&multi] { curl_multi_wakeup(multi.get()); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi.get(), &running);
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
          if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        }
        break;
      }
      if (stop.stop_requested()) {
        cancelled = true;
        break;
      }
      curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
  }
  curl_multi_remove_handle(multi.get(), e);
  if (cancelled || (result != CURLE_OK && stop.stop_requested())) {
    return CancelledError();
  }

  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (result == CURLE_WRITE_ERROR && sink.full) result = CURLE_OK;
  if (result == CURLE_PEER_FAILED_VERIFICATION) {
    long verify = 0;
    curl_easy_getinfo(e, CURLINFO_SSL_VERIFYRESULT, &verify);
    // libcurl checks the name itself and only says so in its message.
    if (std::string_view(errbuf).find("match") != std::string_view::npos) verify = X509_V_OK;
    return UntrustedServerError(urlHost(url), VerifyFailureReason(verify));
  }
  if (result != CURLE_OK) {
    std::string cause = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result);
    if (status != 0) return base::Errorf("read {}: {}", path, cause);
    return base::Errorf("{} {}: {}", m, url, cause);
  }
  return Reply{status, std::move(sink.body)};
}

}  // namespace tovrin::api
