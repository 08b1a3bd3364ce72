#include "app/StatusItem.h"

#include "platform/WindowSystem.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QHash>
#include <QIconEngine>
#include <QImageReader>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

// The artwork lives in a static library: its resources must be registered by hand.
static void initGlimwatchResources()
{
    Q_INIT_RESOURCE(glimwatch);
}

namespace gw {

namespace {

// Whether Qt shows the tray as a StatusNotifierItem, its menu exported over D-Bus (KDE Plasma,
// GNOME with the AppIndicator extension): Qt chooses it when a StatusNotifierWatcher runs with a
// host registered, and falls back to an XEmbed icon with a menu of its own otherwise. One
// property read, which the bus answers at once when no watcher runs; bounded, so a watcher that
// hangs may not hold the launch for long.
bool trayMenuGoesOverDBus()
{
    constexpr int kWatcherTimeoutMs = 1000;
    QDBusMessage get = QDBusMessage::createMethodCall(
        QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("/StatusNotifierWatcher"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.kde.StatusNotifierWatcher")
        << QStringLiteral("IsStatusNotifierHostRegistered");
    get.setAutoStartService(false);
    const QDBusMessage reply = QDBusConnection::sessionBus().call(get, QDBus::Block, kWatcherTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    return qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant().toBool();
}

// The tray's artwork, each size read when the tray first asks for it: an XEmbed tray draws one
// size, so the launch reads one image instead of ten; a StatusNotifierItem host gets every size.
// The Selected mode (hosts that draw the selected state themselves) shows the second artwork.
// Read as PNG alone: a reader left to find the format asks every image format plugin (SVG, GIF,
// ICO, JPEG) and a bare file name every icon engine plugin, loading them and keeping them for good.
class TrayArtwork final : public QIconEngine
{
public:
    TrayArtwork(const QString& normal, const QString& selected)
        : m_baseNames{normal, selected}
    {}

    QIconEngine* clone() const override { return new TrayArtwork(*this); }
    QString key() const override { return QStringLiteral("GlimwatchTrayArtwork"); }

    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override
    {
        QList<QSize> sizes;
        for (int side : kSides)
            sizes.append(QSize(side, side));
        return sizes;
    }

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override
    {
        const int side = sideFor(size);
        return QSize(side, side).boundedTo(size);
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) override
    {
        const QPixmap read = artwork(sideFor(size), mode == QIcon::Selected);
        if (read.isNull() || (read.width() <= size.width() && read.height() <= size.height()))
            return read;
        return read.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override
    {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        painter->drawPixmap(rect, pixmap((QSizeF(rect.size()) * ratio).toSize(), mode, state));
    }

private:
    static constexpr std::array<int, 5> kSides{16, 22, 24, 32, 48};

    // The smallest drawn size that covers the one asked for, else the largest.
    static int sideFor(const QSize& size)
    {
        const int wanted = qMax(size.width(), size.height());
        for (int side : kSides) {
            if (side >= wanted)
                return side;
        }
        return kSides.back();
    }

    QPixmap artwork(int side, bool selected)
    {
        QHash<int, QPixmap>& read = m_read[selected ? 1 : 0];
        if (const auto found = read.constFind(side); found != read.cend())
            return *found;
        QImageReader reader(QStringLiteral(":/icons/%1-%2.png").arg(m_baseNames[selected ? 1 : 0]).arg(side),
                            "png");
        reader.setAutoDetectImageFormat(false);
        const QPixmap pixmap = QPixmap::fromImage(reader.read());
        read.insert(side, pixmap);
        return pixmap;
    }

    std::array<QString, 2> m_baseNames;
    std::array<QHash<int, QPixmap>, 2> m_read;
};

} // namespace

StatusItem::StatusItem() = default;
StatusItem::StatusItem(StatusItem&&) noexcept = default;
StatusItem& StatusItem::operator=(StatusItem&&) noexcept = default;

StatusItem::~StatusItem() = default;

StatusItem StatusItem::show()
{
    initGlimwatchResources();
    StatusItem item;
    item.menu = std::make_unique<QMenu>();
    item.icon = std::make_unique<QSystemTrayIcon>();
    // QIcon takes each engine and deletes it with the icon's last copy; nothing is read yet.
    const QString inverted = QStringLiteral("facebookmini_inverted");
    item.artwork[0] = QIcon(new TrayArtwork(QStringLiteral("facebookmini"), inverted));
    item.artwork[1] = QIcon(new TrayArtwork(inverted, inverted));
    item.icon->setContextMenu(item.menu.get());
    item.icon->setToolTip(QStringLiteral("Glimwatch"));
    item.icon->setIcon(item.artwork[0]);
    item.icon->show();
    sendWindowSystemRequests();
    // Qt asked the same question as it made the icon and keeps its answer; asked again once the
    // icon is on its way, so that the round trip is not in its path.
    item.menuOverDBus = trayMenuGoesOverDBus();
    return item;
}

} // namespace gw
