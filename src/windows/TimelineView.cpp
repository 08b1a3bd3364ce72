#include "windows/TimelineView.h"

#include "windows/PresenceText.h"
#include "windows/TimelineAccessibility.h"

#include <QAccessible>
#include <QEvent>
#include <QHelpEvent>
#include <QKeyEvent>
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

// A time of day in the locale's short format, to the minute (some locales' have seconds).
QString shortTime(const QLocale& locale, const QTime& time)
{
    return locale.toString(time, locale.timeFormat(QLocale::ShortFormat).remove(QStringLiteral(":ss")));
}

} // namespace

TimelineView::TimelineView(Clock clock, QWidget* parent)
    : QAbstractScrollArea(parent)
    , m_clock(clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTimeUtc(); }))
{
    installTimelineAccessibility(); // before anything asks for this view's interface
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    horizontalScrollBar()->setSingleStep(1);             // an hour
    horizontalScrollBar()->setPageStep(24 * kDaysShown); // a page is what is shown: a week
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(tr("Timeline"));
    setAccessibleDescription(
        tr("When each buddy was online over the days shown. Up and Down move between the "
           "buddies, Left and Right an hour, Page Up and Page Down a day, Home to the first "
           "day, End to now."));
    viewport()->setAccessibleName(tr("Buddies online by day"));
    horizontalScrollBar()->setAccessibleName(tr("Days shown"));
    verticalScrollBar()->setAccessibleName(tr("Buddies shown"));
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
    const QPointer<Buddy> current =
        m_currentRow >= 0 && m_currentRow < m_rows.size() ? m_rows.at(m_currentRow).buddy : QPointer<Buddy>();
    QList<const Buddy*> orderBefore;
    for (const Row& row : std::as_const(m_rows))
        orderBefore << row.buddy.data();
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
    QList<const Buddy*> orderAfter;
    for (const Row& row : std::as_const(m_rows))
        orderAfter << row.buddy.data();
    // The current row stays on its buddy wherever the buddy is now sorted.
    const int previousRow = m_currentRow;
    m_currentRow = m_rows.isEmpty() ? -1 : 0;
    for (int i = 0; current && i < m_rows.size(); ++i) {
        if (m_rows.at(i).buddy == current)
            m_currentRow = i;
    }
    updateScrollBars();
    if (atEnd)
        horizontalScrollBar()->setValue(horizontalScrollBar()->maximum());
    else
        showUntil(utc(shownEnd));
    viewport()->update();
    if (orderAfter != orderBefore && QAccessible::isActive()) {
        // A screen reader's copy of the rows is stale.
        QAccessibleEvent reorder(this, QAccessible::ObjectReorder);
        QAccessible::updateAccessibility(&reorder);
    }
    announceCurrentRow(m_currentRow != previousRow);
}

int TimelineView::rowHeight() const
{
    return fontMetrics().height() + 10;
}

int TimelineView::headerHeight() const
{
    // A line of days over a line of hours.
    return 2 * fontMetrics().height() + 14;
}

int TimelineView::chartLeft() const
{
    return nameWidth() + lastSeenWidth();
}

int TimelineView::nameWidth() const
{
    // Room for a name of some 16 characters in bold, and never less than the usual width.
    QFont bold = font();
    bold.setBold(true);
    return std::max(kNameWidth, QFontMetrics(bold).averageCharWidth() * 16 + 12);
}

int TimelineView::lastSeenWidth() const
{
    // Room for the widest of the texts the column shows, whatever the font.
    const QLocale locale;
    const QDateTime sample(QDate(2000, 12, 27), QTime(23, 59));
    const QString texts[] = {tr("Last seen"), tr("never seen"), tr("online now"),
                             locale.dayName(3, QLocale::ShortFormat) + QStringLiteral(" 23:59"),
                             locale.toString(sample.date(), QLocale::ShortFormat)};
    int widest = 0;
    for (const QString& text : texts)
        widest = std::max(widest, fontMetrics().horizontalAdvance(text));
    return std::max(kLastSeenWidth, widest + 12);
}

qreal TimelineView::pixelsPerHour() const
{
    const int width = std::max(viewport()->width() - chartLeft() - 4, 24 * kDaysShown);
    return qreal(width) / (24 * kDaysShown);
}

