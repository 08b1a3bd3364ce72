/*
 * Limits a flood of notices by counting them in fixed time windows: the first kBurst of a fresh
 * window are shown, the rest are folded into a running summary. Admitting a notice and taking a
 * summary both first close windows that have ended, which moves the folded counts into a pending
 * summary that is handed out once. Nothing here runs by itself, so the caller must pass times from
 * one clock and come back at the window's end to collect the summary.
 */
#include "notify/NoticeFloodBound.h"

#include "notify/GWNotifications.h"

#include <utility>

namespace gw {

namespace {

constexpr qsizetype kMaxNameCharacters = 40;

} // namespace

QString NoticeFloodBound::shortName(const QString& name)
{
    QString out = name.left(kMaxNameCharacters);
    // The cut may split a surrogate pair. With its 40th unit a high surrogate, a 41-unit name
    // keeps 39 units before the ellipsis.
    if (!out.isEmpty() && out.size() < name.size() && out.back().isHighSurrogate())
        out.chop(1);
    for (QChar& c : out) {
        // Line and paragraph breaks, tabs and the other controls would break the summary's lines.
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
            c == QChar::ParagraphSeparator)
            c = u' ';
    }
    if (out.size() < name.size())
        out += QChar(0x2026); // "…"
    return out;
}

QString NoticeFloodBound::Summary::title() const
{
    // English has no plural rule of its own in Qt: its singular is a message of its own. Both are
    // counted messages, so a language with more forms still picks its own.
    return total == 1 ? tr("%n more notice", nullptr, total) : tr("%n more notices", nullptr, total);
}

QString NoticeFloodBound::Summary::message() const
{
    QStringList kinds;
    for (int type = 0; type < kNoticeTypes; ++type) {
        if (perType[static_cast<std::size_t>(type)] > 0)
            kinds.append(GWNotifications::titleForType(type) + QStringLiteral(": ") +
                         QString::number(perType[static_cast<std::size_t>(type)]));
    }
    QString text = kinds.join(QStringLiteral(", "));
    if (buddies.isEmpty())
        return text;
    text += u'\n';
    const QString list = buddies.join(QStringLiteral(", "));
    if (otherBuddies == 0 && !moreBuddies) {
        if (buddies.size() == 1)
            return text + tr("From %1").arg(buddies.front());
        // The two-argument arg() fills both places in one pass, so a buddy name that itself
        // contains "%2" is left as it stands.
        return text + tr("From %1 and %2")
                          .arg(buddies.mid(0, buddies.size() - 1).join(QStringLiteral(", ")), buddies.back());
    }
    if (moreBuddies)
        return text + tr("From %1 and more than %n others", nullptr, otherBuddies).arg(list);
    return text + (otherBuddies == 1 ? tr("From %1 and %n other", nullptr, otherBuddies)
                                     : tr("From %1 and %n others", nullptr, otherBuddies))
                      .arg(list);
}

NoticeFloodBound::Decision NoticeFloodBound::admit(int type, const NoticeSource& source, qint64 nowMs)
{
    closeEndedWindows(nowMs);
    if (!m_window)
        m_window = Window{nowMs, 0, false};
    ++m_window->count;
    if (!m_window->foldsAll && m_window->count <= kBurst)
        return Decision::Show;

    // The summary carries the source of the first folded notice, so its action leads to where the
    // folding began.
    if (m_folded.total == 0)
        m_folded.first = source;
    ++m_folded.total;
    if (type >= 0 && type < kNoticeTypes)
        ++m_folded.perType[static_cast<std::size_t>(type)];
    const QString& name = source.buddyName;
    // The set holds full names, so two long names that shorten to the same text still count as two
    // buddies. Once it is full, a new name only sets moreBuddies, which bounds memory while the
    // totals stay exact.
    if (!name.isEmpty() && !m_seenBuddies.contains(name)) {
        if (m_seenBuddies.size() >= kMaxDistinctBuddies) {
            m_folded.moreBuddies = true;
        } else {
            m_seenBuddies.insert(name);
            if (m_folded.buddies.size() < kNamedBuddies)
                m_folded.buddies.append(shortName(name));
            else
                ++m_folded.otherBuddies;
        }
    }
    return Decision::Fold;
}

std::optional<NoticeFloodBound::Summary> NoticeFloodBound::takeDueSummary(qint64 nowMs)
{
    closeEndedWindows(nowMs);
    return std::exchange(m_due, std::nullopt);
}

std::optional<qint64> NoticeFloodBound::windowEnd() const
{
    if (!m_window)
        return std::nullopt;
    return m_window->start + kWindowMs;
}

void NoticeFloodBound::closeEndedWindows(qint64 nowMs)
{
    // Runs at most twice: the follow-up window starts with a count of 0, so if it has ended too,
    // it is dropped without a successor.
    while (m_window && nowMs >= m_window->start + kWindowMs) {
        const Window ended = *m_window;
        if (m_folded.total > 0) {
            if (!m_due) {
                m_due = std::move(m_folded);
            } else {
                // Two windows ended unseen: one summary for both.
                m_due->total += m_folded.total;
                for (std::size_t i = 0; i < m_due->perType.size(); ++i)
                    m_due->perType[i] += m_folded.perType[i];
                for (const QString& name : std::as_const(m_folded.buddies)) {
                    if (m_due->buddies.contains(name))
                        continue;
                    if (m_due->buddies.size() < kNamedBuddies)
                        m_due->buddies.append(name);
                    else
                        ++m_due->otherBuddies;
                }
                m_due->otherBuddies += m_folded.otherBuddies;
                m_due->moreBuddies = m_due->moreBuddies || m_folded.moreBuddies;
            }
        }
        // Needed even after the move above, which leaves the old summary's contents unspecified.
        m_folded = Summary{};
        m_seenBuddies.clear();
        // A window that overflowed is followed at once by one that folds all it gets.
        if (ended.count > kBurst)
            m_window = Window{ended.start + kWindowMs, 0, true};
        else
            m_window.reset();
    }
}

} // namespace gw
