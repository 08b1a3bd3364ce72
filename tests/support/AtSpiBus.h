#pragma once

#include "support/DBusSession.h"

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QList>
#include <QPoint>
#include <QString>
#include <QTemporaryDir>
#include <QVariant>
#include <functional>

namespace gw::test {

// A private accessibility bus, as a desktop session has one: at-spi-bus-launcher on the current
// session bus (start a DBusSession first), its socket in a private folder, and the registry
// daemon on the bus it launches. Qt's bridge finds the bus on the session bus and joins it when
// QT_LINUX_ACCESSIBILITY_ALWAYS_ON is set before QApplication: set it in main().
class AtSpiBus
{
public:
    // The launcher and the registry daemon (at-spi2-core), or an empty string when missing.
    static QString launcherPath();
    static QString registryPath();
    static bool isInstalled() { return !launcherPath().isEmpty() && !registryPath().isEmpty(); }

    AtSpiBus(); // needs a QCoreApplication
    ~AtSpiBus();
    AtSpiBus(const AtSpiBus&) = delete;
    AtSpiBus& operator=(const AtSpiBus&) = delete;

    bool isValid() const { return !m_address.isEmpty() && m_connection.isConnected(); }
    QString error() const { return m_error; }
    QString address() const { return m_address; } // org.a11y.Bus.GetAddress
    // A reader's own connection to the accessibility bus.
    QDBusConnection connection() const { return m_connection; }

private:
    QTemporaryDir m_runtime;
    ManagedProcess m_launcher;
    ManagedProcess m_registry;
    QString m_address;
    QString m_error;
    QDBusConnection m_connection{QString()};
};

// An object on the accessibility bus: its application's bus name and its path.
struct AtSpiObject
{
    QString service;
    QDBusObjectPath path;
    bool isNull() const
    {
        return service.isEmpty() || path.path().isEmpty() || path.path() == u"/org/a11y/atspi/null";
    }
    bool operator==(const AtSpiObject& other) const = default;
};

// Reads the accessibility bus as a screen reader does, over D-Bus only. The calls spin the
// event loop while they wait, so the application read may live in the same process.
class AtSpiReader
{
public:
    static constexpr int kCallTimeoutMs = 20000;
    // AT-SPI's state bits (AtspiStateType).
    static constexpr int kStateFocused = 12;
    static constexpr int kStateSelected = 23;
    static constexpr int kStateShowing = 25;

    explicit AtSpiReader(const QDBusConnection& connection)
        : m_connection(connection)
    {}

    // The applications the registry knows of, and the one with this name (null when none).
    QList<AtSpiObject> applications() const;
    AtSpiObject application(const QString& name) const;

    QString name(const AtSpiObject& object) const;
    QString description(const AtSpiObject& object) const;
    QString roleName(const AtSpiObject& object) const; // "table", "list item", "password text"...
    bool hasState(const AtSpiObject& object, int state) const;
    int childCount(const AtSpiObject& object) const;
    QList<AtSpiObject> children(const AtSpiObject& object) const;
    int indexInParent(const AtSpiObject& object) const;
    // The first object below root (depth first) that matches; tables' cells are not walked.
    AtSpiObject find(const AtSpiObject& root, const std::function<bool(const AtSpiObject&)>& matches) const;
    AtSpiObject findByName(const AtSpiObject& root, const QString& name) const;

    // org.a11y.atspi.Table.
    int tableRows(const AtSpiObject& table) const;
    int tableColumns(const AtSpiObject& table) const;
    AtSpiObject tableCell(const AtSpiObject& table, int row, int column) const;
    int tableIndexAt(const AtSpiObject& table, int row, int column) const;
    int tableRowAtIndex(const AtSpiObject& table, int index) const;
    // org.a11y.atspi.Text: the whole text.
    QString text(const AtSpiObject& object) const;
    // org.a11y.atspi.Component: the child at a point of the screen.
    AtSpiObject childAtPoint(const AtSpiObject& object, const QPoint& screen) const;

    // Asks the registry to have applications send these events ("object:state-changed:").
    bool registerEvent(const QString& event) const;

    // A method call's reply (an invalid QVariant on an error, which lastError() tells).
    QVariant call(const AtSpiObject& object, const QString& interface, const QString& method,
                  const QVariantList& arguments = {}) const;
    QVariant property(const AtSpiObject& object, const QString& interface, const QString& name) const;
    QString lastError() const { return m_lastError; }

private:
    QDBusConnection m_connection;
    mutable QString m_lastError;
};

} // namespace gw::test
