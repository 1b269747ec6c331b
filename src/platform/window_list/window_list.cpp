// The X11 window listing over XCB, and the fake.
#include "platform/window_list/window_list.hpp"

#include "common/text.hpp"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace tw::platform::window_list {

namespace {

struct Reply {
  void* p = nullptr;
  ~Reply() { std::free(p); }
};

xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  auto cookie = xcb_intern_atom(c, 1, static_cast<std::uint16_t>(name.size()), name.data());
  auto* r = xcb_intern_atom_reply(c, cookie, nullptr);
  if (!r) return XCB_ATOM_NONE;
  xcb_atom_t a = r->atom;
  std::free(r);
  return a;
}

class X11WindowSource final : public WindowSource {
 public:
  std::vector<TopLevelWindow> top_level_windows() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return {};
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
    if (!c) return {};
    struct Closer {
      xcb_connection_t* c;
      ~Closer() { xcb_disconnect(c); }
    } closer{c};
    if (xcb_connection_has_error(c)) return {};
    const xcb_setup_t* setup = xcb_get_setup(c);
    auto it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return {};
    xcb_window_t root = it.data->root;

    const xcb_atom_t client_list = intern(c, "_NET_CLIENT_LIST");
    const xcb_atom_t wm_pid = intern(c, "_NET_WM_PID");
    const xcb_atom_t wm_name = intern(c, "_NET_WM_NAME");
    const xcb_atom_t utf8 = intern(c, "UTF8_STRING");
    const xcb_atom_t wm_state = intern(c, "_NET_WM_STATE");
    const xcb_atom_t hidden = intern(c, "_NET_WM_STATE_HIDDEN");
    if (client_list == XCB_ATOM_NONE) return {};

    std::vector<xcb_window_t> clients;
    {
      auto cookie = xcb_get_property(c, 0, root, client_list, XCB_ATOM_WINDOW, 0, 1 << 16);
      Reply r{xcb_get_property_reply(c, cookie, nullptr)};
      auto* reply = static_cast<xcb_get_property_reply_t*>(r.p);
      if (!reply || reply->format != 32) return {};
      auto* ids = static_cast<xcb_window_t*>(xcb_get_property_value(reply));
      int n = xcb_get_property_value_length(reply) / 4;
      clients.assign(ids, ids + n);
    }

    // One round of requests for every window, then the replies: a window that vanished in
    // between answers with an error, which leaves its fields empty.
    struct Pending {
      xcb_get_property_cookie_t pid, name, state;
      xcb_get_window_attributes_cookie_t attrs;
    };
    std::vector<Pending> pending;
    pending.reserve(clients.size());
    for (xcb_window_t w : clients) {
      pending.push_back({xcb_get_property(c, 0, w, wm_pid, XCB_ATOM_CARDINAL, 0, 1),
                         xcb_get_property(c, 0, w, wm_name, utf8, 0, 1 << 14),
                         xcb_get_property(c, 0, w, wm_state, XCB_ATOM_ATOM, 0, 64),
                         xcb_get_window_attributes(c, w)});
    }
    std::vector<TopLevelWindow> out;
    out.reserve(clients.size());
    for (const auto& p : pending) {
      TopLevelWindow win;
      {
        Reply r{xcb_get_property_reply(c, p.pid, nullptr)};
        auto* reply = static_cast<xcb_get_property_reply_t*>(r.p);
        if (reply && reply->format == 32 && xcb_get_property_value_length(reply) >= 4) {
          std::uint32_t v = 0;
          std::memcpy(&v, xcb_get_property_value(reply), 4);
          win.pid = v;
        }
      }
      {
        Reply r{xcb_get_property_reply(c, p.name, nullptr)};
        auto* reply = static_cast<xcb_get_property_reply_t*>(r.p);
        if (reply && reply->format == 8) {
          std::string_view bytes(static_cast<const char*>(xcb_get_property_value(reply)),
                                 static_cast<std::size_t>(xcb_get_property_value_length(reply)));
          win.title = text::utf8_lossy(bytes);
        }
      }
      bool minimised = false;
      {
        Reply r{xcb_get_property_reply(c, p.state, nullptr)};
        auto* reply = static_cast<xcb_get_property_reply_t*>(r.p);
        if (reply && reply->format == 32 && hidden != XCB_ATOM_NONE) {
          auto* atoms = static_cast<xcb_atom_t*>(xcb_get_property_value(reply));
          int n = xcb_get_property_value_length(reply) / 4;
          for (int i = 0; i < n; ++i) minimised = minimised || atoms[i] == hidden;
        }
      }
      {
        Reply r{xcb_get_window_attributes_reply(c, p.attrs, nullptr)};
        auto* reply = static_cast<xcb_get_window_attributes_reply_t*>(r.p);
        win.visible = reply && (reply->map_state == XCB_MAP_STATE_VIEWABLE || minimised);
      }
      out.push_back(std::move(win));
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<WindowSource> system_window_source() {
  static std::shared_ptr<WindowSource> source = std::make_shared<X11WindowSource>();
  return source;
}

void FakeWindowSource::set(std::vector<TopLevelWindow> windows) {
  std::lock_guard lk(mu_);
  windows_ = std::move(windows);
}

int FakeWindowSource::listings() const {
  std::lock_guard lk(mu_);
  return listings_;
}

std::vector<TopLevelWindow> FakeWindowSource::top_level_windows() {
  std::lock_guard lk(mu_);
  ++listings_;
  return windows_;
}

}  // namespace tw::platform::window_list
