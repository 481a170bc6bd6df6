#include "agent/window/desktop_tray_host.h"

#include <memory>

#include "agent/window/resources.h"
#include "common/src/logger.h"
#include "platform/tray/desktop_tray.h"

namespace vesk::window {
namespace {

std::unique_ptr<platform::DesktopTray>& Tray() {
  static std::unique_ptr<platform::DesktopTray> tray;
  return tray;
}

}  // namespace

bool UseDesktopTrayWhenThere() {
  StopUsingDesktopTray();
  platform::DesktopTray::Options options;
  options.icon_image = [](int icon) -> std::optional<gfx::Surface> {
    const std::span<const uint8_t> bytes = FindResource(icon);
    if (bytes.empty())
      return std::nullopt;
    return gfx::DecodePng(bytes);
  };
  options.log = [](const std::string& line) { LOG_MAIN << line; };
  Tray() = platform::DesktopTray::Start(std::move(options));
  if (!Tray())
    return false;
  platform::SetTrayHost(Tray().get());
  return true;
}

void StopUsingDesktopTray() {
  if (!Tray())
    return;
  platform::SetTrayHost(nullptr);
  Tray().reset();
}

}  // namespace vesk::window
