/*
 * Starts a separate accessibility bus for a test and reads applications over it through AT-SPI's
 * D-Bus interfaces. The bus constructor works as a chain: launcher, address, own connection,
 * registry. Each step needs the one before, and the first failure leaves its reason in m_error and
 * ends the chain. The reader then sends its requests through one call method, whose invalid
 * QVariant stands for failure, and its other methods turn that into an empty text, a null object
 * or a number of their own.
 */
#include "support/AtSpiBus.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUuid>

namespace gw::test {

namespace {

const QString kAccessible = QStringLiteral("org.a11y.atspi.Accessible");
const QString kTable = QStringLiteral("org.a11y.atspi.Table");
const QString kRegistry = QStringLiteral("org.a11y.atspi.Registry");

// The order of the candidates is the order of preference. An empty string means that none is an
// executable file.
QString firstExecutable(const QStringList& candidates)
{
    for (const QString& path : candidates) {
        const QFileInfo info(path);
        if (info.isFile() && info.isExecutable())
            return path;
    }
    return {};
}

// Reads one pair of service name and object path and moves the argument past it, so that
// children() can call it once an element. The reference must stay const: on a non-const
// QDBusArgument, beginStructure() is the overload for writing.
AtSpiObject readReference(const QDBusArgument& argument)
{
    AtSpiObject object;
    argument.beginStructure();
    argument >> object.service >> object.path;
    argument.endStructure();
    return object;
}

// A reply's (so), given bare or inside a variant.
AtSpiObject toObject(const QVariant& value)
{
    if (value.canConvert<QDBusVariant>())
        return toObject(value.value<QDBusVariant>().variant());
    if (value.canConvert<QDBusArgument>())
        return readReference(value.value<QDBusArgument>());
    // An invalid value, as after a failed call, ends here and becomes a default object.
    return {};
}

// Sets an environment variable until it goes out of scope: for one process started meanwhile.
class ScopedEnv
{
public:
    // The old value is read in the initializers, which run before the body overwrites it. The name
    // is kept as a pointer, not copied, so it must outlive the object; a string literal does.
    ScopedEnv(const char* name, const QByteArray& value)
        : m_name(name)
        , m_had(qEnvironmentVariableIsSet(name))
        , m_previous(qgetenv(name))
    {
        qputenv(name, value);
    }
    ~ScopedEnv()
    {
        // A variable that was set but empty is put back as empty, one that was unset is removed.
        // m_previous alone could not tell the two apart.
        if (m_had)
            qputenv(m_name, m_previous);
        else
            qunsetenv(m_name);
    }
    // A copy would restore the variable a second time, perhaps after someone else had changed it.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_name;
    bool m_had;
    QByteArray m_previous;
};

} // namespace

QString AtSpiBus::launcherPath()
{
    return firstExecutable({QStringLiteral("/usr/libexec/at-spi-bus-launcher"),
                            QStringLiteral("/usr/lib/at-spi2-core/at-spi-bus-launcher")});
}

QString AtSpiBus::registryPath()
{
    return firstExecutable({QStringLiteral("/usr/libexec/at-spi2-registryd"),
                            QStringLiteral("/usr/lib/at-spi2-core/at-spi2-registryd")});
}

AtSpiBus::AtSpiBus()
{
    if (!isInstalled()) {
        m_error = QStringLiteral("at-spi2-core is not installed");
        return;
    }
    QDBusConnection session = QDBusConnection::sessionBus();
    if (!session.isConnected()) {
        m_error = QStringLiteral("no session bus");
        return;
    }
    const QString busName = QStringLiteral("org.a11y.Bus");
    // Besides leaving a foreign bus alone, this keeps the wait below meaningful: with the name
    // already owned, it would succeed at once without our launcher having registered anything.
    if (session.interface()->isServiceRegistered(busName)) {
        m_error = QStringLiteral("the session bus has an accessibility bus already");
        return;
    }
    // The bus's socket goes into the runtime folder: a private one, not the user's.
    if (!m_runtime.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return;
    }
    bool started = false;
    {
        // The braces limit the changed variable to the start of the launcher. The child gets its
        // environment as it starts, and this process has its own value back right after.
        const ScopedEnv runtime("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
        started = m_launcher.start(launcherPath(), {QStringLiteral("--launch-immediately")});
    }
    if (!started) {
        m_error = QStringLiteral("at-spi-bus-launcher did not start");
        return;
    }
    // A started process is not yet a ready one. GetAddress can be asked only once the name has an
    // owner on the session bus.
    if (!waitUntil([&] { return session.interface()->isServiceRegistered(busName).value(); }, 20000)) {
        m_error = QStringLiteral("at-spi-bus-launcher did not register org.a11y.Bus");
        return;
    }
    QDBusMessage request = QDBusMessage::createMethodCall(busName, QStringLiteral("/org/a11y/bus"), busName,
                                                          QStringLiteral("GetAddress"));
    const QDBusMessage reply = session.call(request, QDBus::BlockWithGui, 20000);
    // A timeout arrives as an error message too, so the type check covers it. The check for
    // arguments guards constFirst() below.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        m_error = QStringLiteral("org.a11y.Bus.GetAddress failed: ") + reply.errorMessage();
        return;
    }
    const QString address = reply.arguments().constFirst().toString();
    // Qt hands back an existing connection when the name is already in use, so a random part makes
    // this one new each time.
    m_connection = QDBusConnection::connectToBus(address, QStringLiteral("gw-atspi-reader-") +
                                                              QUuid::createUuid().toString(QUuid::Id128));
    if (!m_connection.isConnected()) {
        m_error = QStringLiteral("cannot connect to the accessibility bus at ") + address;
        return;
    }
    // The registry is told the bus directly. Not this process: Qt's bridge, given the address
    // that way, never turns itself on (it says so before anyone listens).
    {
        const ScopedEnv bus("AT_SPI_BUS_ADDRESS", address.toUtf8());
        started = m_registry.start(registryPath(), {});
    }
    if (!started) {
        m_error = QStringLiteral("at-spi2-registryd did not start");
        return;
    }
    if (!waitUntil([&] { return m_connection.interface()->isServiceRegistered(kRegistry).value(); }, 20000)) {
        m_error = QStringLiteral("at-spi2-registryd did not register on the accessibility bus");
        return;
    }
    // Set last, after every step has succeeded, so a failed start never fills it in.
    m_address = address;
}

AtSpiBus::~AtSpiBus()
{
    // The name must be taken before the member is replaced. Our handle is dropped first, then Qt's
    // own entry under that name, and only then do the processes at the other end stop.
    const QString name = m_connection.name();
    m_connection = QDBusConnection(QString());
    if (!name.isEmpty())
        QDBusConnection::disconnectFromBus(name);
    m_registry.stop();
    // The launcher ends the bus it launched as it ends.
    m_launcher.stop();
}

QVariant AtSpiReader::call(const AtSpiObject& object, const QString& interface, const QString& method,
                           const QVariantList& arguments) const
{
    QDBusMessage message =
        QDBusMessage::createMethodCall(object.service, object.path.path(), interface, method);
    // D-Bus matches methods by signature, so the types inside the variants matter: an int goes out
    // as i, a uint as u.
    message.setArguments(arguments);
    // BlockWithGui: the application read may be this process, answering from its event loop.
    const QDBusMessage reply = m_connection.call(message, QDBus::BlockWithGui, kCallTimeoutMs);
    // The error text is written only on failure and not cleared on success, so it is worth reading
    // only after an invalid result.
    if (reply.type() != QDBusMessage::ReplyMessage) {
        m_lastError = method + QStringLiteral(" on ") + object.path.path() + QStringLiteral(": ") +
                      reply.errorName() + u' ' + reply.errorMessage();
        return {};
    }
    // A reply without arguments becomes true, so that success with nothing to say still differs
    // from the invalid failure value.
    return reply.arguments().isEmpty() ? QVariant(true) : reply.arguments().constFirst();
}

QVariant AtSpiReader::property(const AtSpiObject& object, const QString& interface, const QString& name) const
{
    const QVariant value = call(object, QStringLiteral("org.freedesktop.DBus.Properties"),
                                QStringLiteral("Get"), {interface, name});
    // Properties.Get wraps its value in a variant, which is taken off here. A failed call is
    // passed on as it is, still invalid.
    return value.canConvert<QDBusVariant>() ? value.value<QDBusVariant>().variant() : value;
}

QList<AtSpiObject> AtSpiReader::applications() const
{
    // The registry's root object has the applications registered on this bus as its children.
    return children({kRegistry, QDBusObjectPath(QStringLiteral("/org/a11y/atspi/accessible/root"))});
}

AtSpiObject AtSpiReader::application(const QString& name) const
{
    // Each name costs a call of its own. The first application that matches wins, and a default
    // object means that none did.
    for (const AtSpiObject& app : applications()) {
        if (this->name(app) == name)
            return app;
    }
    return {};
}

QString AtSpiReader::name(const AtSpiObject& object) const
{
    return property(object, kAccessible, QStringLiteral("Name")).toString();
}

QString AtSpiReader::description(const AtSpiObject& object) const
{
    return property(object, kAccessible, QStringLiteral("Description")).toString();
}

QString AtSpiReader::roleName(const AtSpiObject& object) const
{
    return call(object, kAccessible, QStringLiteral("GetRoleName")).toString();
}

bool AtSpiReader::hasState(const AtSpiObject& object, int state) const
{
    // Two 32-bit words of state bits.
    const QVariant reply = call(object, kAccessible, QStringLiteral("GetState"));
    QList<uint> words;
    if (reply.canConvert<QDBusArgument>())
        reply.value<QDBusArgument>() >> words;
    // State 35, for example, is bit 3 of word 1. After a failed call there are no words, so the
    // answer is false.
    const int word = state / 32;
    return word < words.size() && (words.at(word) & (1u << (state % 32)));
}

int AtSpiReader::childCount(const AtSpiObject& object) const
{
    return property(object, kAccessible, QStringLiteral("ChildCount")).toInt();
}

QList<AtSpiObject> AtSpiReader::children(const AtSpiObject& object) const
{
    QList<AtSpiObject> result;
    const QVariant reply = call(object, kAccessible, QStringLiteral("GetChildren"));
    if (!reply.canConvert<QDBusArgument>())
        return result;
    // Const for the same reason as in readReference: reading must pick the extracting overloads.
    const QDBusArgument argument = reply.value<QDBusArgument>();
    argument.beginArray();
    while (!argument.atEnd())
        result.append(readReference(argument));
    argument.endArray();
    return result;
}

int AtSpiReader::indexInParent(const AtSpiObject& object) const
{
    const QVariant reply = call(object, kAccessible, QStringLiteral("GetIndexInParent"));
    // -2 marks a failed call, so that it cannot be mistaken for an index of -1 in a reply.
    return reply.isValid() ? reply.toInt() : -2;
}

// Depth first, in the order of the children. The root itself is not offered to matches, and a
// default object means that nothing was found.
AtSpiObject AtSpiReader::find(const AtSpiObject& root,
                              const std::function<bool(const AtSpiObject&)>& matches) const
{
    for (const AtSpiObject& child : children(root)) {
        if (child.isNull())
            continue;
        // Asked before the role, so a table can itself be found although the search does not go
        // into it.
        if (matches(child))
            return child;
        if (roleName(child) == u"table")
            continue; // its cells are the rows' texts, maybe millions of them
        const AtSpiObject below = find(child, matches);
        if (!below.isNull())
            return below;
    }
    return {};
}

AtSpiObject AtSpiReader::findByName(const AtSpiObject& root, const QString& name) const
{
    return find(root, [&](const AtSpiObject& object) { return this->name(object) == name; });
}

int AtSpiReader::tableRows(const AtSpiObject& table) const
{
    const QVariant value = property(table, kTable, QStringLiteral("NRows"));
    // -1 for a failed read keeps it apart from an empty table, whose count is 0.
    return value.isValid() ? value.toInt() : -1;
}

int AtSpiReader::tableColumns(const AtSpiObject& table) const
{
    const QVariant value = property(table, kTable, QStringLiteral("NColumns"));
    return value.isValid() ? value.toInt() : -1;
}

AtSpiObject AtSpiReader::tableCell(const AtSpiObject& table, int row, int column) const
{
    return toObject(call(table, kTable, QStringLiteral("GetAccessibleAt"), {row, column}));
}

int AtSpiReader::tableIndexAt(const AtSpiObject& table, int row, int column) const
{
    const QVariant reply = call(table, kTable, QStringLiteral("GetIndexAt"), {row, column});
    return reply.isValid() ? reply.toInt() : -2;
}

int AtSpiReader::tableRowAtIndex(const AtSpiObject& table, int index) const
{
    const QVariant reply = call(table, kTable, QStringLiteral("GetRowAtIndex"), {index});
    return reply.isValid() ? reply.toInt() : -2;
}

QString AtSpiReader::text(const AtSpiObject& object) const
{
    // The range from 0 to -1 asks for the whole text.
    return call(object, QStringLiteral("org.a11y.atspi.Text"), QStringLiteral("GetText"), {0, -1}).toString();
}

AtSpiObject AtSpiReader::childAtPoint(const AtSpiObject& object, const QPoint& screen) const
{
    // Must be unsigned, since GetAccessibleAtPoint takes two ints and a uint.
    const uint screenCoordinates = 0; // ATSPI_COORD_TYPE_SCREEN
    return toObject(call(object, QStringLiteral("org.a11y.atspi.Component"),
                         QStringLiteral("GetAccessibleAtPoint"),
                         {screen.x(), screen.y(), screenCoordinates}));
}

bool AtSpiReader::registerEvent(const QString& event) const
{
    // The reply carries nothing, so this relies on call() turning an empty reply into a valid
    // value.
    return call({kRegistry, QDBusObjectPath(QStringLiteral("/org/a11y/atspi/registry"))}, kRegistry,
                QStringLiteral("RegisterEvent"), {event})
        .isValid();
}

} // namespace gw::test
