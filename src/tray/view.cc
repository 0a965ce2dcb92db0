#include "tray/view.h"

namespace tovrin::tray {
namespace {

// The first condition that holds picks the state line and the picture.
void pickState(const agent::Status& s, View& v) {
  if (s.session) {
    v.text = s.session->active ? "In use from a browser" : "A browser is connecting\u2026";
    v.icon = Icon::Session;
  } else if (s.pendingComputer) {
    v.text = "Waiting for you to allow " + s.pendingComputer->accountEmail;
    v.icon = Icon::Alert;
  } else if (s.pendingCode) {
    v.text = "Approve code " + s.pendingCode->displayCode + " in your browser";
    v.icon = Icon::Muted;
  } else if (!s.enrolled) {
    v.text = "Not added to an account";
    v.icon = Icon::Muted;
  } else if (s.paused) {
    v.text = "Paused: browsers can't connect";
    v.icon = Icon::Muted;
  } else if (s.desktop.screen && s.desktop.input) {
    v.text = s.online ? "Reachable from your browser" : "Offline: reconnecting\u2026";
    v.icon = s.online ? Icon::Idle : Icon::Muted;
  } else {
    v.text = "Can't show this desktop";
    v.icon = Icon::Alert;
  }
}

}  // namespace

View ViewFor(const agent::Status& s) {
  View v;
  pickState(s, v);
  v.tooltip = s.app + ": " + v.text;
  v.pauseShown = s.enrolled;
  v.pauseTitle = s.paused ? "Resume remote access" : "Pause remote access";
  v.disconnectShown = s.session.has_value();
  return v;
}

}  // namespace tovrin::tray