qint64 TimelineView::rangeEndMs() const
{
    const qint64 ms = m_now.toMSecsSinceEpoch();
    const qint64 nextHour = (floorDiv(ms, kHourMs) + 1) * kHourMs;
    return std::max(nextHour, localMidnightMs(m_now.toLocalTime().date()) + todayShownMs());
}

qint64 TimelineView::todayShownMs() const
{
    // Room for today's short name ("Mon 20"), as the header writes it, in whole hours; never
    // more than half a day, which after noon is today's own share anyway. The hours after now
    // are shaded as not yet come.
    const QString name = QLocale().toString(m_now.toLocalTime().date(), QStringLiteral("ddd d"));
    const qreal needed = fontMetrics().horizontalAdvance(name) + 8;
    const auto hours = qint64(std::ceil(needed / pixelsPerHour()));
    return std::clamp<qint64>(hours, 1, 12) * kHourMs;
}

int TimelineView::hourStep() const
{
    // As often as the widest hour of the locale's format fits, with room either side.
    const QLocale locale;
    int widest = 0;
    for (const int hour : {10, 12, 22, 23})
        widest = std::max(widest, fontMetrics().horizontalAdvance(shortTime(locale, QTime(hour, 0))));
    // Midnight has no mark: every twelfth hour is noon alone, a day apart.
    for (const int step : {1, 2, 3, 6, 12}) {
        if ((step == 12 ? 24 : step) * pixelsPerHour() >= widest + 12)
            return step;
    }
    return 0;
}

QList<TimelineView::Mark> TimelineView::hourMarks() const
{
    QList<Mark> marks;
    const int step = hourStep();
    if (step == 0)
        return marks;
    const QLocale locale;
    const qint64 start = viewStartMs();
    const qint64 end = start + kShownMs;
    const qreal top = fontMetrics().height() + 6;
    const qreal height = headerHeight() - top - 2;
    for (qint64 t = floorDiv(start, kHourMs) * kHourMs; t <= end; t += kHourMs) {
        const QTime local = utc(t).toLocalTime().time();
        // Midnight is the days' rule, named above it.
        if (t < start || local.hour() == 0 || local.hour() % step != 0 || local.minute() != 0)
            continue;
        const QString text = shortTime(locale, local);
        const qreal width = fontMetrics().horizontalAdvance(text) + 4;
        const qreal x = snap(chartLeft() + qreal(t - start) / kHourMs * pixelsPerHour());
        const QRectF rect(x - width / 2, top, width, height);
        if (rect.left() >= chartLeft() && rect.right() <= viewport()->width())
            marks.append({utc(t), text, rect});
    }
    return marks;
}

