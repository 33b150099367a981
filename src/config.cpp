/*
 * Builds the compiled-in context that the host starts from: the main window's spec, the capability
 * grants, the embedded web application, a drawn window icon and the updater settings taken from
 * build definitions. build_context first checks that the embedded assets hold index.html, so a
 * build without the web application fails with a message instead of returning a context.
 */
#include "config.h"

#include <cmath>

#include "embedded_assets.h"

namespace brevol::config {

namespace {

shell::WindowSpec main_window_spec() {
  shell::WindowSpec spec;
  spec.label = main_window;
  spec.url = std::string(app_scheme) + "://localhost/index.html";
  spec.title = "Brevol POS";
  spec.width = 1280;
  spec.height = 800;
  spec.hidden_title = true;
  spec.overlay_title_bar = true;
  spec.background = shell::Rgba{10, 10, 11, 255};
  return spec;
}

}  // namespace

shell::Capabilities capabilities() {
  const std::vector<std::string> both{std::string(main_window), std::string(customer_display)};
  const std::vector<std::string> main_only{std::string(main_window)};
  // The main window gets every listed command, while the customer display gets only sql load and
  // select and window close; the loop below adds the remaining window commands to the main window
  // alone.
  std::vector<shell::Grant> grants{
      {"event", "listen", main_only},
      {"event", "unlisten", main_only},
      {"opener", "open_url", main_only},
      {"sql", "execute", main_only},
      {"sql", "load", both},
      {"sql", "select", both},
      {"webview", "create_webview_window", main_only},
      {"webview", "print", main_only},
      {"window", "close", both},
  };
  for (const char* command : {"destroy", "get_all_windows", "internal_toggle_maximize", "is_fullscreen",
                              "is_maximized", "minimize", "set_focus", "set_fullscreen", "start_dragging",
                              "toggle_maximize"})
    grants.push_back({"window", command, main_only});
  // The second list allows opening only the four URLs fixed at build time and any mailto address.
  return shell::Capabilities(std::move(grants), {BREVOL_OPEN_URL_CHAT, BREVOL_OPEN_URL_STATUS,
                                                 BREVOL_OPEN_URL_FEEDBACK, BREVOL_OPEN_URL_SITE, "mailto:*"});
}

// A near-black rounded square with a light ring: the default icon of every window.
shell::Icon window_icon() {
  shell::Icon icon{32, 32, std::vector<std::uint8_t>(32 * 32 * 4)};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // Centring on 15.5 makes the shape symmetric over pixels 0 to 31; corner is the distance
      // outside an inner 20 by 20 square, so pixel (0,0) gives hypot(5.5, 5.5) ≈ 7.8 > 5.5 and
      // stays transparent, rounding the corners.
      const float dx = x - 15.5f, dy = y - 15.5f;
      const float corner = std::hypot(std::max(std::abs(dx) - 10.0f, 0.0f), std::max(std::abs(dy) - 10.0f, 0.0f));
      // Pixels within 2 of radius 8 form the light ring (236, 236, 240); every other pixel is the
      // near-black (10, 10, 11).
      const float ring = std::abs(std::hypot(dx, dy) - 8.0f);
      std::uint8_t* pixel = &icon.rgba[(y * 32 + x) * 4];
      const bool inside = corner <= 5.5f;
      const std::uint8_t shade = ring < 2.0f ? 236 : 10;
      pixel[0] = shade;
      pixel[1] = shade;
      pixel[2] = ring < 2.0f ? 240 : 11;
      pixel[3] = inside ? 255 : 0;
    }
  }
  return icon;
}

std::expected<Context, std::string> build_context() {
  shell::Assets assets(embedded_assets());
  if (assets.find("index.html") == nullptr) return std::unexpected("the embedded web application has no index.html");
  Context context;
  context.shell.identifier = identifier;
  context.shell.app_scheme = app_scheme;
  context.shell.windows = {main_window_spec()};
  context.shell.capabilities = capabilities();
  context.shell.assets = assets;
  context.shell.icon = window_icon();
  context.updater = {BREVOL_UPDATER_ENDPOINT, BREVOL_UPDATER_PUBKEY};
  return context;
}

}  // namespace brevol::config
