#include "power/logind.h"

#include <fcntl.h>

#include "base/log.h"
#include "dbus/bus_thread.h"

namespace tovrin::power {
namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kObject = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSleepMatch =
    "type='signal',sender='org.freedesktop.login1',interface='org.freedesktop.login1.Manager',"
    "member='PrepareForSleep'";

bool atEnd(const std::string& type) { return type.empty() || type[0] == '\0'; }

// Reads past the next argument, whatever its type.
void skipArgument(sdbus::Message& m) {
  std::string type, contents;
  m.peekType(type, contents);
  switch (type[0]) {
    case 'a':
    case 'r':
    case 'e':
    case 'v': {
      const char kind = type[0];
      if (kind == 'a') m.enterContainer(contents);
      if (kind == 'r') m.enterStruct(contents);
      if (kind == 'e') m.enterDictEntry(contents);
      if (kind == 'v') m.enterVariant(contents);
      for (m.peekType(type, contents); !atEnd(type); m.peekType(type, contents)) skipArgument(m);
      if (kind == 'a') m.exitContainer();
      if (kind == 'r') m.exitStruct();
      if (kind == 'e') m.exitDictEntry();
      if (kind == 'v') m.exitVariant();
      return;
    }
    case 'b': {
      bool v;
      m >> v;
      return;
    }
    case 'y': {
      std::uint8_t v;
      m >> v;
      return;
    }
    case 'n': {
      std::int16_t v;
      m >> v;
      return;
    }
    case 'q': {
      std::uint16_t v;
      m >> v;
      return;
    }
    case 'i': {
      std::int32_t v;
      m >> v;
      return;
    }
    case 'u': {
      std::uint32_t v;
      m >> v;
      return;
    }
    case 'x': {
      std::int64_t v;
      m >> v;
      return;
    }
    case 't': {
      std::uint64_t v;
      m >> v;
      return;
    }
    case 'd': {
      double v;
      m >> v;
      return;
    }
    case 'h': {
      sdbus::UnixFd v;
      m >> v;
      return;
    }
    case 'o': {
      sdbus::ObjectPath v;
      m >> v;
      return;
    }
    case 'g': {
      sdbus::Signature v;
      m >> v;
      return;
    }
    default: {
      std::string v;
      m >> v;
      return;
    }
  }
}

}  // namespace

std::optional<bool> PrepareForSleepArgument(sdbus::Message& signal) {
  try {
    std::string type, contents;
    signal.peekType(type, contents);
    if (atEnd(type)) return std::nullopt;
    bool sleeping = false;
    if (type == "b") {
      signal >> sleeping;
    } else {
      skipArgument(signal);
    }
    signal.peekType(type, contents);
    if (!atEnd(type)) return std::nullopt;
    return sleeping;
  } catch (const sdbus::Error&) {
    return std::nullopt;
  }
}

Logind::Logind(std::unique_ptr<sdbus::IConnection> calls) : calls_(std::move(calls)) {}

Logind::~Logind() {
  if (reader_) reader_->Stop();
  match_.reset();
}

base::Result<std::unique_ptr<Logind>> Logind::Connect() {
  try {
    return std::unique_ptr<Logind>(new Logind(sdbus::createSystemBusConnection()));
  } catch (const sdbus::Error& err) {
    return base::Error(err.what());
  }
}

base::Status Logind::WatchSleep(std::function<void(bool)> onPrepare) {
  try {
    auto reader = std::make_unique<dbus::BusThread>(sdbus::createSystemBusConnection(),
                                                    "logind sleep signal");
    match_ = reader->Connection().addMatch(
        kSleepMatch, [onPrepare = std::move(onPrepare)](sdbus::Message& m) {
          if (m.getInterfaceName() != kManager || m.getMemberName() != "PrepareForSleep") return;
          if (auto sleeping = PrepareForSleepArgument(m)) onPrepare(*sleeping);
        });
    reader_ = std::move(reader);
    reader_->Start();
    return {};
  } catch (const sdbus::Error& err) {
    return base::Error(err.what());
  }
}

base::Result<Inhibitor> Logind::Inhibit(const std::string& what, const std::string& why,
                                        const std::string& mode) {
  try {
    auto proxy = sdbus::createProxy(*calls_, kService, kObject);
    sdbus::UnixFd fd;
    proxy->callMethod("Inhibit")
        .onInterface(kManager)
        .withArguments(what, std::string("Tovrin"), why, mode)
        .storeResultsTo(fd);
    return Inhibitor(fd.release());
  } catch (const sdbus::Error& err) {
    return base::Error(err.what());
  }
}

}  // namespace tovrin::power
