// Small helpers around libxcb: owned connections and replies, request verdicts.
#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/error.h"

namespace tovrin::desktop {

struct Disconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

struct FreeReply {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

template <typename T>
Reply<T> makeReply(T* reply) {
  return Reply<T>(reply);
}

// A connection to the display, or "connect <display>: <cause>".
base::Result<Connection> connectDisplay(const std::string& display);

// The default screen of the connection, or null.
const xcb_screen_t* defaultScreen(xcb_connection_t* conn);

// The text of an X error (freed here), or of the connection's failure when null.
base::Error xError(xcb_connection_t* conn, xcb_generic_error_t* error);

// Waits for the server's verdict on a checked request.
base::Status checked(xcb_connection_t* conn, xcb_void_cookie_t cookie);

// Sends a reply-returning request and takes its reply, or the error.
template <typename T, typename Cookie>
base::Result<Reply<T>> request(xcb_connection_t* conn, Cookie cookie,
                               T* (*take)(xcb_connection_t*, Cookie, xcb_generic_error_t**)) {
  xcb_generic_error_t* error = nullptr;
  T* reply = take(conn, cookie, &error);
  if (reply == nullptr) return xError(conn, error);
  return makeReply(reply);
}

}  // namespace tovrin::desktop
