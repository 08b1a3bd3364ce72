// The Event Log's search test on single rows: words, case, accents, buddies and kinds.
#include "store/EventSearch.h"
#include "store/Records.h"

#include <QtTest>

using namespace gw;

// Checks the event search at two levels. The first pair of functions hands containsFolded a UTF-8
// text and a single case-folded word. The second pair builds whole searches from a kind, a string
// of words and a list of buddy names, and puts one event to them as raw row bytes and as an Event
// record. Each function ending in _data fills the table for the test of the same name, which
// QtTest runs once per row.
class TestEventSearch : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void wordsInText_data();
    void wordsInText();
    void rowsAndEvents_data();
    void rowsAndEvents();
};

void TestEventSearch::wordsInText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("word");
    QTest::addColumn<bool>("found");
    QTest::newRow("ascii, other case") << "Did you see the FLAT?"
                                       << "flat" << true;
    // The word is looked for as a plain run of characters, so it may start inside one word and end
    // inside the next: "m st" spans the space.
    QTest::newRow("inside a word") << "Elm Street"
                                   << "m st" << true;
    QTest::newRow("not there") << "Elm Street"
                               << "elms" << false;
    // The text is shorter than the word, so the scan must stop at the text's end although both
    // letters agree.
    QTest::newRow("longer than the text") << "ok"
                                          << "okay" << false;
    // Neither side is ASCII here, so the test passes no folded bytes and the match rests on the
    // folded QString.
    QTest::newRow("accented word, upper case text") << "GRÜSSE AUS MÜNCHEN"
                                                    << "münchen" << true;
    QTest::newRow("ascii word in accented text") << "Grüße aus München"
                                                 << "AUS" << true;
    // Folding changes case only. "ue" is not treated as a spelling of "ü".
    QTest::newRow("accented word in ascii text") << "Gruesse aus Muenchen"
                                                 << "ü" << false;
    // U+212A takes three bytes in UTF-8 but folds to the one-byte "k". Comparing an ASCII word
    // with the text byte by byte would miss it.
    QTest::newRow("kelvin sign folds to k") << "\u212Aelvin"
                                            << "kelvin" << true;
    // The word ends in the ordinary small sigma, which is what the capital folds to, wherever it
    // stands in the word.
    QTest::newRow("greek, final sigma") << "ΟΔΥΣΣΕΥΣ"
                                        << "οδυσσευσ" << true;
    // This character is two UTF-16 units and four UTF-8 bytes, so the two encodings count its
    // length differently.
    QTest::newRow("emoji") << "see you \U0001F600 soon"
                           << "\U0001F600 s" << true;
    // Both characters are wildcards in SQL's LIKE, but here they have to match themselves.
    QTest::newRow("percent and underscore are text") << "50% off_now"
                                                     << "% off_" << true;
    QTest::newRow("percent is not a wildcard") << "50 off"
                                               << "50%" << false;
    QTest::newRow("empty text") << ""
                                << "a" << false;
}

void TestEventSearch::wordsInText()
{
    QFETCH(QString, text);
    QFETCH(QString, word);
    QFETCH(bool, found);
    const QByteArray utf8 = text.toUtf8();
    const QString folded = word.toCaseFolded();
    const QByteArray foldedUtf8 = folded.toUtf8();
    // True when no byte has its high bit set, so the folded word is pure ASCII.
    const bool ascii =
        std::all_of(foldedUtf8.begin(), foldedUtf8.end(), [](char c) { return (c & 0x80) == 0; });
    // The folded bytes go along only for an ASCII word: "flat" is passed in both forms, "münchen"
    // as a QString with an empty array.
    QCOMPARE(EventSearch::containsFolded(utf8.constData(), int(utf8.size()), folded,
                                         ascii ? foldedUtf8 : QByteArray()),
             found);
}

