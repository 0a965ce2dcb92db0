// The standard WebSocket dialer on Boost.Beast. Each socket runs its own io_context
// on a thread it owns; every operation on the stream runs there, so the reading
// thread, the writing thread and Abort never touch the stream at the same time.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <thread>

#include "api/api.h"
#include "api/signaling.h"

namespace tovrin::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using ErrorCode = beast::error_code;

constexpr auto kCloseTimeout = std::chrono::seconds(5);

struct Target {
  bool secure = false;
  std::string host;
  std::string port;
  std::string path;  // with the query
};

base::Result<Target> parseURL(const std::string& url) {
  Target t;
  std::string rest;
  if (url.rfind("ws://", 0) == 0) {
    rest = url.substr(5);
  } else if (url.rfind("wss://", 0) == 0) {
    t.secure = true;
    rest = url.substr(6);
  } else {
    return base::Errorf("unsupported URL {}", url);
  }
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  t.path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return base::Errorf("bad host in {}", url);
    t.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') {
      t.port = authority.substr(close + 2);
    }
  } else {
    size_t colon = authority.rfind(':');
    t.host = authority.substr(0, colon);
    if (colon != std::string::npos) t.port = authority.substr(colon + 1);
  }
  if (t.host.empty()) return base::Errorf("no host in {}", url);
  if (t.port.empty()) t.port = t.secure ? "443" : "80";
  return t;
}

// Names under .localhost are loopback by definition and never go to DNS.
bool isLoopbackName(std::string host) {
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!host.empty() && host.back() == '.') host.pop_back();
  constexpr std::string_view suffix = ".localhost";
  return host == "localhost" ||
         (host.size() > suffix.size() &&
          host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0);
}

template <typename Stream>
class BeastSocket : public WebSocket {
 public:
  // keep: what the stream refers to (the TLS context), kept until the stream goes.
  template <typename... Args>
  explicit BeastSocket(std::shared_ptr<void> keep, Args&&... args)
      : keep_(std::move(keep)),
        ws_(ioc_, std::forward<Args>(args)...),
        timer_(ioc_),
        work_(asio::make_work_guard(ioc_)),
        thread_([this] { ioc_.run(); }) {}

  ~BeastSocket() override {
    work_.reset();
    ioc_.stop();
    thread_.join();
  }

