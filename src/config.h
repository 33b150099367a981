// The compiled-in application configuration: identity, the window that
// opens at start, the embedded web application, the updater's settings and
// the capability table. Nothing is read from disk at run time.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shell/app.h"

namespace brevol::config {

inline constexpr std::string_view product_name = "Brevol";
inline constexpr std::string_view version = "0.4.9";
inline constexpr std::string_view identifier = "com.tarnvale.brevol";
inline constexpr std::string_view app_scheme = "brevol";
inline constexpr std::string_view main_window = "main";
inline constexpr std::string_view customer_display = "customer-display";

struct Updater {
  std::string endpoint;
  std::string pubkey;  // Base64 of a minisign public-key file
};

struct Context {
  shell::ShellConfig shell;
  Updater updater;
};

// Builds the whole context; fails only when the embedded assets are unusable.
std::expected<Context, std::string> build_context();

shell::Capabilities capabilities();
shell::Icon window_icon();

}  // namespace brevol::config
