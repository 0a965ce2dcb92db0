// Files between the browser and this computer during a session: one upload at a time into
// the transfer folder, one download at a time of a file the person at the computer picks,
// in chunks over the session's file channel (JSON messages, and binary chunk frames when
// the browser takes them).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "base/task_group.h"

namespace tovrin::transfer {

inline constexpr std::int64_t kLargestFile = 104857600;  // both directions
inline constexpr std::size_t kLargestBinaryChunk = 65536;
inline constexpr std::size_t kLargestTextChunk = 24576;  // after base64 decoding
inline constexpr int kDownloadWindow = 8;                // chunks sent and not acknowledged

// One binary chunk frame: "MAF1", the transfer id's 16 bytes, the chunk index (32 bits,
// big-endian) and up to 65536 bytes of payload.
struct BinaryChunk {
  std::string ID;  // upper-case 36-character text
  std::uint32_t Index = 0;
  std::string Payload;
};
// Nothing when the id is not a UUID, the index does not fit 32 bits or the payload is too
// large.
std::optional<std::string> EncodeBinaryChunk(std::string_view id, std::uint64_t index,
                                             std::string_view payload);
// Nothing when the frame is short, its magic differs or its payload is too large.
std::optional<BinaryChunk> DecodeBinaryChunk(std::string_view frame);

// The name a received file is stored under: its last path component, backslashes as "-",
// no NUL, trimmed, at most 180 characters and 240 bytes (keeping a short extension).
// Nothing for a name that is empty, "." or "..".
std::optional<std::string> SafeFilename(std::string_view name);

// A 36-character UUID text, in either letter case.
bool ValidID(std::string_view id);
// A new random UUID, as upper-case text.
std::string NewID();

// The file chooser's answer: the chosen path, or nothing when the person chose nothing.
using PickResult = base::Result<std::optional<std::string>>;

class Controller {
 public:
  struct Options {
    std::string Directory;         // where uploads are stored
    std::string DisplayDirectory;  // the same, as shown to the person at the browser
    // Queue one message on the file channel; true when queued.
    std::function<bool(const nlohmann::json&)> SendJSON;
    // Queue one binary frame; absent or false when it could not be queued.
    std::function<bool(std::string)> SendBinary;
    // Runs the file chooser until it ends or the stop is requested; blocks.
    std::function<PickResult(std::stop_token)> PickFile;
    // Where the chooser's answer is handled (its thread when absent): the session hands
    // it to its loop, so that everything it sends is sent from there. What it runs must
    // be dropped once the controller is gone.
    std::function<void(std::function<void()>)> Post;
  };

  explicit Controller(Options options);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // One JSON message of the file channel; unknown types are ignored.
  void Handle(const nlohmann::json& message);
  // One binary message of the file channel: an upload chunk.
  void HandleBinary(std::string_view frame);
  // The browser takes download chunks as binary frames.
  void SetBinaryEnabled(bool enabled);
  // Opens the chooser on this computer and offers the chosen file as a download.
  void ChooseFileForBrowser();
  // Offers a local file as a download.
  void SendFileToBrowser(const std::string& path);
  // Ends both transfers and the chooser, deleting an unfinished upload; sends nothing.
  void Close();

 private:
  struct Incoming;
  struct Outgoing;

  void acceptIncoming(const nlohmann::json& message) TOVRIN_REQUIRES(mu_);
  void receiveText(const nlohmann::json& message) TOVRIN_REQUIRES(mu_);
  void receiveBytes(std::string_view id, std::int64_t index, std::string_view bytes,
                    std::size_t limit) TOVRIN_REQUIRES(mu_);
  void completeIncoming(const nlohmann::json& message) TOVRIN_REQUIRES(mu_);
  void failIncoming(const std::string& message) TOVRIN_REQUIRES(mu_);
  void dropIncoming() TOVRIN_REQUIRES(mu_);
  void prepareOutgoing(const std::string& path) TOVRIN_REQUIRES(mu_);
  void pumpOutgoing() TOVRIN_REQUIRES(mu_);
  void acknowledge(const nlohmann::json& message) TOVRIN_REQUIRES(mu_);
  void failOutgoing(const std::string& message) TOVRIN_REQUIRES(mu_);
  void cancel(const nlohmann::json& message) TOVRIN_REQUIRES(mu_);
  void stopPicker() TOVRIN_REQUIRES(mu_);
  void picked(std::stop_source source, PickResult result);
  bool send(const nlohmann::json& message);
  bool sendError(const std::string& message, const std::string* id);

  Options opts_;
  base::Mutex mu_;
  std::unique_ptr<Incoming> incoming_ TOVRIN_GUARDED_BY(mu_);
  std::unique_ptr<Outgoing> outgoing_ TOVRIN_GUARDED_BY(mu_);
  bool binaryEnabled_ TOVRIN_GUARDED_BY(mu_) = false;
  bool closed_ TOVRIN_GUARDED_BY(mu_) = false;
  std::optional<std::stop_source> pickerCancel_ TOVRIN_GUARDED_BY(mu_);
  base::TaskGroup pickers_;  // last member: joined first
};

}  // namespace tovrin::transfer