QList<TimelineView::Mark> TimelineView::dayMarks() const
{
    QList<Mark> marks;
    const QLocale locale;
    const qint64 start = viewStartMs();
    const qint64 end = start + kShownMs;
    const auto xAt = [&](qint64 ms) {
        return snap(chartLeft() + qreal(ms - start) / kHourMs * pixelsPerHour());
    };
    const QDate first = utc(start).toLocalTime().date();
    const QDate last = utc(end - 1).toLocalTime().date();
    // Every whole day named alike, in the longest form whose every name fits a day; a part of
    // a day (the first, today) in a shorter one if it must, and unnamed when not even its
    // number fits.
    static constexpr const char* kForms[] = {"ddd d MMM", "ddd d", "d"};
    const auto fits = [&](const QString& name, qreal width) {
        return fontMetrics().horizontalAdvance(name) + 8 <= width;
    };
    size_t common = std::size(kForms) - 1;
    for (size_t form = 0; form < std::size(kForms); ++form) {
        bool all = true;
        for (QDate day = first; day <= last && all; day = day.addDays(1))
            all = fits(locale.toString(day, QString::fromLatin1(kForms[form])), 24 * pixelsPerHour());
        if (all) {
            common = form;
            break;
        }
    }
    for (QDate day = first; day <= last; day = day.addDays(1)) {
        const qint64 from = std::max(localMidnightMs(day), start);
        const qint64 to = std::min(localMidnightMs(day.addDays(1)), end);
        const QRectF cell(xAt(from), 0, xAt(to) - xAt(from), fontMetrics().height() + 6);
        QString label;
        for (size_t form = common; form < std::size(kForms) && label.isEmpty(); ++form) {
            const QString name = locale.toString(day, QString::fromLatin1(kForms[form]));
            if (fits(name, cell.width()))
                label = name;
        }
        marks.append({utc(localMidnightMs(day)), label, cell});
    }
    return marks;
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
        return tr("never seen");
    if (row.online)
        return tr("online now");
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
            return tr("%1: never seen online").arg(r.name);
        if (r.online) {
            const QString now = presenceText(r.buddy);
            return now.isEmpty() ? tr("%1: online now").arg(r.name)
                                 : tr("%1: online now (%2)").arg(r.name, now);
        }
        return tr("%1: last seen %2")
            .arg(r.name, locale.toString(r.lastSeen.toLocalTime(), QLocale::LongFormat));
    }
    const qint64 at = viewStartMs() + qint64((position.x() - chartLeft()) / pixelsPerHour() * kHourMs);
    if (at > m_now.toMSecsSinceEpoch())
        return {};
    // Over a bar (or within two pixels of a thin one): its whole span, from and to.
    QString spanLine;
    if (const std::optional<PresenceSpan> span = spanAt(r.buddy, at, qint64(2 / pixelsPerHour() * kHourMs)))
        spanLine = spanText(*span, utc(at).toLocalTime().date()) + u'\n';
    const QDate day = utc(at).toLocalTime().date();
    const qint64 dayStart = localMidnightMs(day);
    const qint64 dayEnd = std::min(localMidnightMs(day.addDays(1)) - 1, m_now.toMSecsSinceEpoch());
    qint64 online = 0;
    for (const PresenceSpan& span : spans(r.buddy, dayStart, dayEnd))
        online += span.end.toMSecsSinceEpoch() - span.start.toMSecsSinceEpoch();
    const qint64 minutes = (online + 30'000) / 60'000;
    return r.name + u'\n' + spanLine +
           tr("%1: %2 h %3 min online")
               .arg(locale.toString(day, QLocale::LongFormat), QString::number(minutes / 60),
                    QString::number(minutes % 60));
}

std::optional<PresenceSpan> TimelineView::spanAt(const Buddy* buddy, qint64 at, qint64 slack) const
{
    // Read around the time, further out while the span found is cut at an end of what was read
    // (the log's start and now bound it).
    const qint64 nowMs = m_now.toMSecsSinceEpoch();
    const qint64 first = rangeStartMs();
    qint64 from = at - kChunkMs;
    qint64 to = std::min(at + kChunkMs, nowMs);
    for (;;) {
        std::optional<PresenceSpan> found;
        qint64 nearest = slack + 1;
        for (const PresenceSpan& span : spans(buddy, from, to)) {
            const qint64 start = span.start.toMSecsSinceEpoch();
            const qint64 end = span.end.toMSecsSinceEpoch();
            const qint64 distance = at < start ? start - at : at > end ? at - end : 0;
            if (distance < nearest) {
                nearest = distance;
                found = span;
            }
        }
        if (!found)
            return std::nullopt;
        const bool cutBefore = found->start.toMSecsSinceEpoch() <= from && from > first;
        const bool cutAfter = found->end.toMSecsSinceEpoch() >= to && to < nowMs;
        if (!cutBefore && !cutAfter)
            return found;
        if (cutBefore)
            from -= 4 * kChunkMs;
        if (cutAfter)
            to = std::min(to + 4 * kChunkMs, nowMs);
    }
}

