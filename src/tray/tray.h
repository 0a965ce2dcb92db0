// The status icon: shows whether this computer is reachable, in use, paused or needs
// a look, and offers open, pause, disconnect and quit. Made, started, updated and
// stopped on the agent's loop; its D-Bus side runs on a thread of its own, and every
// click comes back to the loop.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/model.h"
#include "agent/status.h"
#include "base/loop.h"

namespace tovrin::tray {

class Item;
enum class Icon;  // tray/icons.h

class Tray {
 public:
  // Draws the pictures.
  Tray(agent::Model& model, base::Loop& loop);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Without a session bus it logs so and stays off.
  void Start();
  void Stop();

  // The PNG pictures by name: "idle", "session", "muted", "alert".
  const std::map<std::string, std::vector<std::uint8_t>>& Icons() const { return icons_; }

  std::function<void()> OnOpen;
  std::function<void()> OnQuit;

 private:
  void ready();
  void update(const agent::Status& s);

  agent::Model& model_;
  base::Loop& loop_;
  std::map<std::string, std::vector<std::uint8_t>> icons_;
  std::unique_ptr<Item> item_;
  std::optional<Icon> lastIcon_;
  std::function<void()> unsubscribe_;
};

}  // namespace tovrin::tray