void TestEventSearch::rowsAndEvents_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("words");
    QTest::addColumn<qint64>("buddyId");
    QTest::addColumn<QString>("buddyName");
    QTest::addColumn<QString>("eventKind");
    QTest::addColumn<bool>("matches");
    // The table's column is a plain int, so the kinds are cast here and cast back where the search
    // is built.
    const int all = int(KindClass::All);
    const int presence = int(KindClass::Presence);
    const int messages = int(KindClass::Messages);
    const int typing = int(KindClass::Typing);
    // Buddy 1 is bob@chat.example "Robert" now; buddy 2 is zoe@chat.example "Zoë".
    QTest::newRow("no words, every kind") << all << "" << 1LL << "Bob"
                                          << "Paused Typing" << true;
    QTest::newRow("name stored with the event") << all << "BOB" << 1LL << "Bob"
                                                << "Online" << true;
    // "rob" is in neither the stored name "Bob" nor the JID, so only the present nickname "Robert"
    // can match.
    QTest::newRow("nickname now") << all << "rob" << 1LL << "Bob"
                                  << "Online" << true;
    QTest::newRow("jid") << all << "bob@chat" << 1LL << ""
                         << "Offline" << true;
    // The names looked at are those of the event's own buddy, picked by id, not those of the whole
    // list.
    QTest::newRow("another buddy's jid") << all << "zoe@" << 1LL << "Bob"
                                         << "Online" << false;
    QTest::newRow("a departed buddy's jid") << all << "gone@" << 3LL << ""
                                            << "Online" << true;
    QTest::newRow("message text") << all << "flat" << 2LL << "Zoë"
                                  << "Message: the flat" << true;
    QTest::newRow("the kind's own name is no text") << all << "online" << 2LL << "Zoë"
                                                    << "Online" << false;
    QTest::newRow("nor the message prefix") << all << "message" << 2LL << "Zoë"
                                            << "Message: hi" << false;
    // Every word must be found, but each may be found in a different place: "zoë" in the name,
    // "FLAT" in the message.
    QTest::newRow("every word, anywhere") << all << "zoë FLAT" << 2LL << "Zoë"
                                          << "Message: the flat" << true;
    QTest::newRow("one word missing") << all << "zoë elm" << 2LL << "Zoë"
                                      << "Message: the flat" << false;
    QTest::newRow("kind online and offline") << presence << "" << 2LL << "Zoë"
                                             << "Offline" << true;
    QTest::newRow("kind presence, found online at sign-in") << presence << "" << 2LL << "Zoë"
                                                            << "Online at sign-in" << true;
    QTest::newRow("kind messages, found online at sign-in") << messages << "" << 2LL << "Zoë"
                                                            << "Online at sign-in" << false;
    QTest::newRow("the kind's name is no text, at sign-in") << all << "sign-in" << 2LL << "Zoë"
                                                            << "Online at sign-in" << false;
    // "Online" inside a message body must not make the event a presence event.
    QTest::newRow("kind online, a message") << presence << "" << 2LL << "Zoë"
                                            << "Message: Online" << false;
    QTest::newRow("kind messages") << messages << "zo" << 2LL << "Zoë"
                                   << "Message: hi" << true;
    QTest::newRow("kind messages, typing") << messages << "" << 2LL << "Zoë"
                                           << "Began Typing" << false;
    QTest::newRow("kind typing") << typing << "" << 2LL << "Zoë"
                                 << "Paused Typing" << true;
}

void TestEventSearch::rowsAndEvents()
{
    QFETCH(int, kind);
    QFETCH(QString, words);
    QFETCH(qint64, buddyId);
    QFETCH(QString, buddyName);
    QFETCH(QString, eventKind);
    QFETCH(bool, matches);
    const QList<EventSearch::BuddyNames> buddies{
        {1, QStringLiteral("bob@chat.example"), QStringLiteral("Robert")},
        {2, QStringLiteral("zoe@chat.example"), QStringLiteral("Zoë")},
        {3, QStringLiteral("gone@chat.example"), QString()}};
    const EventSearch search({KindClass(kind), words}, buddies);
    // As the store asks, on the row (with the kind tested in SQL beforehand)...
    const QByteArray name = buddyName.toUtf8();
    const QByteArray text = eventKind.toUtf8();
    // The kind is tested first, and matchesRow is not called when it fails.
    const bool row =
        search.matchesKind(eventKind) &&
        search.matchesRow(buddyId, name.constData(), int(name.size()), text.constData(), int(text.size()));
    QCOMPARE(row, matches);
    // ...and as the Event Log asks of an event just added, with its buddy's names now.
    Event event;
    event.buddyId = buddyId;
    event.buddyName = buddyName;
    event.kind = eventKind;
    // Buddy ids run from 1 in list order, so id 2 is at index 1.
    const EventSearch::BuddyNames& now = buddies.at(int(buddyId) - 1);
    QCOMPARE(search.matches(event, now.jabberID, now.nickname), matches);
    // A buddy the search has not met (added since) is found by the names given.
    const EventSearch early({KindClass(kind), words}, {});
    QCOMPARE(early.matches(event, now.jabberID, now.nickname), matches);
}

QTEST_GUILESS_MAIN(TestEventSearch)
#include "tst_eventsearch.moc"
