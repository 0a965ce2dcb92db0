// The transfer controller: uploads written to a hidden temporary file and put in place
// without replacing anything, downloads paced by the browser's acknowledgements.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/base64.h"
#include "base/files.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "transfer/transfer.h"

namespace tovrin::transfer {

using json = nlohmann::json;

namespace {

constexpr char kOfferRefused[] =
    "This file can't be sent to this computer. Choose one file no larger than 100 MB and try "
    "again.";
constexpr char kFolderFailed[] =
    "This computer couldn't save to its Downloads folder. Check that it has free space, then try "
    "again.";
constexpr char kDamaged[] =
    "The upload was damaged on the way to this computer. Try sending the file again.";
constexpr char kSaveFailed[] =
    "This computer couldn't save the uploaded file. Check that it has free space, then try "
    "again.";
constexpr char kEndedEarly[] =
    "The upload stopped before the whole file arrived. Try sending it again.";
constexpr char kDownloadBusy[] =
    "A file is already downloading from this computer. Wait for it to finish, then try again.";
constexpr char kNotSendable[] = "Choose a regular file no larger than 100 MB.";
constexpr char kReadFailed[] =
    "This computer couldn't read the file you chose. Check that it still exists, then try again.";
constexpr char kShrank[] =
    "The file got smaller while it was downloading. Try again once it has stopped changing.";
constexpr char kCouldNotKeepUp[] =
    "The download stopped because the connection couldn't keep up. Try again.";
constexpr char kNoChooser[] =
    "This computer can't show a file chooser. Install zenity, then try again.";
constexpr char kChooserFailed[] = "This computer couldn't show a file chooser. Try again.";

constexpr int kLastNumberedName = 10000;

std::optional<std::string> stringKey(const json& m, const char* key) {
  return base::KeyAs<std::string>(m, key);
}

// A whole number, sent as an integer or as a floating value without a fraction.
std::optional<std::int64_t> wholeNumber(const json& m, const char* key) {
  if (auto whole = base::KeyAs<std::int64_t>(m, key)) return whole;
  auto d = base::KeyAs<double>(m, key);
  if (!d || !std::isfinite(*d) || *d != std::trunc(*d) || std::fabs(*d) >= 9.2e18) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(*d);
}

// The key's value for a log line, as Go's %v would show a missing one.
std::string shown(const json& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? "<nil>" : it->dump();
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string baseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A free name in folder: name, else "stem 2.ext" and on, else one with a new id in front.
std::string uniqueDestination(const std::string& folder, const std::string& name) {
  std::string first = folder + "/" + name;
  if (!exists(first)) return first;
  auto dot = name.rfind('.');
  std::string stem = name, extension;
  if (dot != std::string::npos && dot > 0) {
    stem = name.substr(0, dot);
    extension = name.substr(dot);
  }
  for (int n = 2; n <= kLastNumberedName; ++n) {
    std::string candidate = fmt::format("{}/{} {}{}", folder, stem, n, extension);
    if (!exists(candidate)) return candidate;
  }
  return folder + "/" + NewID() + "-" + name;
}

enum class Placed { Done, Exists, Failed };

// Moves from to to, never replacing a file at to.
Placed place(const std::string& from, const std::string& to, base::Error& error) {
  if (::link(from.c_str(), to.c_str()) == 0) {
    if (::unlink(from.c_str()) == 0) return Placed::Done;
    error = base::SystemError("remove " + from);
    return Placed::Failed;
  }
  if (errno == EEXIST) return Placed::Exists;
  // No hard links here (some file systems have none): a rename that refuses to replace.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return Placed::Done;
  }
  if (errno == EINVAL || errno == ENOSYS) {
    if (exists(to)) return Placed::Exists;
    if (::rename(from.c_str(), to.c_str()) == 0) return Placed::Done;
  }
  if (errno == EEXIST) return Placed::Exists;
  error = base::SystemError("rename " + from);
  return Placed::Failed;
}

}  // namespace

struct Controller::Incoming {
  std::string id;
  std::int64_t expectedBytes = 0;
  std::string temporaryPath;
  std::string destination;
  base::UniqueFd file;
  std::int64_t receivedBytes = 0;
  std::int64_t nextIndex = 0;
};

struct Controller::Outgoing {
  std::string id;
  std::int64_t size = 0;
  base::UniqueFd file;
  std::int64_t nextIndex = 0;
  std::int64_t sentBytes = 0;
  std::int64_t acknowledgedChunks = 0;
  int inFlightChunks = 0;
  bool reachedEnd = false;
  bool sentComplete = false;
};

Controller::Controller(Options options) : opts_(std::move(options)) {}

Controller::~Controller() {
  Close();
  pickers_.StopAll();
}

void Controller::Handle(const json& message) {
  if (!message.is_object()) return;
  auto type = stringKey(message, "type");
  if (!type) return;
  if (*type == "file-pick") return ChooseFileForBrowser();
  base::MutexLock lock(mu_);
  if (*type == "file-offer") {
    acceptIncoming(message);
  } else if (*type == "file-chunk") {
    receiveText(message);
  } else if (*type == "file-complete") {
    completeIncoming(message);
  } else if (*type == "file-ready") {
    if (outgoing_ && stringKey(message, "id") == outgoing_->id) pumpOutgoing();
  } else if (*type == "file-ack") {
    acknowledge(message);
  } else if (*type == "file-received") {
    if (outgoing_ && stringKey(message, "id") == outgoing_->id) outgoing_.reset();
  } else if (*type == "file-cancel") {
    cancel(message);
  }
}

void Controller::HandleBinary(std::string_view frame) {
  base::MutexLock lock(mu_);
  auto chunk = DecodeBinaryChunk(frame);
  if (!chunk) {
    base::Logf("file upload: malformed binary frame ({} bytes)", frame.size());
    return failIncoming(kDamaged);
  }
  receiveBytes(chunk->ID, chunk->Index, chunk->Payload, kLargestBinaryChunk);
}

void Controller::SetBinaryEnabled(bool enabled) {
  base::MutexLock lock(mu_);
  binaryEnabled_ = enabled;
}

bool Controller::send(const json& message) { return opts_.SendJSON && opts_.SendJSON(message); }

bool Controller::sendError(const std::string& message, const std::string* id) {
  json m = {{"type", "file-error"}, {"message", message}};
  if (id) m["id"] = *id;
  return send(m);
}

// ---- Uploads

void Controller::acceptIncoming(const json& message) {
  if (closed_) return;
  auto given = stringKey(message, "id");
  std::string id = given && ValidID(*given) ? *given : "";
  auto name = stringKey(message, "name");
  auto size = wholeNumber(message, "size");
  auto safe = name ? SafeFilename(*name) : std::nullopt;
  if (incoming_ || id.empty() || !size || *size < 0 || *size > kLargestFile || !safe) {
    base::Logf("file upload rejected: invalid id, name, or size {}", shown(message, "size"));
    sendError(kOfferRefused, given ? &*given : nullptr);
    return;
  }
  if (auto made = base::MakePrivateDirs(opts_.Directory); !made) {
    base::Logf("file upload: could not prepare transfer folder: {}", made.error());
    sendError(kFolderFailed, &id);
    return;
  }
  auto upload = std::make_unique<Incoming>();
  upload->temporaryPath = opts_.Directory + "/." + base::ToLower(NewID()) + ".part";
  upload->file.Reset(
      ::open(upload->temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!upload->file) {
    base::Logf("file upload: could not create temporary file: {}",
               base::SystemError("open " + upload->temporaryPath));
    sendError(kFolderFailed, &id);
    return;
  }
  upload->id = id;
  upload->expectedBytes = *size;
  upload->destination = uniqueDestination(opts_.Directory, *safe);
  incoming_ = std::move(upload);
  send({{"type", "file-ready"}, {"id", id}});
}

void Controller::receiveText(const json& message) {
  auto index = wholeNumber(message, "index");
  auto data = stringKey(message, "data");
  auto bytes = data ? base::Base64Decode(*data) : std::nullopt;
  if (!incoming_ || stringKey(message, "id") != incoming_->id || !index || !bytes) {
    base::Logf("file upload: malformed or out-of-order text chunk {}", shown(message, "index"));
    return failIncoming(kDamaged);
  }
  receiveBytes(incoming_->id, *index, *bytes, kLargestTextChunk);
}

void Controller::receiveBytes(std::string_view id, std::int64_t index, std::string_view bytes,
                              std::size_t limit) {
  auto length = static_cast<std::int64_t>(bytes.size());
  if (!incoming_ || base::ToLower(id) != base::ToLower(incoming_->id) ||
      index != incoming_->nextIndex || bytes.size() > limit ||
      incoming_->receivedBytes + length > incoming_->expectedBytes) {
    base::Logf("file upload: malformed or out-of-order chunk {}", index);
    return failIncoming(kDamaged);
  }
  while (!bytes.empty()) {
    ssize_t n = ::write(incoming_->file.Get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      base::Logf("file upload: write failed: {}",
                 base::SystemError("write " + incoming_->temporaryPath));
      return failIncoming(kSaveFailed);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  incoming_->receivedBytes += length;
  incoming_->nextIndex++;
  send({{"type", "file-ack"}, {"id", incoming_->id}, {"index", index}});
}

void Controller::completeIncoming(const json& message) {
  if (!incoming_ || stringKey(message, "id") != incoming_->id) return;
  Incoming& in = *incoming_;
  if (in.receivedBytes != in.expectedBytes) {
    base::Logf("file upload ended early: {} of {} bytes", in.receivedBytes, in.expectedBytes);
    return failIncoming(kEndedEarly);
  }
  base::Error error("");
  Placed placed = Placed::Failed;
  if (in.file.Close() != 0) {
    error = base::SystemError("close " + in.temporaryPath);
  } else {
    placed = place(in.temporaryPath, in.destination, error);
    if (placed == Placed::Exists) {
      in.destination = uniqueDestination(opts_.Directory, baseName(in.destination));
      placed = place(in.temporaryPath, in.destination, error);
      if (placed == Placed::Exists) error = base::Error(in.destination + ": file exists");
    }
  }
  if (placed != Placed::Done) {
    base::Logf("file upload: could not move file into place: {}", error);
    return failIncoming(kSaveFailed);
  }
  std::string id = in.id, name = baseName(in.destination);
  incoming_.reset();
  send({{"type", "file-saved"},
        {"id", id},
        {"name", name},
        {"path", opts_.DisplayDirectory + "/" + name}});
}

void Controller::failIncoming(const std::string& message) {
  if (!incoming_) return;
  std::string id = incoming_->id;
  dropIncoming();
  sendError(message, &id);
}

void Controller::dropIncoming() {
  if (!incoming_) return;
  std::string temporary = incoming_->temporaryPath;
  incoming_.reset();  // closes it
  ::unlink(temporary.c_str());
}

// ---- Downloads

void Controller::SendFileToBrowser(const std::string& path) {
  base::MutexLock lock(mu_);
  prepareOutgoing(path);
}

void Controller::prepareOutgoing(const std::string& path) {
  if (closed_) return;
  if (outgoing_) {
    sendError(kDownloadBusy, nullptr);
    return;
  }
  auto download = std::make_unique<Outgoing>();
  std::string problem;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    problem = base::SystemError("stat").Message();
  } else if (!S_ISREG(st.st_mode)) {
    problem = "not a regular file";
  } else if (download->file.Reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
             !download->file) {
    problem = base::SystemError("open").Message();
  } else if (::fstat(download->file.Get(), &st) != 0) {
    problem = base::SystemError("stat").Message();
  } else if (!S_ISREG(st.st_mode)) {
    problem = "not a regular file";
  } else if (st.st_size > kLargestFile) {
    problem = fmt::format("{} bytes is too large", st.st_size);
  }
  auto name = SafeFilename(baseName(path));
  if (problem.empty() && !name) problem = "unusable file name";
  if (!problem.empty()) {
    base::Logf("file download refused: {} ({})", base::Quoted(path), problem);
    sendError(kNotSendable, nullptr);
    return;
  }
  download->id = NewID();
  download->size = st.st_size;
  outgoing_ = std::move(download);
  send({{"type", "file-offer"},
        {"id", outgoing_->id},
        {"name", *name},
        {"size", outgoing_->size},
        {"direction", "download"}});
}

void Controller::pumpOutgoing() {
  if (!outgoing_) return;
  Outgoing& out = *outgoing_;
  const bool binary = binaryEnabled_ && opts_.SendBinary;
  const std::int64_t chunkSize =
      static_cast<std::int64_t>(binary ? kLargestBinaryChunk : kLargestTextChunk);
  std::string buffer;
  while (out.inFlightChunks < kDownloadWindow && !out.reachedEnd) {
    std::int64_t remaining = out.size - out.sentBytes;
    if (remaining <= 0) {
      out.reachedEnd = true;
      break;
    }
    buffer.resize(static_cast<std::size_t>(std::min(remaining, chunkSize)));
    std::size_t got = 0;
    while (got < buffer.size()) {
      ssize_t n = ::read(out.file.Get(), buffer.data() + got, buffer.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        base::Logf("file download: read failed: {}", base::SystemError("read"));
        return failOutgoing(kReadFailed);
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == 0) return failOutgoing(kShrank);
    buffer.resize(got);
    bool sent = false;
    if (binary) {
      auto frame = EncodeBinaryChunk(out.id, static_cast<std::uint64_t>(out.nextIndex), buffer);
      sent = frame && opts_.SendBinary(std::move(*frame));
    } else {
      sent = send({{"type", "file-chunk"},
                   {"id", out.id},
                   {"index", out.nextIndex},
                   {"data", base::Base64({reinterpret_cast<const std::uint8_t*>(buffer.data()),
                                          buffer.size()})}});
    }
    if (!sent) return failOutgoing(kCouldNotKeepUp);
    out.nextIndex++;
    out.sentBytes += static_cast<std::int64_t>(got);
    out.inFlightChunks++;
  }
  if (out.reachedEnd && out.inFlightChunks == 0 && !out.sentComplete) {
    out.sentComplete = true;
    send({{"type", "file-complete"}, {"id", out.id}});
  }
}

void Controller::acknowledge(const json& message) {
  if (!outgoing_ || stringKey(message, "id") != outgoing_->id) return;
  auto index = wholeNumber(message, "index");
  if (!index || *index != outgoing_->acknowledgedChunks) return;
  outgoing_->acknowledgedChunks++;
  outgoing_->inFlightChunks = std::max(0, outgoing_->inFlightChunks - 1);
  pumpOutgoing();
}

void Controller::failOutgoing(const std::string& message) {
  if (!outgoing_) return;
  std::string id = outgoing_->id;
  outgoing_.reset();
  sendError(message, &id);
}

// ---- Cancel, the chooser, the end

void Controller::cancel(const json& message) {
  if (!message.contains("id")) stopPicker();
  auto id = stringKey(message, "id");
  if (incoming_ && (!id || *id == incoming_->id)) dropIncoming();
  if (outgoing_ && (!id || *id == outgoing_->id)) outgoing_.reset();
}

void Controller::stopPicker() {
  if (pickerCancel_) pickerCancel_->request_stop();
  pickerCancel_.reset();
}

void Controller::ChooseFileForBrowser() {
  std::stop_source source;
  {
    base::MutexLock lock(mu_);
    if (!opts_.PickFile) {
      sendError(kNoChooser, nullptr);
      return;
    }
    if (closed_) return;
    stopPicker();
    pickerCancel_ = source;
  }
  pickers_.Spawn([this, source](std::stop_token group) mutable {
    // The controller going away stops this chooser too.
    std::stop_callback onGroupStop(group, [source]() mutable { source.request_stop(); });
    PickResult result = opts_.PickFile(source.get_token());
    if (opts_.Post) {
      opts_.Post([this, source, result] { picked(source, result); });
    } else {
      picked(source, std::move(result));
    }
  });
}

void Controller::picked(std::stop_source source, PickResult result) {
  base::MutexLock lock(mu_);
  // Replaced, cancelled or closed meanwhile: the answer is nobody's.
  if (!pickerCancel_ || *pickerCancel_ != source) return;
  pickerCancel_.reset();
  if (!result) {
    base::Logf("file picker: {}", result.error());
    sendError(kChooserFailed, nullptr);
  } else if (*result) {
    prepareOutgoing(**result);
  } else {
    send({{"type", "file-cancelled"}});
  }
}

void Controller::Close() {
  base::MutexLock lock(mu_);
  closed_ = true;
  stopPicker();
  dropIncoming();
  outgoing_.reset();
}

}  // namespace tovrin::transfer
