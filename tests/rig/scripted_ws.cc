#include "rig/scripted_ws.h"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <stdexcept>
#include <vector>

namespace tovrin::rig {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

template <typename Stream>
class Conn : public WSConn {
 public:
  template <typename... Args>
  explicit Conn(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  const std::map<std::string, std::string>& Headers() const override { return headers_; }
  const std::string& Target() const override { return target_; }
  std::optional<std::string> Read() override {
    beast::flat_buffer b;
    beast::error_code ec;
    ws_.read(b, ec);
    if (ec) {
      if (ec == websocket::error::closed) closeCode_ = ws_.reason().code;
      return std::nullopt;
    }
    return beast::buffers_to_string(b.data());
  }
  bool Write(const std::string& text) override {
    beast::error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(text), ec);
    return !ec;
  }
  void Close(int code) override {
    beast::error_code ec;
    ws_.close(websocket::close_reason(static_cast<std::uint16_t>(code)), ec);
  }
  int PeerCloseCode() const override { return closeCode_; }

  websocket::stream<Stream> ws_;
  std::map<std::string, std::string> headers_;
  std::string target_;
  int closeCode_ = -1;
};

}  // namespace

struct ScriptedWSServer::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::optional<asio::ssl::context> tls;
  std::mutex mu;
  std::vector<int> fds;  // accepted sockets, shut down to end blocking reads
  std::list<std::jthread> threads;
  std::jthread acceptThread;
};

ScriptedWSServer::ScriptedWSServer(Handler handler, std::optional<TLSFiles> tls, Gate gate)
    : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  if (tls) {
    m.tls.emplace(asio::ssl::context::tls_server);
    m.tls->use_certificate_chain_file(tls->cert);
    m.tls->use_private_key_file(tls->key, asio::ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  m.acceptor.open(ep.protocol());
  m.acceptor.set_option(tcp::acceptor::reuse_address(true));
  m.acceptor.bind(ep);
  m.acceptor.listen();
  m.acceptor.non_blocking(true);
  port_ = m.acceptor.local_endpoint().port();

  auto serve = [this, handler, gate](auto& conn, auto& stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    beast::error_code ec;
    http::read(stream, buffer, req, ec);
    if (ec) return;
    for (const auto& f : req) {
      std::string name(f.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      conn.headers_[name] = std::string(f.value());
    }
    conn.target_ = std::string(req.target());
    int status = gate ? gate(conn) : 101;
    if (status != 101) {
      http::response<http::string_body> res(static_cast<http::status>(status), req.version());
      res.body() = "refused\n";
      res.prepare_payload();
      http::write(stream, res, ec);
      return;
    }
    conn.ws_.accept(req, ec);
    if (ec) return;
    ++accepted_;
    handler(conn);
  };

  m.acceptThread = std::jthread([this, serve](std::stop_token stop) {
    Impl& m = *impl_;
    while (!stop.stop_requested()) {
      beast::error_code ec;
      tcp::socket s(m.ioc);
      m.acceptor.accept(s, ec);
      if (ec) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      s.non_blocking(false);
      const int fd = s.native_handle();
      {
        std::lock_guard lock(m.mu);
        m.fds.push_back(fd);
      }
      // The descriptor leaves the list before the connection closes it.
      auto forget = [this, fd] {
        std::lock_guard lock(impl_->mu);
        std::erase(impl_->fds, fd);
      };
      if (m.tls) {
        m.threads.emplace_back([this, serve, forget, s = std::move(s)]() mutable {
          auto conn =
              std::make_unique<Conn<beast::ssl_stream<tcp::socket>>>(std::move(s), *impl_->tls);
          beast::error_code ec;
          conn->ws_.next_layer().handshake(asio::ssl::stream_base::server, ec);
          if (!ec) serve(*conn, conn->ws_.next_layer());
          forget();
        });
      } else {
        m.threads.emplace_back([serve, forget, s = std::move(s)]() mutable {
          auto conn = std::make_unique<Conn<tcp::socket>>(std::move(s));
          serve(*conn, conn->ws_.next_layer());
          forget();
        });
      }
    }
  });
}

ScriptedWSServer::~ScriptedWSServer() {
  impl_->acceptThread.request_stop();
  impl_->acceptThread.join();
  {
    std::lock_guard lock(impl_->mu);
    for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->threads.clear();
}

}  // namespace tovrin::rig
