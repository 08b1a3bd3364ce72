#include "notify/GWNotifications.h"

#include "core/SharedInstance.h"
#include "notify/DesktopNotificationService.h"
#include "notify/GWNotificationWindow.h"

#include <QDBusConnection>
#include <QElapsedTimer>
#include <algorithm>
#include <array>

namespace gw {

namespace {

constexpr std::array<const char*, 8> kTitles{QT_TRANSLATE_NOOP("gw::GWNotifications", "Buddy Online"),
                                             QT_TRANSLATE_NOOP("gw::GWNotifications", "Buddy Offline"),
                                             QT_TRANSLATE_NOOP("gw::GWNotifications", "Message Received"),
                                             QT_TRANSLATE_NOOP("gw::GWNotifications", "Signed Online"),
                                             QT_TRANSLATE_NOOP("gw::GWNotifications", "Signed Offline"),
                                             QT_TRANSLATE_NOOP("gw::GWNotifications", "Signon Failed"),
                                             QT_TRANSLATE_NOOP("gw::GWNotifications", "Typing"),
                                             QT_TRANSLATE_NOOP("gw::GWNotifications", "Stopped Typing")};

// The types notices are made of, one title each.
bool hasTitle(int type)
{
    return type >= 0 && static_cast<std::size_t>(type) < kTitles.size();
}

// A notice is a glance, and its text comes from peers: a megabyte-long or thousand-line message
// would make a pop-up taller than any screen (and a window buffer of hundreds of megabytes).
// The event log keeps the whole message; a notice shows its start.
constexpr qsizetype kMaxNoticeCharacters = 500;
constexpr qsizetype kMaxNoticeLines = 8;

// The user's own session: signed on, signed off, sign-on failed. At most one a connection
// attempt, and each tells something no summary should hide.
bool isSessionNotice(int type)
{
    return type == static_cast<int>(NoticeType::SignedOnline) ||
           type == static_cast<int>(NoticeType::SignedOffline) ||
           type == static_cast<int>(NoticeType::SignonFailed);
}

} // namespace

QString GWNotifications::noticeText(const QString& message)
{
    qsizetype cut = message.size();
    qsizetype lines = 1;
    for (qsizetype i = 0; i < message.size() && i < cut; ++i) {
        if (message.at(i) == u'\n' && ++lines > kMaxNoticeLines)
            cut = i;
    }
    cut = std::min(cut, kMaxNoticeCharacters);
    if (cut == message.size())
        return message;
    if (cut > 0 && message.at(cut - 1).isHighSurrogate())
        --cut;
    return message.left(cut) + QChar(0x2026); // "…"
}

GWNotifications::GWNotifications(QObject* parent)
    : GWNotifications(QDBusConnection::sessionBus(), parent)
{}

GWNotifications::GWNotifications(const QDBusConnection& bus, QObject* parent)
    : GWNotifications(bus, NotificationsOptions{}, parent)
{}

GWNotifications::GWNotifications(const QDBusConnection& bus, NotificationsOptions options, QObject* parent)
    : QObject(parent)
    , m_clock(options.clock ? std::move(options.clock)
                            : std::function<qint64()>([timer = std::make_shared<QElapsedTimer>()] {
                                  if (!timer->isValid()) // started on first use: only differences count
                                      timer->start();
                                  return timer->elapsed();
                              }))
    , m_popupTiming(options.popupTiming)
{
    m_windowTimer.setSingleShot(true);
    connect(&m_windowTimer, &QTimer::timeout, this, &GWNotifications::postDueSummary);
    // Decided once for the whole run: a service that appears or goes later changes nothing.
    if (DesktopNotificationService::isAvailable(bus)) {
        m_service = std::make_unique<DesktopNotificationService>(bus);
        m_service->requestCapabilities();
        m_service->setShowHandler([this](const NoticeSource& source) { Q_EMIT showRequested(source); });
        m_supportsDesktopNotifications = true;
    }
}

GWNotifications::~GWNotifications() = default;

GWNotifications* GWNotifications::sharedNotifications()
{
    return SharedInstance<GWNotifications>::get();
}

void GWNotifications::setSharedNotifications(GWNotifications* instance)
{
    SharedInstance<GWNotifications>::install(instance);
}

QString GWNotifications::titleForType(int type)
{
    if (!hasTitle(type))
        return {};
    return tr(kTitles[static_cast<std::size_t>(type)]);
}

void GWNotifications::notifyWithType(int type, const QString& message, const NoticeSource& source)
{
    if (!hasTitle(type))
        return;
    if (!isSessionNotice(type)) {
        // The summary of a window that ended unseen comes before what follows it.
        postDueSummary();
        const NoticeFloodBound::Decision decision = m_bound.admit(type, source, m_clock());
        armWindowTimer();
        if (decision == NoticeFloodBound::Decision::Fold)
            return;
    }
    deliver(titleForType(type), noticeText(message), source);
}

void GWNotifications::notifyProgram(const QString& title, const QString& message)
{
    deliver(title, noticeText(message), {});
}

void GWNotifications::postDueSummary()
{
    if (const auto summary = m_bound.takeDueSummary(m_clock()))
        deliver(summary->title(), noticeText(summary->message()), summary->first);
    armWindowTimer();
}

void GWNotifications::armWindowTimer()
{
    const std::optional<qint64> end = m_bound.windowEnd();
    if (!end) {
        m_windowTimer.stop();
        return;
    }
    if (m_windowTimer.isActive())
        return;
    // A timer that fires before the clock says the window is over finds nothing due and is
    // armed again for the rest.
    m_windowTimer.start(
        static_cast<int>(std::clamp<qint64>(*end - m_clock(), 0, NoticeFloodBound::kWindowMs)));
}

void GWNotifications::deliver(const QString& title, const QString& text, const NoticeSource& source)
{
    if (m_supportsDesktopNotifications)
        m_service->notify(title, text, source);
    else
        GWNotificationWindow::show(std::make_unique<GWNotificationWindow>(title, text, m_popupTiming));
}

} // namespace gw
