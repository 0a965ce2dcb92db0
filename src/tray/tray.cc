#include "tray/tray.h"

#include "base/log.h"
#include "tray/icons.h"
#include "tray/item.h"
#include "tray/view.h"

namespace tovrin::tray {
namespace {

std::map<Icon, Item::Pixmap> pixmaps() {
  std::map<Icon, Item::Pixmap> out;
  for (auto& icon : DrawIcons()) {
    out[icon.icon] = {icon.image.width, icon.image.height, ARGBPixmap(icon.image)};
  }
  return out;
}

}  // namespace

Tray::Tray(agent::Model& model, base::Loop& loop) : model_(model), loop_(loop) {
  for (auto& icon : DrawIcons()) icons_[IconName(icon.icon)] = std::move(icon.png);
}

Tray::~Tray() { Stop(); }

void Tray::Start() {
  std::string error;
  item_ = Item::Create(
      pixmaps(),
      [this](MenuID id) {
        // On the bus's thread: the work is the loop's.
        loop_.Post([this, id] {
          if (!item_) return;
          switch (id) {
            case kOpen:
              if (OnOpen) OnOpen();
              return;
            case kPause:
              model_.SetPaused(!model_.Status().paused);
              return;
            case kDisconnect:
              model_.DisconnectViewer();
              return;
            case kQuit:
              if (OnQuit) OnQuit();
              return;
            default:
              return;
          }
        });
      },
      &error);
  if (!item_) {
    base::Logf("no session bus ({}); status icon off", error);
    return;
  }
  item_->Start();
  ready();
}

void Tray::ready() {
  loop_.Post([this] {
    if (!item_ || unsubscribe_) return;
    unsubscribe_ = model_.Subscribe([this](const agent::Status& s) { update(s); });
  });
}

void Tray::update(const agent::Status& s) {
  if (!item_) return;
  View view = ViewFor(s);
  const bool newIcon = view.icon != lastIcon_;
  lastIcon_ = view.icon;
  item_->Show(view, newIcon);
}

void Tray::Stop() {
  if (unsubscribe_) std::exchange(unsubscribe_, nullptr)();
  item_.reset();
}

}  // namespace tovrin::tray
