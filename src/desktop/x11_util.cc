#include "desktop/x11_util.h"

namespace tovrin::desktop {
namespace {

const char* connectionErrorText(int code) {
  switch (code) {
    case XCB_CONN_ERROR:
      return "connection failed";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      return "extension not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
      return "request too long";
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "bad display name";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "no such screen";
    default:
      return "connection closed";
  }
}

}  // namespace

base::Result<Connection> connectDisplay(const std::string& display) {
  int screen = 0;
  Connection conn(xcb_connect(display.c_str(), &screen));
  if (int code = xcb_connection_has_error(conn.get()); code != 0) {
    return base::Errorf("connect {}: {}", display, connectionErrorText(code));
  }
  return conn;
}

const xcb_screen_t* defaultScreen(xcb_connection_t* conn) {
  auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  return it.rem > 0 ? it.data : nullptr;
}

base::Error xError(xcb_connection_t* conn, xcb_generic_error_t* error) {
  if (error == nullptr) {
    int code = xcb_connection_has_error(conn);
    return base::Error(code != 0 ? connectionErrorText(code) : "no reply");
  }
  base::Error e = base::Errorf("X error {} (request {}.{})", error->error_code, error->major_code,
                               error->minor_code);
  std::free(error);
  return e;
}

base::Status checked(xcb_connection_t* conn, xcb_void_cookie_t cookie) {
  xcb_generic_error_t* error = xcb_request_check(conn, cookie);
  if (error != nullptr) return xError(conn, error);
  if (xcb_connection_has_error(conn) != 0) return xError(conn, nullptr);
  return {};
}

}  // namespace tovrin::desktop