QString TimelineView::spanText(const PresenceSpan& span, const QDate& day) const
{
    // Times of the day pointed at by their time alone, others with their day.
    const QLocale locale;
    const auto when = [&](const QDateTime& time) -> QString {
        const QDateTime local = time.toLocalTime();
        if (local.date() == day)
            return shortTime(locale, local.time());
        return locale.toString(local.date(), QStringLiteral("ddd d MMM")) + u' ' +
               shortTime(locale, local.time());
    };
    if (span.open)
        return tr("Online since %1").arg(when(span.start));
    return tr("Online from %1 to %2").arg(when(span.start), when(span.end));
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

// What one picture is drawn with, read once: the palette's colours and the geometry.
struct TimelineView::Canvas
{
    explicit Canvas(const TimelineView& shownBy)
        : view(shownBy)
    {}

    const TimelineView& view;
    QPalette pal;
    QColor base;
    QColor text;
    QColor bar;
    QColor dim;
    qreal line = 0; // one device pixel
    int w = 0;
    int h = 0;
    int header = 0;
    int rh = 0;
    int left = 0;
    qreal pph = 0;
    qint64 start = 0;
    qint64 end = 0;
    int scroll = 0;
    int firstRow = 0;
    int lastRow = 0;

    // Grid lines and dim text are the text colour faded into the background, so they read on
    // light and dark alike.
    QColor blend(qreal amount) const
    {
        return QColor::fromRgbF(base.redF() + (text.redF() - base.redF()) * amount,
                                base.greenF() + (text.greenF() - base.greenF()) * amount,
                                base.blueF() + (text.blueF() - base.blueF()) * amount);
    }
    qreal xAt(qint64 ms) const { return view.snap(left + qreal(ms - start) / kHourMs * pph); }
    int rowTop(int row) const { return header + row * rh - scroll; }
};

TimelineView::Canvas TimelineView::canvas() const
{
    Canvas c(*this);
    c.pal = palette();
    c.base = c.pal.color(QPalette::Base);
    c.text = c.pal.color(QPalette::Text);
    c.bar = c.pal.color(QPalette::Highlight);
    c.dim = c.blend(0.6);
    c.line = 1.0 / viewport()->devicePixelRatioF();
    c.w = viewport()->width();
    c.h = viewport()->height();
    c.header = headerHeight();
    c.rh = rowHeight();
    c.left = chartLeft();
    c.pph = pixelsPerHour();
    c.start = viewStartMs();
    c.end = c.start + kShownMs;
    c.scroll = verticalScrollBar()->value();
    c.firstRow = std::max(0, c.scroll / c.rh);
    c.lastRow = std::min(int(m_rows.size()) - 1, (c.scroll + c.h - c.header) / c.rh);
    return c;
}

void TimelineView::paintEvent(QPaintEvent* /*event*/)
{
    QPainter painter(viewport());
    // Edges fall on device pixels and nothing is blended: sharp at every scale factor.
    painter.setRenderHint(QPainter::Antialiasing, false);
    const Canvas c = canvas();
    painter.fillRect(viewport()->rect(), c.base);

    painter.save();
    painter.setClipRect(QRect(0, c.header, c.w, c.h - c.header));
    paintRowBands(painter, c);
    // The hours still to come, shaded: today shows at least its name's width.
    const qint64 nowMs = m_now.toMSecsSinceEpoch();
    if (nowMs < c.end)
        painter.fillRect(QRectF(c.xAt(std::max(nowMs, c.start)), c.header, c.w, c.h - c.header),
                         c.blend(0.05));
    paintHourGrid(painter, c);
    paintRows(painter, c);
    painter.restore();

    // Now: a line in the bars' colour.
    if (nowMs >= c.start && nowMs <= c.end)
        painter.fillRect(QRectF(c.xAt(nowMs), c.header, c.line, c.h - c.header), c.bar);

    paintHeader(painter, c);

    // The keyboard's focus: a frame in the bars' colour around the whole chart.
    if (hasFocus()) {
        QPen pen(c.bar);
        pen.setWidth(2);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(viewport()->rect().adjusted(1, 1, -1, -1));
    }
}

void TimelineView::keyPressEvent(QKeyEvent* event)
{
    // A day at a time with the page keys, the whole range with Home and End; Up and Down move
    // the current row; Left and Right keep the scroll area's own step, an hour.
    QScrollBar* days = horizontalScrollBar();
    if (event->modifiers() == Qt::NoModifier) {
        switch (event->key()) {
        case Qt::Key_Up:
            setCurrentRow(std::max(m_currentRow - 1, 0));
            return;
        case Qt::Key_Down:
            setCurrentRow(m_currentRow + 1);
            return;
        case Qt::Key_Home:
            days->setValue(days->minimum());
            return;
        case Qt::Key_End:
            days->setValue(days->maximum());
            return;
        case Qt::Key_PageUp:
            days->setValue(days->value() - 24);
            return;
        case Qt::Key_PageDown:
            days->setValue(days->value() + 24);
            return;
        default:
            break;
        }
    }
    QAbstractScrollArea::keyPressEvent(event);
}

void TimelineView::focusInEvent(QFocusEvent* event)
{
    QAbstractScrollArea::focusInEvent(event);
    viewport()->update();
    // After the view's own focus, which Qt announces once this returns: the row is the last word.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (hasFocus())
                announceCurrentRow(true);
        },
        Qt::QueuedConnection);
}

