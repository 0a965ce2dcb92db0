// The status icon on the session bus: a StatusNotifierItem with a com.canonical.dbusmenu
// menu, both served here, registered with the StatusNotifierWatcher now and whenever a
// watcher appears later. Everything in it runs on its bus thread.
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dbus/bus_thread.h"
#include "tray/icons.h"
#include "tray/view.h"

namespace tovrin::tray {

// Menu item ids, as the host sees them.
enum MenuID : std::int32_t {
  kRoot = 0,
  kState = 1,
  kOpen = 2,
  kPause = 4,
  kDisconnect = 5,
  kQuit = 7,
};

class Item {
 public:
  // Pictures by name: their ARGB pixmaps and sizes.
  struct Pixmap {
    int width = 0, height = 0;
    std::vector<std::uint8_t> argb;
  };

  // Connects to the session bus and exports the objects; the error is the bus's.
  static std::unique_ptr<Item> Create(std::map<Icon, Pixmap> pixmaps,
                                      std::function<void(MenuID)> onClick, std::string* error);
  ~Item();

  // Starts serving and registers with the watcher.
  void Start();
  // Shows a view; the picture only when `icon` is set.
  void Show(const View& view, bool newIcon);

 private:
  struct Entry {
    std::string label, tooltip;
    bool enabled = true, visible = true, separator = false;
  };
  using Layout = sdbus::Struct<std::int32_t, std::map<std::string, sdbus::Variant>,
                               std::vector<sdbus::Variant>>;

  Item(std::unique_ptr<sdbus::IConnection> bus, std::map<Icon, Pixmap> pixmaps,
       std::function<void(MenuID)> onClick);
  void exportItem();
  void exportMenu();
  void registerWithWatcher();
  std::map<std::string, sdbus::Variant> properties(std::int32_t id) const;
  Layout layout(std::int32_t id, std::int32_t depth) const;
  std::vector<sdbus::Struct<std::int32_t, std::int32_t, std::vector<std::uint8_t>>> pixmap() const;

  std::unique_ptr<dbus::BusThread> bus_;
  std::string name_;
  std::map<Icon, Pixmap> pixmaps_;
  std::function<void(MenuID)> onClick_;
  // The menu top to bottom; ids are the positions plus one.
  std::vector<Entry> menu_;
  std::uint32_t revision_ = 1;
  std::optional<Icon> icon_;
  std::string tooltip_ = "Tovrin";
  std::unique_ptr<sdbus::IObject> item_;
  std::unique_ptr<sdbus::IObject> menuObject_;
  sdbus::Slot watcherMatch_;
};

}  // namespace tovrin::tray
