# The Debian package of Glimwatch: `cpack -G DEB` in a build folder (scripts/package).
# Library dependencies come from dpkg-shlibdeps; what the program only finds at run time is
# listed here by hand.
set(CPACK_PACKAGE_NAME glimwatch)
set(CPACK_PACKAGE_VENDOR "The Glimwatch developers")
set(CPACK_PACKAGE_CONTACT "The Glimwatch developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "system-tray watcher of XMPP buddies")
set(CPACK_PACKAGE_DESCRIPTION
    "Glimwatch lives in the system tray, signs in to an XMPP chat account and watches the\n"
    "buddies: coming online, going offline, messages and typing. Every happening goes into\n"
    "the account's event log, and ticked buddies are announced by a desktop notification or\n"
    "by Glimwatch's own pop-up.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt verifies the chat server's certificate against the system's certificate authorities.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
# The password lives in a Secret Service on the session bus; without one Glimwatch still runs
# but cannot keep the password.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "default-dbus-session-bus | dbus-session-bus, gnome-keyring | kwalletmanager | keepassxc")
# Without a notification service Glimwatch shows its own pop-ups; GNOME shows tray icons only
# with the AppIndicator extension. Glimwatch's own translations are built in; Qt's, for its
# standard buttons and dialogs, come with qt6-translations-l10n.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS
    "notification-daemon, gnome-shell-extension-appindicator, qt6-translations-l10n")

include(CPack)