void TimelineView::focusOutEvent(QFocusEvent* event)
{
    QAbstractScrollArea::focusOutEvent(event);
    viewport()->update();
}

void TimelineView::paintRowBands(QPainter& painter, const Canvas& c) const
{
    // A band for every other row.
    for (int i = c.firstRow; i <= c.lastRow; ++i) {
        if (i % 2)
            painter.fillRect(QRect(0, c.rowTop(i), c.w, c.rh), c.pal.color(QPalette::AlternateBase));
    }
    // The current row, while the keyboard is here: the bars' colour, faint.
    if (hasFocus() && m_currentRow >= c.firstRow && m_currentRow <= c.lastRow) {
        QColor mark = c.bar;
        mark.setAlphaF(0.2f);
        painter.fillRect(QRect(0, c.rowTop(m_currentRow), c.w, c.rh), mark);
    }
}

void TimelineView::paintHourGrid(QPainter& painter, const Canvas& c) const
{
    // A faint line every hour (every third when hours are narrow), a stronger one at each local
    // midnight.
    const int hourStep = c.pph >= 4 ? 1 : 3;
    for (qint64 t = floorDiv(c.start, kHourMs) * kHourMs; t <= c.end; t += kHourMs) {
        if (t < c.start)
            continue;
        const QDateTime local = utc(t).toLocalTime();
        const bool midnight = local.time().hour() == 0;
        if (!midnight && local.time().hour() % hourStep)
            continue;
        painter.fillRect(QRectF(c.xAt(t), c.header, c.line, c.h - c.header), c.blend(midnight ? 0.35 : 0.1));
    }
}

void TimelineView::paintRows(QPainter& painter, const Canvas& c) const
{
    // Each row: the name, when last seen, and the online spans as bars.
    for (int i = c.firstRow; i <= c.lastRow; ++i) {
        const Row& row = m_rows.at(i);
        const int y = c.rowTop(i);
        QFont font = painter.font();
        font.setBold(row.ticked);
        painter.setFont(font);
        painter.setPen(c.text);
        const QRect nameRect(8, y, nameWidth() - 12, c.rh);
        painter.drawText(nameRect, Qt::AlignVCenter | Qt::AlignLeft,
                         fontMetrics().elidedText(row.name, Qt::ElideRight, nameRect.width()));
        font.setBold(false);
        painter.setFont(font);
        painter.setPen(row.online ? c.text : c.dim);
        painter.drawText(QRect(nameWidth(), y, lastSeenWidth() - 8, c.rh), Qt::AlignVCenter | Qt::AlignLeft,
                         lastSeenText(row));

        const qreal top = snap(y + 4);
        const qreal bottom = snap(y + c.rh - 4);
        for (const PresenceSpan& span : spansShown(i)) {
            const qreal x1 = c.xAt(span.start.toMSecsSinceEpoch());
            const qreal x2 = std::max(c.xAt(span.end.toMSecsSinceEpoch()), x1 + c.line);
            painter.fillRect(QRectF(x1, top, x2 - x1, bottom - top), c.bar);
        }
    }
}

void TimelineView::paintHeader(QPainter& painter, const Canvas& c) const
{
    // The days, each named at its middle, over a rule.
    painter.fillRect(QRect(0, 0, c.w, c.header), c.pal.color(QPalette::Window));
    painter.setPen(c.pal.color(QPalette::WindowText));
    painter.drawText(QRect(8, 0, nameWidth() - 12, c.header), Qt::AlignVCenter | Qt::AlignLeft, tr("Buddy"));
    painter.drawText(QRect(nameWidth(), 0, lastSeenWidth() - 8, c.header), Qt::AlignVCenter | Qt::AlignLeft,
                     tr("Last seen"));
    painter.save();
    painter.setClipRect(QRect(c.left, 0, c.w - c.left, c.header));
    // Each day named at the middle of its part, and under the days the hours, in the header's
    // own text colour.
    for (const Mark& day : dayMarks()) {
        painter.drawText(day.rect, Qt::AlignCenter, day.text);
        painter.fillRect(QRectF(c.xAt(day.time.toMSecsSinceEpoch()), 0, c.line, c.header), c.blend(0.35));
    }
    for (const Mark& hour : hourMarks())
        painter.drawText(hour.rect, Qt::AlignCenter, hour.text);
    painter.restore();
    painter.fillRect(QRectF(0, snap(c.header - 1), c.w, c.line), c.blend(0.35));
    painter.fillRect(QRectF(snap(c.left - 1), 0, c.line, c.h), c.blend(0.35));
}

