#include "windows/TimelineView.h"

#include <QEvent>
#include <QHelpEvent>
#include <QLocale>
#include <QPainter>
#include <QScrollBar>
#include <QToolTip>
#include <algorithm>
#include <cmath>

namespace gw {

namespace {

constexpr qint64 kHourMs = 3'600'000;
constexpr qint64 kChunkMs = 7 * 24 * kHourMs;
constexpr qint64 kShownMs = TimelineView::kDaysShown * 24 * kHourMs;

qint64 floorDiv(qint64 a, qint64 b)
{
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

QDateTime utc(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

qint64 localMidnightMs(const QDate& day)
{
    return day.startOfDay().toMSecsSinceEpoch();
}

} // namespace

TimelineView::TimelineView(Clock clock, QWidget* parent)
    : QAbstractScrollArea(parent)
    , m_clock(clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTimeUtc(); }))
{
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    horizontalScrollBar()->setSingleStep(1);             // an hour
    horizontalScrollBar()->setPageStep(24 * kDaysShown); // a page is what is shown: a week
    m_now = now();
}

TimelineView::~TimelineView() = default;

QDateTime TimelineView::now() const
{
    return m_clock().toUTC();
}

void TimelineView::setAccount(Account* account)
{
    m_account = account;
    reload();
    horizontalScrollBar()->setValue(horizontalScrollBar()->maximum());
    verticalScrollBar()->setValue(0);
}

void TimelineView::reload()
{
    const bool atEnd = horizontalScrollBar()->value() == horizontalScrollBar()->maximum();
    const qint64 shownEnd = viewStartMs() + kShownMs;
    m_now = now();
    m_chunks.clear();
    m_rows.clear();
    m_firstEvent = m_account ? m_account->firstEventDate() : QDateTime();
    if (m_account) {
        for (Buddy* buddy : m_account->buddies()) {
            Row row;
            row.buddy = buddy;
            row.name = buddy->nickname().isEmpty() ? buddy->jabberID() : buddy->nickname();
            row.ticked = buddy->notify();
            row.lastSeen = m_account->lastSeen(buddy, m_now, &row.online);
            m_rows.append(row);
        }
    }
    std::stable_sort(m_rows.begin(), m_rows.end(), [](const Row& a, const Row& b) {
        if (a.ticked != b.ticked)
            return a.ticked;
        if (a.online != b.online)
            return a.online;
        if (a.lastSeen != b.lastSeen)
            return a.lastSeen.isValid() && (!b.lastSeen.isValid() || a.lastSeen > b.lastSeen);
        return a.name.compare(b.name, Qt::CaseInsensitive) < 0;
    });
    updateScrollBars();
    if (atEnd)
        horizontalScrollBar()->setValue(horizontalScrollBar()->maximum());
    else
        showUntil(utc(shownEnd));
    viewport()->update();
}

int TimelineView::rowHeight() const
{
    return fontMetrics().height() + 10;
}

int TimelineView::headerHeight() const
{
    return fontMetrics().height() + 12;
}

int TimelineView::chartLeft() const
{
    return kNameWidth + kLastSeenWidth;
}

qreal TimelineView::pixelsPerHour() const
{
    const int width = std::max(viewport()->width() - chartLeft() - 4, 24 * kDaysShown);
    return qreal(width) / (24 * kDaysShown);
}

qint64 TimelineView::rangeEndMs() const
{
    const qint64 ms = m_now.toMSecsSinceEpoch();
    return (floorDiv(ms, kHourMs) + 1) * kHourMs;
}

qint64 TimelineView::rangeStartMs() const
{
    const qint64 latest = rangeEndMs() - kShownMs;
    if (!m_firstEvent.isValid())
        return latest;
    return std::min(localMidnightMs(m_firstEvent.toLocalTime().date()), latest);
}

qint64 TimelineView::viewStartMs() const
{
    const QScrollBar* bar = horizontalScrollBar();
    return rangeEndMs() - kShownMs - qint64(bar->maximum() - bar->value()) * kHourMs;
}

QDateTime TimelineView::shownFrom() const
{
    return utc(viewStartMs());
}

QDateTime TimelineView::shownTo() const
{
    return utc(viewStartMs() + kShownMs);
}

void TimelineView::showUntil(const QDateTime& end)
{
    QScrollBar* bar = horizontalScrollBar();
    const qint64 back = floorDiv(rangeEndMs() - end.toMSecsSinceEpoch(), kHourMs);
    bar->setValue(int(std::clamp<qint64>(bar->maximum() - back, 0, bar->maximum())));
    viewport()->update();
}

void TimelineView::updateScrollBars()
{
    const qint64 hours = (rangeEndMs() - rangeStartMs()) / kHourMs;
    horizontalScrollBar()->setRange(0, int(std::max<qint64>(hours - 24 * kDaysShown, 0)));
    const int rowsHeight = int(m_rows.size()) * rowHeight();
    const int visible = viewport()->height() - headerHeight();
    verticalScrollBar()->setRange(0, std::max(rowsHeight - visible, 0));
    verticalScrollBar()->setPageStep(std::max(visible, 1));
    verticalScrollBar()->setSingleStep(rowHeight());
}

const QList<PresenceSpan>& TimelineView::chunk(const Buddy* buddy, qint64 index) const
{
    const QPair<qint64, qint64> key(buddy->id(), index);
    auto it = m_chunks.find(key);
    if (it != m_chunks.end())
        return *it;
    QList<PresenceSpan> read;
    const qint64 from = index * kChunkMs;
    const qint64 to = std::min((index + 1) * kChunkMs - 1, m_now.toMSecsSinceEpoch());
    if (m_account && from <= to)
        read = m_account->presenceSpans(buddy, utc(from), utc(to));
    return *m_chunks.insert(key, read);
}

QList<PresenceSpan> TimelineView::spans(const Buddy* buddy, qint64 fromMs, qint64 toMs) const
{
    QList<PresenceSpan> result;
    if (!buddy || !m_account || toMs < fromMs)
        return result;
    const qint64 nowMs = m_now.toMSecsSinceEpoch();
    bool lastGoesOn = false; // the last piece was open at the end of its chunk
    for (qint64 index = floorDiv(fromMs, kChunkMs); index <= floorDiv(toMs, kChunkMs); ++index) {
        for (const PresenceSpan& span : chunk(buddy, index)) {
            const qint64 spanEnd = span.end.toMSecsSinceEpoch();
            const qint64 start = std::max(span.start.toMSecsSinceEpoch(), fromMs);
            const qint64 end = std::min(spanEnd, toMs);
            if (end < start || (end == start && !span.open))
                continue;
            // Open: it goes on past the range, or it is still going on now.
            const bool open = spanEnd > toMs || (span.open && spanEnd >= std::min(toMs, nowMs));
            // A span that crosses from one chunk into the next is one span.
            if (lastGoesOn && !result.isEmpty() && start - result.last().end.toMSecsSinceEpoch() <= 1) {
                result.last().end = QDateTime::fromMSecsSinceEpoch(end, Qt::UTC);
                result.last().open = open;
            } else {
                result.append({QDateTime::fromMSecsSinceEpoch(start, Qt::UTC),
                               QDateTime::fromMSecsSinceEpoch(end, Qt::UTC), open});
            }
            lastGoesOn = span.open;
        }
    }
    return result;
}

QList<PresenceSpan> TimelineView::spansShown(int row) const
{
    if (row < 0 || row >= m_rows.size())
        return {};
    return spans(m_rows.at(row).buddy, viewStartMs(), viewStartMs() + kShownMs);
}

QString TimelineView::lastSeenText(const Row& row) const
{
    if (!row.lastSeen.isValid())
        return QStringLiteral("never seen");
    if (row.online)
        return QStringLiteral("online now");
    const QLocale locale;
    const QDateTime local = row.lastSeen.toLocalTime();
    const QDate today = m_now.toLocalTime().date();
    // Minutes are enough; some locales' short format has seconds too.
    const QString time =
        locale.toString(local.time(), locale.timeFormat(QLocale::ShortFormat).remove(QStringLiteral(":ss")));
    if (local.date() == today)
        return time;
    if (local.date().daysTo(today) < kDaysShown)
        return locale.dayName(local.date().dayOfWeek(), QLocale::ShortFormat) + u' ' + time;
    return locale.toString(local.date(), QLocale::ShortFormat);
}

QString TimelineView::toolTipAt(const QPoint& position) const
{
    if (position.y() < headerHeight())
        return {};
    const int row = (position.y() - headerHeight() + verticalScrollBar()->value()) / rowHeight();
    if (row < 0 || row >= m_rows.size() || !m_rows.at(row).buddy)
        return {};
    const Row& r = m_rows.at(row);
    const QLocale locale;
    if (position.x() < chartLeft()) {
        if (!r.lastSeen.isValid())
            return r.name + QStringLiteral(": never seen online");
        if (r.online)
            return r.name + QStringLiteral(": online now");
        return r.name + QStringLiteral(": last seen ") +
               locale.toString(r.lastSeen.toLocalTime(), QLocale::LongFormat);
    }
    const qint64 at = viewStartMs() + qint64((position.x() - chartLeft()) / pixelsPerHour() * kHourMs);
    if (at > m_now.toMSecsSinceEpoch())
        return {};
    const QDate day = utc(at).toLocalTime().date();
    const qint64 dayStart = localMidnightMs(day);
    const qint64 dayEnd = std::min(localMidnightMs(day.addDays(1)) - 1, m_now.toMSecsSinceEpoch());
    qint64 online = 0;
    for (const PresenceSpan& span : spans(r.buddy, dayStart, dayEnd))
        online += span.end.toMSecsSinceEpoch() - span.start.toMSecsSinceEpoch();
    const qint64 minutes = (online + 30'000) / 60'000;
    return r.name + u'\n' + locale.toString(day, QLocale::LongFormat) + QStringLiteral(": ") +
           QString::number(minutes / 60) + QStringLiteral(" h ") + QString::number(minutes % 60) +
           QStringLiteral(" min online");
}

QPoint TimelineView::pointAt(int row, const QDateTime& time) const
{
    const qreal x = chartLeft() + qreal(time.toMSecsSinceEpoch() - viewStartMs()) / kHourMs * pixelsPerHour();
    return QPoint(int(std::floor(x)),
                  headerHeight() + row * rowHeight() - verticalScrollBar()->value() + rowHeight() / 2);
}

qreal TimelineView::snap(qreal logical) const
{
    const qreal ratio = viewport()->devicePixelRatioF();
    return std::round(logical * ratio) / ratio;
}

void TimelineView::paintEvent(QPaintEvent* /*event*/)
{
    QPainter painter(viewport());
    // Edges fall on device pixels and nothing is blended: sharp at every scale factor.
    painter.setRenderHint(QPainter::Antialiasing, false);
    const QPalette pal = palette();
    const QColor base = pal.color(QPalette::Base);
    const QColor text = pal.color(QPalette::Text);
    const QColor bar = pal.color(QPalette::Highlight);
    // Grid lines and dim text are the text colour faded into the background, so they read on
    // light and dark alike.
    const auto blend = [&](qreal amount) {
        return QColor::fromRgbF(base.redF() + (text.redF() - base.redF()) * amount,
                                base.greenF() + (text.greenF() - base.greenF()) * amount,
                                base.blueF() + (text.blueF() - base.blueF()) * amount);
    };
    const QColor dim = blend(0.6);
    const qreal ratio = viewport()->devicePixelRatioF();
    const qreal line = 1.0 / ratio;

    const int w = viewport()->width();
    const int h = viewport()->height();
    const int header = headerHeight();
    const int rh = rowHeight();
    const int left = chartLeft();
    const qreal pph = pixelsPerHour();
    const qint64 start = viewStartMs();
    const qint64 end = start + kShownMs;
    const auto xAt = [&](qint64 ms) { return snap(left + qreal(ms - start) / kHourMs * pph); };
    painter.fillRect(viewport()->rect(), base);

    // Rows: a band for every other one, the name and when last seen.
    const int scroll = verticalScrollBar()->value();
    const int firstRow = std::max(0, scroll / rh);
    const int lastRow = std::min(int(m_rows.size()) - 1, (scroll + h - header) / rh);
    painter.save();
    painter.setClipRect(QRect(0, header, w, h - header));
    for (int i = firstRow; i <= lastRow; ++i) {
        const int y = header + i * rh - scroll;
        if (i % 2)
            painter.fillRect(QRect(0, y, w, rh), pal.color(QPalette::AlternateBase));
    }

    // The hour grid: a faint line every hour (every third when hours are narrow), a stronger one
    // at each local midnight.
    const int hourStep = pph >= 4 ? 1 : 3;
    for (qint64 t = floorDiv(start, kHourMs) * kHourMs; t <= end; t += kHourMs) {
        if (t < start)
            continue;
        const QDateTime local = utc(t).toLocalTime();
        const bool midnight = local.time().hour() == 0;
        if (!midnight && local.time().hour() % hourStep)
            continue;
        painter.fillRect(QRectF(xAt(t), header, line, h - header), blend(midnight ? 0.35 : 0.1));
    }

    for (int i = firstRow; i <= lastRow; ++i) {
        const Row& row = m_rows.at(i);
        const int y = header + i * rh - scroll;
        QFont font = painter.font();
        font.setBold(row.ticked);
        painter.setFont(font);
        painter.setPen(text);
        const QRect nameRect(8, y, kNameWidth - 12, rh);
        painter.drawText(nameRect, Qt::AlignVCenter | Qt::AlignLeft,
                         fontMetrics().elidedText(row.name, Qt::ElideRight, nameRect.width()));
        font.setBold(false);
        painter.setFont(font);
        painter.setPen(row.online ? text : dim);
        painter.drawText(QRect(kNameWidth, y, kLastSeenWidth - 8, rh), Qt::AlignVCenter | Qt::AlignLeft,
                         lastSeenText(row));

        const qreal top = snap(y + 4);
        const qreal bottom = snap(y + rh - 4);
        for (const PresenceSpan& span : spansShown(i)) {
            const qreal x1 = xAt(span.start.toMSecsSinceEpoch());
            const qreal x2 = std::max(xAt(span.end.toMSecsSinceEpoch()), x1 + line);
            painter.fillRect(QRectF(x1, top, x2 - x1, bottom - top), bar);
        }
    }
    painter.restore();

    // Now: a line in the bars' colour at the right end.
    const qint64 nowMs = m_now.toMSecsSinceEpoch();
    if (nowMs >= start && nowMs <= end)
        painter.fillRect(QRectF(xAt(nowMs), header, line, h - header), bar);

    // The header: the days, each named at its middle, over a rule.
    painter.fillRect(QRect(0, 0, w, header), pal.color(QPalette::Window));
    painter.setPen(pal.color(QPalette::WindowText));
    const QLocale locale;
    painter.drawText(QRect(8, 0, kNameWidth - 12, header), Qt::AlignVCenter | Qt::AlignLeft,
                     QStringLiteral("Buddy"));
    painter.drawText(QRect(kNameWidth, 0, kLastSeenWidth - 8, header), Qt::AlignVCenter | Qt::AlignLeft,
                     QStringLiteral("Last seen"));
    painter.save();
    painter.setClipRect(QRect(left, 0, w - left, header));
    for (QDate day = utc(start).toLocalTime().date(); localMidnightMs(day) < end; day = day.addDays(1)) {
        const qint64 from = std::max(localMidnightMs(day), start);
        const qint64 to = std::min(localMidnightMs(day.addDays(1)), end);
        const QRectF cell(xAt(from), 0, xAt(to) - xAt(from), header);
        QString label;
        for (const char* format : {"ddd d MMM", "ddd d", "d"}) {
            label = locale.toString(day, QString::fromLatin1(format));
            if (fontMetrics().horizontalAdvance(label) + 8 <= cell.width())
                break;
        }
        painter.drawText(cell, Qt::AlignCenter, label);
        painter.fillRect(QRectF(xAt(localMidnightMs(day)), 0, line, header), blend(0.35));
    }
    painter.restore();
    painter.fillRect(QRectF(0, snap(header - 1), w, line), blend(0.35));
    painter.fillRect(QRectF(snap(left - 1), 0, line, h), blend(0.35));
}

void TimelineView::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    updateScrollBars();
}

bool TimelineView::viewportEvent(QEvent* event)
{
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const QString tip = toolTipAt(help->pos());
        if (tip.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), tip, viewport());
        return true;
    }
    return QAbstractScrollArea::viewportEvent(event);
}

void TimelineView::scrollContentsBy(int /*dx*/, int /*dy*/)
{
    viewport()->update();
}

} // namespace gw
