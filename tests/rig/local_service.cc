#include "rig/local_service.h"

#include <curl/curl.h>
#include <signal.h>

#include <stdexcept>

namespace tovrin::rig {
namespace {

struct Page {
  long status = 0;
  std::string body;
  std::string cookie;  // the session cookie the answer sets, "name=value"
};

size_t collect(char* data, size_t size, size_t count, void* userdata) {
  static_cast<std::string*>(userdata)->append(data, size * count);
  return size * count;
}

size_t header(char* data, size_t size, size_t count, void* userdata) {
  std::string line(data, size * count);
  const std::string prefix = "set-cookie: ";
  if (line.size() > prefix.size() &&
      std::equal(prefix.begin(), prefix.end(), line.begin(),
                 [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
    std::string v = line.substr(prefix.size());
    *static_cast<std::string*>(userdata) = v.substr(0, v.find(';'));
  }
  return size * count;
}

// One request of a browser: GET, or a form POST when form is given.
Page browse(const std::string& url, const std::string& cookie, const std::string* form) {
  Page page;
  CURL* e = curl_easy_init();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // localhost resolves to loopback without DNS.
  curl_slist* resolve = nullptr;
  if (size_t at = url.find("//localhost:"); at != std::string::npos) {
    std::string port = url.substr(at + 12, url.find('/', at + 2) - at - 12);
    resolve = curl_slist_append(resolve, ("localhost:" + port + ":127.0.0.1").c_str());
    curl_easy_setopt(e, CURLOPT_RESOLVE, resolve);
  }
  if (!cookie.empty()) curl_easy_setopt(e, CURLOPT_COOKIE, cookie.c_str());
  if (form != nullptr) curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, form->c_str());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &page.body);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &page.cookie);
  curl_easy_setopt(e, CURLOPT_TIMEOUT, 10L);
  if (curl_easy_perform(e) == CURLE_OK) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &page.status);
  curl_easy_cleanup(e);
  curl_slist_free_all(resolve);
  return page;
}

// The text between prefix and the next quote or line end after it, or empty.
std::string after(const std::string& text, std::string_view prefix) {
  size_t at = text.find(prefix);
  if (at == std::string::npos) return {};
  at += prefix.size();
  return text.substr(at, text.find_first_of("\"\n", at) - at);
}

std::string escape(const std::string& s) {
  char* out = curl_easy_escape(nullptr, s.c_str(), static_cast<int>(s.size()));
  std::string r = out;
  curl_free(out);
  return r;
}

}  // namespace

LocalService::LocalService(std::vector<std::string> flags) : flags_(std::move(flags)) { start(0); }

void LocalService::start(int port) {
  std::vector<std::string> argv = {TOVRIN_NODE, TOVRIN_SERVICE_DIR "/dist/main.js",
                                   "--port",    std::to_string(port),
                                   "--db",      dir_ / "state.sqlite"};
  argv.insert(argv.end(), flags_.begin(), flags_.end());
  child_ = std::make_unique<Child>(argv);
  bool up = Eventually(
      [&] {
        std::string found = after(child_->Out(), "listening on 127.0.0.1:");
        if (found.empty()) return false;
        port_ = std::stoi(found);
        return true;
      },
      std::chrono::seconds(20));
  if (!up) throw std::runtime_error("local service did not start: " + child_->Err());
}

void LocalService::Stop() {
  if (!child_) return;
  child_->Signal(SIGTERM);
  child_->Wait(std::chrono::seconds(5));
}

void LocalService::Kill() {
  if (!child_) return;
  child_->Signal(SIGKILL);
  child_->Wait(std::chrono::seconds(5));
}

void LocalService::Restart() {
  Stop();
  start(port_);
}

LocalService::~LocalService() { Stop(); }

long LocalService::Decide(const std::string& userCode, const std::string& email,
                          const std::string& action) {
  std::string signin = "email=" + escape(email) + "&next=%2F";
  Page signedIn = browse(AppURL() + "/signin", "", &signin);
  if (signedIn.status != 303 || signedIn.cookie.empty()) return signedIn.status;

  Page approval =
      browse(AppURL() + "/device?user_code=" + escape(userCode), signedIn.cookie, nullptr);
  std::string csrf = after(approval.body, "name=\"csrf\" value=\"");
  if (approval.status != 200 || csrf.empty()) return approval.status;
  std::string decision =
      "user_code=" + escape(userCode) + "&csrf=" + escape(csrf) + "&action=" + escape(action);
  return browse(AppURL() + "/device", signedIn.cookie, &decision).status;
}

}  // namespace tovrin::rig