void TimelineView::resizeEvent(QResizeEvent* event)
{
    // Today's least width is in pixels: the range's end moves with the width. At the end, stay.
    const bool atEnd = horizontalScrollBar()->value() == horizontalScrollBar()->maximum();
    QAbstractScrollArea::resizeEvent(event);
    updateScrollBars();
    if (atEnd)
        horizontalScrollBar()->setValue(horizontalScrollBar()->maximum());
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
    announceCurrentRow(false); // the day told of may have changed
}

void TimelineView::setCurrentRow(int row)
{
    row = m_rows.isEmpty() ? -1 : std::clamp(row, 0, int(m_rows.size()) - 1);
    if (row >= 0) {
        // Into view: the rows' area is below the header.
        QScrollBar* bar = verticalScrollBar();
        const int top = row * rowHeight();
        const int visible = std::max(viewport()->height() - headerHeight(), rowHeight());
        if (top < bar->value())
            bar->setValue(top);
        else if (top + rowHeight() > bar->value() + visible)
            bar->setValue(top + rowHeight() - visible);
    }
    if (row == m_currentRow)
        return;
    m_currentRow = row;
    viewport()->update();
    announceCurrentRow(true);
}

QRect TimelineView::rowRect(int row) const
{
    return QRect(0, headerHeight() + row * rowHeight() - verticalScrollBar()->value(), viewport()->width(),
                 rowHeight());
}

QString TimelineView::lastSeenSpoken(int row) const
{
    if (row < 0 || row >= m_rows.size())
        return {};
    const Row& r = m_rows.at(row);
    if (!r.lastSeen.isValid())
        return tr("never seen");
    if (r.online)
        return tr("online now");
    return tr("last seen %1").arg(lastSeenText(r));
}

QString TimelineView::daySpansSpoken(int row) const
{
    if (row < 0 || row >= m_rows.size())
        return {};
    // The last day shown: today while the view is at its end.
    const qint64 nowMs = m_now.toMSecsSinceEpoch();
    const QDate day = utc(std::min(viewStartMs() + kShownMs - 1, nowMs)).toLocalTime().date();
    const qint64 dayStart = localMidnightMs(day);
    const qint64 dayEnd = std::min(localMidnightMs(day.addDays(1)) - 1, nowMs);
    const QLocale locale;
    const QString timeFormat = locale.timeFormat(QLocale::ShortFormat).remove(QStringLiteral(":ss"));
    const auto timeText = [&](qint64 ms) {
        return locale.toString(utc(ms).toLocalTime().time(), timeFormat);
    };
    QStringList pieces;
    for (const PresenceSpan& span : spans(m_rows.at(row).buddy, dayStart, dayEnd)) {
        const qint64 end = span.end.toMSecsSinceEpoch();
        const QString endText = span.open && end >= nowMs ? tr("now") : timeText(end);
        pieces << timeText(span.start.toMSecsSinceEpoch()) + u'-' + endText;
    }
    const QString dayText = locale.toString(day, QStringLiteral("ddd d MMM"));
    if (pieces.isEmpty())
        return tr("%1: not online").arg(dayText);
    return tr("%1: online %2").arg(dayText, pieces.join(QStringLiteral(", ")));
}

void TimelineView::announceCurrentRow(bool moved)
{
    // Only for a listening screen reader: the text reads the store.
    if (!QAccessible::isActive() || m_currentRow < 0)
        return;
    const QString text = daySpansSpoken(m_currentRow);
    if (moved) {
        m_spokenText = text;
        if (hasFocus()) {
            QAccessibleEvent focus(this, QAccessible::Focus);
            focus.setChild(m_currentRow);
            QAccessible::updateAccessibility(&focus);
        }
        return;
    }
    if (text == m_spokenText)
        return;
    QAccessibleTextUpdateEvent update(this, 0, m_spokenText, text);
    update.setChild(m_currentRow);
    m_spokenText = text;
    QAccessible::updateAccessibility(&update);
}

} // namespace gw
