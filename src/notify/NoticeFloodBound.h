#pragma once

#include <QCoreApplication>
#include <QSet>
#include <QString>
#include <QStringList>
#include <array>
#include <optional>

namespace gw {

// Where a notice comes from: the buddy it names and the event that raised it. The user's own
// session notices have none (empty name, ids 0).
struct NoticeSource
{
    QString buddyName;
    qint64 accountId = 0;
    qint64 eventId = 0;
};

// The one bound on the rate of notices, for the desktop service and the pop-ups alike, over a
// clock in milliseconds that the caller gives (tests drive it).
//
// A window opens with a notice and lasts kWindowMs. Its first kBurst notices show as they come;
// the rest fold into one summary, due when the window ends. A flood rarely stops after one
// window: when a window overflowed, the next one starts right at its end and folds every
// notice it gets into its own summary, one notice per window, until a window ends with no more
// than kBurst notices in it. At or below kBurst notices in kWindowMs nothing is ever held back.
class NoticeFloodBound
{
public:
    static constexpr int kBurst = 10;
    static constexpr qint64 kWindowMs = 5000;
    // Buddies a summary names; the rest are counted.
    static constexpr int kNamedBuddies = 3;
    // Names a summary keeps apart to count them; a hostile flood of new senders stops here.
    static constexpr int kMaxDistinctBuddies = 4096;
    static constexpr int kNoticeTypes = 8;

    enum class Decision
    {
        Show,
        Fold
    };

    struct Summary
    {
        Q_DECLARE_TR_FUNCTIONS(NoticeFloodBound)

    public:
        int total = 0;
        std::array<int, kNoticeTypes> perType{}; // folded notices by code
        QStringList buddies;                     // the first kNamedBuddies distinct ones, in order
        int otherBuddies = 0;                    // distinct buddies beyond those
        bool moreBuddies = false;                // past kMaxDistinctBuddies: more than counted
        NoticeSource first;                      // the first folded notice's source

        // "15 more notices"
        QString title() const;
        // "Buddy Online: 12, Message Received: 3\nFrom Bob, Carol, Dave and 9 others"
        // Buddy names are data: put in as arguments (never a format), shortened, control characters
        // blanked.
        QString message() const;
    };

    // Counts one notice of this code (0..7) at nowMs: shown now, or folded into the summary.
    Decision admit(int type, const NoticeSource& source, qint64 nowMs);

    // The summary of a window that has ended by nowMs, once; none when that window folded
    // nothing. Take it before admitting the next notice, so that it shows first.
    std::optional<Summary> takeDueSummary(qint64 nowMs);

    // When the open window ends; none when no window is open.
    std::optional<qint64> windowEnd() const;
    // Whether the open window has folded notices, that is, a summary will come at its end.
    bool isFolding() const { return m_window && m_folded.total > 0; }

    // A buddy name as a summary shows it: at most 40 characters, no line breaks or controls.
    static QString shortName(const QString& name);

private:
    void closeEndedWindows(qint64 nowMs);

    struct Window
    {
        qint64 start = 0;
        int count = 0;
        bool foldsAll = false; // follows a window that overflowed
    };
    std::optional<Window> m_window;
    Summary m_folded;
    QSet<QString> m_seenBuddies;
    std::optional<Summary> m_due;
};

} // namespace gw
