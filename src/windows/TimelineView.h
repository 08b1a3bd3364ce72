#pragma once

#include "store/Records.h"

#include <QAbstractScrollArea>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QRectF>
#include <functional>
#include <optional>

class QPainter;

namespace gw {

// The presence chart of one account: a row per buddy (ticked ones first, then the most recently
// seen), its online spans as bars on an hour grid that shows 7 days at a time and scrolls back to
// the first event, and when it was last seen. Spans are read from the store for the days shown,
// a week at a time, and kept until the log changes. The hours online per day show on hover.
// Page Up and Page Down move a day, Home and End to the first day and to now; Up and Down move
// the current row, which a screen reader's focus follows; a frame shows the keyboard's focus.
class TimelineView final : public QAbstractScrollArea
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TimelineView)
public:
    using Clock = std::function<QDateTime()>;
    static constexpr int kDaysShown = 7;
    // The name and last-seen columns' smallest widths: a larger font widens them.
    static constexpr int kNameWidth = 150;
    static constexpr int kLastSeenWidth = 120;

    explicit TimelineView(Clock clock, QWidget* parent = nullptr);
    ~TimelineView() override;

    // Shows this account (or nothing); rows, last-seen times and spans read afresh.
    void setAccount(Account* account);
    // The log changed, or time went on: read afresh, keeping the scroll position.
    void reload();

    struct Row
    {
        QPointer<Buddy> buddy;
        QString name;
        bool ticked = false;
        QDateTime lastSeen; // invalid: never seen online
        bool online = false;
    };
    const QList<Row>& rows() const { return m_rows; }
    // The times shown: kDaysShown days ending at the view's right edge.
    QDateTime shownFrom() const;
    QDateTime shownTo() const;
    // Scrolls so that the shown days end at this time (clamped to the first event and now).
    void showUntil(const QDateTime& end);
    // The spans drawn in a row, clipped to the times shown.
    QList<PresenceSpan> spansShown(int row) const;
    // The text shown on hover at a point of the viewport (empty outside the bars' area).
    QString toolTipAt(const QPoint& position) const;
    // Where a row shows this time, in viewport coordinates (the middle of the row's height).
    QPoint pointAt(int row, const QDateTime& time) const;
    // "last seen" as the row shows it.
    QString lastSeenText(const Row& row) const;

    // A text of the header: an hour mark (its time in the locale's short format) or a day's
    // name, and where it is drawn in viewport coordinates.
    struct Mark
    {
        QDateTime time; // the hour marked, or the day's start (UTC)
        QString text;
        QRectF rect;
    };
    // Under the days, the hours every 1, 2, 3, 6 or 12 hours, as often as their texts fit;
    // none when not even every twelfth does.
    QList<Mark> hourMarks() const;
    // The days shown, each named at the middle of its part of the chart.
    QList<Mark> dayMarks() const;
    // Today never shows narrower than this: the shown days end at the later of the hour after
    // now and this long after today's midnight, so that today reads as a day, not a sliver.
    qint64 todayShownMs() const;

    // The row the keyboard is on (-1 when there are none): Up and Down move it, and it follows
    // its buddy when the rows are read afresh.
    int currentRow() const { return m_currentRow; }
    void setCurrentRow(int row); // clamped to the rows, and scrolled into view
    // Where a row is drawn, in viewport coordinates.
    QRect rowRect(int row) const;
    // What a screen reader is told of a row: when it was last seen ("last seen Tue 14:03",
    // "online now", "never seen"), and its spans on the last day shown ("Tue 17 Dec: online
    // 09:12-11:40, 14:03-now").
    QString lastSeenSpoken(int row) const;
    QString daySpansSpoken(int row) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    // Tells a screen reader that the current row moved (focus) or that its text changed.
    void announceCurrentRow(bool moved);
    QDateTime now() const;
    // The whole span (not clipped to the times shown) that a row's bar shows at this time,
    // within slack milliseconds of it.
    std::optional<PresenceSpan> spanAt(const Buddy* buddy, qint64 at, qint64 slack) const;
    QString spanText(const PresenceSpan& span, const QDate& day) const;
    int hourStep() const;
    int rowHeight() const;
    int headerHeight() const;
    int chartLeft() const;
    int nameWidth() const;
    int lastSeenWidth() const;
    qreal pixelsPerHour() const;
    qint64 rangeStartMs() const; // the first event's day, local midnight
    qint64 rangeEndMs() const;   // now, up to the next full hour
    qint64 viewStartMs() const;
    void updateScrollBars();
    // Spans of a buddy over one week-long chunk (counted from the epoch), read on first use.
    const QList<PresenceSpan>& chunk(const Buddy* buddy, qint64 index) const;
    QList<PresenceSpan> spans(const Buddy* buddy, qint64 fromMs, qint64 toMs) const;
    qreal snap(qreal logical) const; // to the nearest device pixel
    // The picture in four layers, each over the one before: the rows' bands, the hour grid, the
    // rows themselves (name, last seen, bars), and the header of days over them.
    struct Canvas;
    Canvas canvas() const;
    void paintRowBands(QPainter& painter, const Canvas& c) const;
    void paintHourGrid(QPainter& painter, const Canvas& c) const;
    void paintRows(QPainter& painter, const Canvas& c) const;
    void paintHeader(QPainter& painter, const Canvas& c) const;

    Clock m_clock;
    QPointer<Account> m_account;
    QList<Row> m_rows;
    QDateTime m_firstEvent;
    QDateTime m_now; // read once per reload, so one picture shows one moment
    mutable QHash<QPair<qint64, qint64>, QList<PresenceSpan>> m_chunks;
    int m_currentRow = -1;
    QString m_spokenText; // the current row's day text as last told
};

} // namespace gw