  DialResult Dial(std::stop_token stop, const Target& t, const DialRequest& request) {
    DialResult result;
    auto timedOutFlag = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool>& timedOut = *timedOutFlag;
    onIo([&] {
      timer_.expires_after(request.timeout);
      timer_.async_wait([this, timedOutFlag](ErrorCode ec) {
        if (ec) return;
        *timedOutFlag = true;
        closeNow();
      });
    });
    std::stop_callback onStop(stop, [this] { asio::post(ioc_, [this] { closeNow(); }); });
    auto failed = [&](std::string_view step, const ErrorCode& ec) {
      std::string why = timedOut ? "timed out" : stop.stop_requested() ? "cancelled" : ec.message();
      result.error = base::Errorf("{}: {}", step, why);
      return std::move(result);
    };

    tcp::resolver resolver(ioc_);
    std::vector<tcp::endpoint> endpoints;
    if (isLoopbackName(t.host)) {
      endpoints.emplace_back(asio::ip::make_address("127.0.0.1"),
                             static_cast<unsigned short>(std::stoi(t.port)));
    } else {
      ErrorCode ec = wait([&](auto done) {
        resolver.async_resolve(t.host, t.port,
                               [&endpoints, done](ErrorCode ec, tcp::resolver::results_type r) {
                                 for (const auto& e : r) endpoints.push_back(e.endpoint());
                                 done(ec);
                               });
      });
      if (ec) return failed("resolve " + t.host, ec);
    }
    if (stop.stop_requested() || timedOut) return failed("connect", {});
    if (ErrorCode ec = wait([&](auto done) {
          beast::get_lowest_layer(ws_).async_connect(
              endpoints, [done](ErrorCode ec, const tcp::endpoint&) { done(ec); });
        })) {
      return failed("connect", ec);
    }
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      SSL* native = ws_.next_layer().native_handle();
      // OpenSSL checks the name (or the address) with the chain, so a failure says which.
      ErrorCode notAddress;
      (void)asio::ip::make_address(t.host, notAddress);
      bool named = notAddress
                       ? SSL_set_tlsext_host_name(native, t.host.c_str()) == 1 &&
                             SSL_set1_host(native, t.host.c_str()) == 1
                       : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), t.host.c_str()) == 1;
      if (!named) {
        return failed(
            "tls", ErrorCode(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
      }
      if (ErrorCode ec = wait([&](auto done) {
            ws_.next_layer().async_handshake(ssl::stream_base::client, done);
          })) {
        if (long verify = SSL_get_verify_result(native);
            verify != X509_V_OK && !timedOut && !stop.stop_requested()) {
          result.error = UntrustedServerError(t.host, VerifyFailureReason(verify));
          return result;
        }
        return failed("tls", ec);
      }
    }
    websocket::response_type response;
    std::string hostHeader = t.host + ":" + t.port;
    ErrorCode ec = wait([&](auto done) {
      ws_.set_option(websocket::stream_base::decorator(
          [headers = request.headers](websocket::request_type& req) {
            for (const auto& [name, value] : headers) req.set(name, value);
          }));
      ws_.async_handshake(response, hostHeader, t.path, done);
    });
    onIo([this] { timer_.cancel(); });
    if (ec) {
      if (ec == websocket::error::upgrade_declined) {
        result.httpStatus = response.result_int();
        result.error = base::Errorf("handshake refused with HTTP {}", result.httpStatus);
        return result;
      }
      return failed("websocket handshake", ec);
    }
    if (stop.stop_requested() || timedOut) return failed("dial", {});
    return result;
  }

  Received Read() override {
    Received r;
    beast::flat_buffer buffer;
    ErrorCode ec = wait([&](auto done) {
      ws_.async_read(buffer, [this, &r, done](ErrorCode ec, std::size_t) {
        if (ec == websocket::error::closed) r.closeCode = ws_.reason().code;
        done(ec);
      });
    });
    if (ec) {
      r.error = base::Error(ec.message());
      return r;
    }
    r.message = beast::buffers_to_string(buffer.data());
    return r;
  }

  base::Status Write(const std::string& text, std::chrono::milliseconds timeout) override {
    auto timedOut = std::make_shared<bool>(false);
    asio::steady_timer deadline(ioc_);
    ErrorCode ec = wait([&](auto done) {
      deadline.expires_after(timeout);
      deadline.async_wait([this, timedOut](ErrorCode e) {
        if (e) return;
        *timedOut = true;
        closeNow();
      });
      ws_.text(true);
      ws_.async_write(asio::buffer(text), [&deadline, done](ErrorCode e, std::size_t) {
        deadline.cancel();
        done(e);
      });
    });
    if (*timedOut) return base::Error("write timed out");
    if (ec) return base::Error(ec.message());
    return {};
  }

  void Close(int code) override {
    asio::steady_timer deadline(ioc_);
    (void)wait([&](auto done) {
      if (!ws_.is_open()) return done(ErrorCode{});
      deadline.expires_after(kCloseTimeout);
      deadline.async_wait([this](ErrorCode e) {
        if (!e) closeNow();
      });
      ws_.async_close(websocket::close_reason(static_cast<std::uint16_t>(code)),
                      [&deadline, done](ErrorCode e) {
                        deadline.cancel();
                        done(e);
                      });
    });
    onIo([this] { closeNow(); });
  }

  void Abort() override {
    asio::post(ioc_, [this] { closeNow(); });
  }

  void SetReadLimit(std::size_t bytes) override {
    onIo([this, bytes] { ws_.read_message_max(bytes); });
  }

 private:
  // Runs f on the io thread and waits for it.
  template <typename F>
  void onIo(F f) {
    std::promise<void> ran;
    asio::post(ioc_, [&] {
      f();
      ran.set_value();
    });
    ran.get_future().wait();
  }

  // Starts an operation on the io thread and waits for its completion.
  template <typename Start>
  ErrorCode wait(Start start) {
    auto result = std::make_shared<std::promise<ErrorCode>>();
    auto done = [result](ErrorCode ec) { result->set_value(ec); };
    asio::post(ioc_, [&start, done] { start(done); });
    return result->get_future().get();
  }

  void closeNow() {
    ErrorCode ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  asio::io_context ioc_;
  std::shared_ptr<void> keep_;
  websocket::stream<Stream> ws_;
  asio::steady_timer timer_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;  // joined by the destructor, after the work guard goes
};

using PlainSocket = BeastSocket<beast::tcp_stream>;
using TLSSocket = BeastSocket<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

DialResult DialWebSocket(std::stop_token stop, const DialRequest& request) {
  auto target = parseURL(request.url);
  if (!target) return DialResult{nullptr, target.error(), 0};
  try {
    if (!target->secure) {
      auto socket = std::make_unique<PlainSocket>(nullptr);
      DialResult r = socket->Dial(stop, *target, request);
      if (r.error.Message().empty() && r.httpStatus == 0) r.socket = std::move(socket);
      return r;
    }
    // Certificates are checked against the system's trust store (or SSL_CERT_FILE).
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    ctx->set_default_verify_paths();
    ctx->set_verify_mode(ssl::verify_peer);
    auto socket = std::make_unique<TLSSocket>(ctx, *ctx);
    DialResult r = socket->Dial(stop, *target, request);
    if (r.error.Message().empty() && r.httpStatus == 0) {
      r.socket = std::move(socket);
    }
    return r;
  } catch (const std::exception& e) {
    return DialResult{nullptr, base::Errorf("dial: {}", e.what()), 0};
  }
}

}  // namespace tovrin::api
