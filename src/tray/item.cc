#include "tray/item.h"

#include <unistd.h>

#include <chrono>

#include "base/log.h"

namespace tovrin::tray {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

}  // namespace

std::unique_ptr<Item> Item::Create(std::map<Icon, Pixmap> pixmaps,
                                   std::function<void(MenuID)> onClick, std::string* error) {
  try {
    auto bus = sdbus::createSessionBusConnection();
    std::unique_ptr<Item> item(new Item(std::move(bus), std::move(pixmaps), std::move(onClick)));
    item->exportItem();
    item->exportMenu();
    return item;
  } catch (const sdbus::Error& err) {
    if (error) *error = err.what();
    return nullptr;
  }
}

Item::Item(std::unique_ptr<sdbus::IConnection> bus, std::map<Icon, Pixmap> pixmaps,
           std::function<void(MenuID)> onClick)
    : bus_(std::make_unique<dbus::BusThread>(std::move(bus), "status icon")),
      name_("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1"),
      pixmaps_(std::move(pixmaps)),
      onClick_(std::move(onClick)) {
  menu_ = {
      {"Tovrin", "", false},
      {"Open Tovrin", "Add this computer, allow an account or change settings"},
      {"", "", true, true, true},
      {"Pause remote access", "Stop browsers from connecting until you resume"},
      {"Disconnect browser", "End the session that is controlling this computer"},
      {"", "", true, true, true},
      {"Quit Tovrin", "Browsers can't reach this computer until Tovrin is open again"},
  };
}

Item::~Item() {
  bus_->Stop();
  watcherMatch_.reset();
  menuObject_.reset();
  item_.reset();
}

void Item::exportItem() {
  auto& bus = bus_->Connection();
  bus.requestName(name_);
  item_ = sdbus::createObject(bus, kItemPath);
  auto& o = *item_;
  o.registerProperty("Category").onInterface(kItemInterface).withGetter([] {
    return std::string("ApplicationStatus");
  });
  o.registerProperty("Id").onInterface(kItemInterface).withGetter([] {
    return std::string("tovrin");
  });
  o.registerProperty("Title").onInterface(kItemInterface).withGetter([] {
    return std::string("Tovrin");
  });
  o.registerProperty("Status").onInterface(kItemInterface).withGetter([] {
    return std::string("Active");
  });
  o.registerProperty("WindowId").onInterface(kItemInterface).withGetter([] {
    return std::int32_t{0};
  });
  o.registerProperty("IconName").onInterface(kItemInterface).withGetter([] {
    return std::string();
  });
  o.registerProperty("IconPixmap").onInterface(kItemInterface).withGetter([this] {
    return pixmap();
  });
  o.registerProperty("ToolTip").onInterface(kItemInterface).withGetter([this] {
    using Pixmaps =
        std::vector<sdbus::Struct<std::int32_t, std::int32_t, std::vector<std::uint8_t>>>;
    return sdbus::Struct<std::string, Pixmaps, std::string, std::string>(std::string(), Pixmaps{},
                                                                         tooltip_, std::string());
  });
  o.registerProperty("ItemIsMenu").onInterface(kItemInterface).withGetter([] { return true; });
  o.registerProperty("Menu").onInterface(kItemInterface).withGetter([] {
    return sdbus::ObjectPath(kMenuPath);
  });
  // Every click on the icon itself shows the menu, which hosts do without asking.
  o.registerMethod("Activate")
      .onInterface(kItemInterface)
      .implementedAs([](std::int32_t, std::int32_t) {});
  o.registerMethod("SecondaryActivate")
      .onInterface(kItemInterface)
      .implementedAs([](std::int32_t, std::int32_t) {});
  o.registerMethod("ContextMenu")
      .onInterface(kItemInterface)
      .implementedAs([](std::int32_t, std::int32_t) {});
  o.registerMethod("Scroll")
      .onInterface(kItemInterface)
      .implementedAs([](std::int32_t, const std::string&) {});
  for (const char* signal : {"NewTitle", "NewIcon", "NewToolTip"}) {
    o.registerSignal(signal).onInterface(kItemInterface);
  }
  o.registerSignal("NewStatus").onInterface(kItemInterface).withParameters<std::string>();
  o.finishRegistration();
}

