// The enrolled computer's WebSocket to the service. All bookkeeping runs on the
// loop it is given; the dial, the reading and the writing run
// on threads this object owns and post their results back stamped with the
// generation of the connection they belong to, so news of a replaced connection
// is ignored.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bounded_queue.h"
#include "base/error.h"
#include "base/loop.h"
#include "base/signal.h"
#include "base/task_group.h"

namespace tovrin::api {

// One open WebSocket, usable from two threads at once: one reading, one writing.
// Close and Abort may be called from any thread.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The next text or binary message; on failure the peer's close code (-1 without one).
  struct Received {
    std::optional<std::string> message;
    base::Error error{""};
    int closeCode = -1;
  };
  virtual Received Read() = 0;
  virtual base::Status Write(const std::string& text, std::chrono::milliseconds timeout) = 0;
  // The close handshake with this code and an empty reason.
  virtual void Close(int code) = 0;
  // Closes at once without a handshake; pending reads and writes fail.
  virtual void Abort() = 0;
  virtual void SetReadLimit(std::size_t bytes) = 0;
};

struct DialRequest {
  std::string url;  // ws:// or wss://
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout{20000};
};

struct DialResult {
  std::unique_ptr<WebSocket> socket;  // null on failure
  base::Error error{""};
  int httpStatus = 0;  // of a refused handshake
};

using DialFunc = std::function<DialResult(std::stop_token, const DialRequest&)>;

// The standard dialer: TCP (names under .localhost are loopback without DNS), TLS
// for wss with certificate and host-name checks against the system's trust store,
// then the WebSocket handshake, all within the request's time-out.
DialResult DialWebSocket(std::stop_token stop, const DialRequest& request);

// The socket URL of a host: the scheme ws or wss, path /api/devices/ID/socket, ?role=host.
base::Result<std::string> SocketURL(std::string_view serverURL, bool secure,
                                    std::string_view deviceID);

// A service message as the connection passes it on: null unless it is a JSON object.
std::optional<nlohmann::json> DecodeMessage(std::string_view text);
// The messages the agent builds itself.
nlohmann::ordered_json AccessStateMessage(bool paused, bool screen, bool input);
// mode: "always" or "off"; reason "paused" only in mode "always" while paused.
nlohmann::ordered_json ReachabilityMessage(bool keepReachable, bool active, bool paused);

inline constexpr std::string_view kReplacedText =
    "Tovrin is also running somewhere else as this computer, so this copy went offline. Quit "
    "the other copy, then reconnect.";
inline constexpr std::string_view kLostText =
    "This computer lost its connection to Tovrin, so browsers can't reach it. Tovrin keeps "
    "trying to reconnect; check this computer's internet connection if this doesn't clear.";

class Signaling {
 public:
  using Func = std::function<void()>;
  using Clock = std::chrono::steady_clock;
  using Flushed = std::shared_ptr<base::Signal>;

  static constexpr std::size_t kQueueSize = 256;
  static constexpr std::size_t kMaxMessage = 4 * 1024 * 1024;
  static constexpr auto kDialTimeout = std::chrono::seconds(20);
  static constexpr auto kWriteTimeout = std::chrono::seconds(10);
  static constexpr auto kSilence = std::chrono::seconds(40);
  static constexpr auto kRetry = std::chrono::seconds(3);
  static constexpr auto kSleepWake = std::chrono::seconds(30);

  // Its work runs on the loop, in the loop's time.
  explicit Signaling(base::Loop& loop) : loop_(loop) {}
  ~Signaling();
  Signaling(const Signaling&) = delete;
  Signaling& operator=(const Signaling&) = delete;

  std::string ServerURL;
  bool Secure = false;
  std::function<void(const nlohmann::json&)> OnMessage;
  std::function<void(bool online, const std::string& message)> OnState;
  Func OnRevoked;
  bool Paused = false;
  bool ScreenAllowed = false;
  bool InputAllowed = false;
  std::string ActiveSessionID;
  DialFunc Dial;

  // All of these run on the loop.
  void Connect(const std::string& deviceID, const std::string& token);
  Flushed Disconnect();
  Flushed Sleep();
  void Wake();
  void Heartbeat();
  void Send(const nlohmann::ordered_json& message);
  void SendAccessState();

  // For the model and tests: a connection is open, and the generation of its news.
  bool Connected() const { return socket_ != nullptr; }
  std::uint64_t Generation() const { return generation_; }

 private:
  struct Socket;
  struct Credentials {
    std::string deviceID;
    std::string token;
  };

  void open();
  void dialed(std::uint64_t g, DialResult result);
  void lost(std::uint64_t g, const base::Error& error, int code, bool revoked);
  Flushed drop(int code);
  void startReader(std::uint64_t g, std::shared_ptr<Socket> s);
  void startWriter(std::shared_ptr<Socket> s);
  void cancelRetry();
  void report(bool online, const std::string& text);

  base::Loop& loop_;
  std::shared_ptr<Socket> socket_;
  bool dialing_ = false;
  std::shared_ptr<std::stop_source> cancelDial_;
  std::uint64_t generation_ = 0;
  std::optional<Credentials> credentials_;
  bool intentionalClosed_ = false;
  bool sleeping_ = false;
  Clock::time_point sleptAt_;
  Clock::time_point lastReceived_;
  Func reconnectCancel_;
  std::string lastProblem_;  // the last loss's text for the user, logged once in a row
  // Posted functions check it: news that arrives after this object went does nothing.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);

  base::TaskGroup tasks_;  // last: the dial, reader and writer threads end before the rest
};

}  // namespace tovrin::api
