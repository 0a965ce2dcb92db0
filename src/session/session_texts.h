// What the person at the computer is told when a session ends by itself.
#pragma once

namespace tovrin::session {

inline constexpr char kWaylandMessage[] =
    "This computer is using a Wayland desktop, which Tovrin can't show yet. Sign in to an Xorg "
    "(X11) session on it, then connect again.";
inline constexpr char kNoDesktopMessage[] =
    "Tovrin couldn't find this computer's desktop. Sign in to its desktop, then connect again "
    "from the browser.";
inline constexpr char kNoEncoderMessage[] =
    "This computer can't encode video for the browser. Install the libvpx9 package on it, then "
    "connect again.";
inline constexpr char kNegotiationFailedMessage[] =
    "A browser couldn't connect to this computer. Try connecting again from the browser.";
inline constexpr char kBrowserCodecMessage[] =
    "This browser can't play video from this computer. Update the browser or try a different "
    "one, then connect again.";
inline constexpr char kMediaFailedMessage[] =
    "The connection to the browser failed, so the session ended. Reconnect from the browser.";
inline constexpr char kMediaTimeoutMessage[] =
    "The network dropped for more than 8 seconds, so the session ended. Reconnect from the "
    "browser once the network is back.";
inline constexpr char kDurationLimitMessage[] =
    "The session ended after its 10-hour limit. Reconnect from the browser to keep going.";
inline constexpr char kCaptureStoppedMessage[] =
    "Tovrin couldn't show this computer's screen. Check that its desktop is still signed in, then "
    "connect again from the browser.";

}  // namespace tovrin::session