void Item::exportMenu() {
  menuObject_ = sdbus::createObject(bus_->Connection(), kMenuPath);
  auto& o = *menuObject_;
  o.registerMethod("GetLayout")
      .onInterface(kMenuInterface)
      .withInputParamNames("parentId", "recursionDepth", "propertyNames")
      .withOutputParamNames("revision", "layout")
      .implementedAs(
          [this](std::int32_t parent, std::int32_t depth, const std::vector<std::string>&) {
            if (parent < 0 || parent > static_cast<std::int32_t>(menu_.size())) {
              throw sdbus::Error("com.canonical.dbusmenu.Error.UnknownId", "no such menu item");
            }
            return std::make_tuple(revision_, layout(parent, depth));
          });
  o.registerMethod("GetGroupProperties")
      .onInterface(kMenuInterface)
      .implementedAs([this](const std::vector<std::int32_t>& ids, const std::vector<std::string>&) {
        std::vector<sdbus::Struct<std::int32_t, std::map<std::string, sdbus::Variant>>> out;
        for (std::int32_t id : ids) {
          if (id >= 0 && id <= static_cast<std::int32_t>(menu_.size())) {
            out.emplace_back(id, properties(id));
          }
        }
        return out;
      });
  o.registerMethod("GetProperty")
      .onInterface(kMenuInterface)
      .implementedAs([this](std::int32_t id, const std::string& name) {
        auto props = properties(id);
        auto it = props.find(name);
        if (it == props.end()) {
          throw sdbus::Error("com.canonical.dbusmenu.Error.UnknownProperty", "no such property");
        }
        return it->second;
      });
  o.registerMethod("Event")
      .onInterface(kMenuInterface)
      .implementedAs(
          [this](std::int32_t id, const std::string& event, const sdbus::Variant&, std::uint32_t) {
            if (event != "clicked") return;
            switch (id) {
              case kOpen:
              case kPause:
              case kDisconnect:
              case kQuit:
                if (menu_[id - 1].visible) onClick_(static_cast<MenuID>(id));
                return;
              default:
                return;  // the state line, separators and ids we never gave out
            }
          });
  o.registerMethod("EventGroup")
      .onInterface(kMenuInterface)
      .implementedAs(
          [](const std::vector<
              sdbus::Struct<std::int32_t, std::string, sdbus::Variant, std::uint32_t>>&) {
            return std::vector<std::int32_t>{};
          });
  o.registerMethod("AboutToShow").onInterface(kMenuInterface).implementedAs([](std::int32_t) {
    return false;
  });
  o.registerMethod("AboutToShowGroup")
      .onInterface(kMenuInterface)
      .implementedAs([](const std::vector<std::int32_t>&) {
        return std::make_tuple(std::vector<std::int32_t>{}, std::vector<std::int32_t>{});
      });
  o.registerProperty("Version").onInterface(kMenuInterface).withGetter([] {
    return std::uint32_t{3};
  });
  o.registerProperty("TextDirection").onInterface(kMenuInterface).withGetter([] {
    return std::string("ltr");
  });
  o.registerProperty("Status").onInterface(kMenuInterface).withGetter([] {
    return std::string("normal");
  });
  o.registerSignal("LayoutUpdated")
      .onInterface(kMenuInterface)
      .withParameters<std::uint32_t, std::int32_t>();
  o.finishRegistration();
}

std::map<std::string, sdbus::Variant> Item::properties(std::int32_t id) const {
  std::map<std::string, sdbus::Variant> p;
  if (id == kRoot) {
    p["children-display"] = sdbus::Variant(std::string("submenu"));
    return p;
  }
  const Entry& e = menu_[id - 1];
  if (e.separator) {
    p["type"] = sdbus::Variant(std::string("separator"));
  } else {
    p["label"] = sdbus::Variant(e.label);
    if (!e.tooltip.empty()) p["tooltip"] = sdbus::Variant(e.tooltip);
  }
  p["enabled"] = sdbus::Variant(e.enabled);
  p["visible"] = sdbus::Variant(e.visible);
  return p;
}

Item::Layout Item::layout(std::int32_t id, std::int32_t depth) const {
  std::vector<sdbus::Variant> children;
  if (id == kRoot && depth != 0) {
    for (std::int32_t child = 1; child <= static_cast<std::int32_t>(menu_.size()); ++child) {
      children.emplace_back(layout(child, depth - 1));
    }
  }
  return Layout(id, properties(id), std::move(children));
}

std::vector<sdbus::Struct<std::int32_t, std::int32_t, std::vector<std::uint8_t>>> Item::pixmap()
    const {
  std::vector<sdbus::Struct<std::int32_t, std::int32_t, std::vector<std::uint8_t>>> out;
  if (!icon_) return out;
  auto it = pixmaps_.find(*icon_);
  if (it != pixmaps_.end()) out.emplace_back(it->second.width, it->second.height, it->second.argb);
  return out;
}

void Item::Start() {
  watcherMatch_ = bus_->Connection().addMatch(
      "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
      "member='NameOwnerChanged',arg0='org.kde.StatusNotifierWatcher'",
      [this](sdbus::Message& m) {
        std::string name, before, after;
        try {
          m >> name >> before >> after;
        } catch (const sdbus::Error&) {
          return;
        }
        if (name == kWatcher && !after.empty()) registerWithWatcher();
      });
  bus_->Run([this] { registerWithWatcher(); });
  bus_->Start();
}

void Item::registerWithWatcher() {
  try {
    auto watcher = sdbus::createProxy(bus_->Connection(), kWatcher, "/StatusNotifierWatcher");
    watcher->callMethod("RegisterStatusNotifierItem")
        .onInterface(kWatcher)
        .withTimeout(std::chrono::seconds(5))
        .withArguments(name_);
  } catch (const sdbus::Error&) {
    // No watcher yet: one that appears later is told then.
  }
}

void Item::Show(const View& view, bool newIcon) {
  bus_->Run([this, view, newIcon] {
    try {
      menu_[kState - 1].label = view.text;
      menu_[kPause - 1].label = view.pauseTitle;
      menu_[kPause - 1].visible = view.pauseShown;
      menu_[kDisconnect - 1].visible = view.disconnectShown;
      ++revision_;
      menuObject_->emitSignal("LayoutUpdated")
          .onInterface(kMenuInterface)
          .withArguments(revision_, std::int32_t{0});
      if (tooltip_ != view.tooltip) {
        tooltip_ = view.tooltip;
        item_->emitSignal("NewToolTip").onInterface(kItemInterface);
      }
      if (newIcon) {
        icon_ = view.icon;
        item_->emitSignal("NewIcon").onInterface(kItemInterface);
      }
    } catch (const sdbus::Error& err) {
      base::Logf("status icon: {}", err.what());
    }
  });
}

}  // namespace tovrin::tray
