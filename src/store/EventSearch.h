#pragma once

#include "store/EventDigest.h"
#include "store/EventKind.h"

#include <QByteArrayView>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <vector>

namespace gw {

struct Event;

// What a filtered Event Log shows: events of one kind whose buddy or text holds every word of
// a search.
struct EventFilter
{
    KindClass kind = KindClass::All; // All, Presence, Messages or Typing
    // Words separated by white space; each must occur, in any case and anywhere (substrings
    // count), in the buddy's nickname (as the event shows it, or as it is now), its JID, or the
    // text of a message.
    QString search;

    bool isEmpty() const { return kind == KindClass::All && words().isEmpty(); }
    QStringList words() const;
    bool operator==(const EventFilter& other) const = default;
};

// A filter made ready to test many events: its words case folded, and for each word the
// buddies whose nickname or JID holds it, so most events are decided by one set lookup.
class EventSearch
{
public:
    struct BuddyNames
    {
        qint64 id = 0;
        QString jabberID;
        QString nickname;
    };
    EventSearch() = default;
    EventSearch(const EventFilter& filter, const QList<BuddyNames>& buddies);

    const EventFilter& filter() const { return m_filter; }
    bool hasWords() const { return !m_words.empty(); }

    bool matchesKind(QStringView kind) const;
    // The test of every word, on the event's row: its buddy, the buddy's name as stored with
    // it, and its kind (a message's text follows "Message: "). Texts in UTF-8.
    bool matchesRow(qint64 buddyId, const char* name, int nameBytes, const char* kind, int kindBytes) const;
    // The whole test for an event just added; jid and nickname are its buddy's now, for a buddy
    // this search has not met (empty when unknown).
    bool matches(const Event& event, const QString& jid, const QString& nickname) const;

    // Whether a block of events with this summary (EventDigest) may hold an event that passes
    // the filter (kind and words); false only when none can.
    bool mayMatchDigest(QByteArrayView digest) const;

    // Whether text holds the word, in any case; exposed for tests.
    static bool containsFolded(const char* text, int bytes, const QString& foldedWord,
                               const QByteArray& asciiWord);

private:
    struct Word
    {
        QString folded;
        QByteArray ascii; // the folded word when it is plain ASCII, else empty
        QSet<qint64> buddies;
        std::vector<EventDigest::Key> pieces;      // what a summary needs to hold the word
        std::vector<EventDigest::Key> buddyPieces; // or one of these: a buddy named by it
    };
    bool wordInRow(const Word& word, qint64 buddyId, const char* name, int nameBytes, const char* kind,
                   int kindBytes) const;
    EventFilter m_filter;
    std::vector<Word> m_words;
};

} // namespace gw
