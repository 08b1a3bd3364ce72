#pragma once

#include <QIcon>
#include <array>
#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace gw {

// The tray icon as the launch shows it, before the store is opened: the icon with its artwork and
// tooltip, and its menu, still empty, which the controller fills. The menu is the icon's from
// the start, so a StatusNotifierItem host that reads the menu once sees it.
struct StatusItem
{
    StatusItem();
    StatusItem(StatusItem&&) noexcept;
    StatusItem& operator=(StatusItem&&) noexcept;
    ~StatusItem();

    // Declared in this order so that the icon goes before its menu.
    std::unique_ptr<QMenu> menu;
    std::unique_ptr<QSystemTrayIcon> icon;
    std::array<QIcon, 2> artwork; // the menu closed, the menu open
    // Whether Qt shows the tray as a StatusNotifierItem, its menu exported over D-Bus.
    bool menuOverDBus = false;

    // Makes the icon and shows it, its requests sent to the display at once, so that the tray
    // embeds it while the rest of the launch goes on.
    static StatusItem show();
};

} // namespace gw
