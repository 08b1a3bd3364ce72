/*
 * Tests logged events against a filter of one kind and several search words. The constructor does
 * the work that depends only on the filter and the buddies: it folds each word, collects the
 * buddies it names and derives the digest keys. A caller can then rule out a whole block with
 * mayMatchDigest, and test the remaining rows with matchesKind and matchesRow, which checks words
 * only. An event held as an object goes through matches, which does both and shares wordInRow with
 * the row test.
 */
#include "store/EventSearch.h"

#include "store/EventText_p.h"
#include "store/Records.h"

#include <algorithm>
#include <cstring>

namespace gw {

using namespace eventtext;

QStringList EventFilter::words() const
{
    // simplified() turns tabs and line breaks into single spaces, so " Ann \t hi " gives "Ann" and
    // "hi", and a search of blanks alone gives no words.
    return search.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

EventSearch::EventSearch(const EventFilter& filter, const QList<BuddyNames>& buddies)
    : m_filter(filter)
{
    for (const QString& word : filter.words()) {
        Word w;
        w.folded = word.toCaseFolded();
        const QByteArray utf8 = w.folded.toUtf8();
        // Left empty for a word with other letters, which containsFolded takes as the sign that no
        // ASCII text can hold it.
        if (isAscii(utf8.constData(), int(utf8.size())))
            w.ascii = utf8;
        for (const BuddyNames& buddy : buddies) {
            if (buddy.jabberID.toCaseFolded().contains(w.folded) ||
                buddy.nickname.toCaseFolded().contains(w.folded))
                w.buddies.insert(buddy.id);
        }
        w.pieces = EventDigest::keysOfWord(w.folded);
        for (qint64 id : std::as_const(w.buddies))
            w.buddyPieces.push_back(EventDigest::keyOfBuddy(id));
        m_words.push_back(std::move(w));
    }
}

bool EventSearch::containsFolded(const char* text, int bytes, const QString& foldedWord,
                                 const QByteArray& asciiWord)
{
    // Comes before the check of the text, so an empty word is found even in a null one.
    if (foldedWord.isEmpty())
        return true;
    if (!text || bytes <= 0)
        return false;
    // Plain ASCII on both sides, the usual case, is compared byte by byte; anything else is
    // case folded as Unicode text.
    if (isAscii(text, bytes)) {
        // Folded ASCII text is ASCII: a word that keeps a letter outside ASCII when folded
        // cannot be in it.
        if (asciiWord.isEmpty())
            return false;
        const char* end = text + bytes;
        // Only the text's side is lowered, as the word is already folded: "ell" is found in
        // "HELLO".
        const auto* found = std::search(text, end, asciiWord.constBegin(), asciiWord.constEnd(),
                                        [](char a, char b) { return asciiLower(a) == b; });
        return found != end;
    }
    return QString::fromUtf8(text, bytes).toCaseFolded().contains(foldedWord);
}

bool EventSearch::mayMatchDigest(QByteArrayView digest) const
{
    const auto held = [digest](EventDigest::Key key) { return EventDigest::mayHold(digest, key); };
    if (m_filter.kind != KindClass::All && !held(EventDigest::keyOfKindClass(m_filter.kind)))
        return false;
    // Each word needs all its pieces or any one of its buddies. A word without pieces passes here,
    // so it never rules a block out.
    return std::all_of(m_words.begin(), m_words.end(), [&](const Word& word) {
        return std::all_of(word.pieces.begin(), word.pieces.end(), held) ||
               std::any_of(word.buddyPieces.begin(), word.buddyPieces.end(), held);
    });
}

bool EventSearch::matchesKind(QStringView kind) const
{
    return eventkind::inClass(kind, m_filter.kind);
}

bool EventSearch::wordInRow(const Word& word, qint64 buddyId, const char* name, int nameBytes,
                            const char* kind, int kindBytes) const
{
    // The set covers the names the buddy had when the search was made, the stored name the one
    // kept with the event.
    if (word.buddies.contains(buddyId) || containsFolded(name, nameBytes, word.folded, word.ascii))
        return true;
    // Only a message has text of its own; the other kinds are found with the kind filter.
    const QByteArrayView text = messageText(kind, kindBytes);
    return !text.isEmpty() && containsFolded(text.data(), int(text.size()), word.folded, word.ascii);
}

bool EventSearch::matchesRow(qint64 buddyId, const char* name, int nameBytes, const char* kind,
                             int kindBytes) const
{
    // Words may be found in different places: "ann hi" matches the message "hi" from Ann. Without
    // words every row passes.
    return std::all_of(m_words.begin(), m_words.end(), [&](const Word& word) {
        return wordInRow(word, buddyId, name, nameBytes, kind, kindBytes);
    });
}

bool EventSearch::matches(const Event& event, const QString& jid, const QString& nickname) const
{
    if (!matchesKind(event.kind))
        return false;
    const QByteArray name = event.buddyName.toUtf8();
    const QByteArray kind = event.kind.toUtf8();
    // No word contains a line break, so none can match across the end of the JID and the start of
    // the nickname.
    const QString buddy = jid.toCaseFolded() + QLatin1Char('\n') + nickname.toCaseFolded();
    return std::all_of(m_words.begin(), m_words.end(), [&](const Word& word) {
        return buddy.contains(word.folded) || wordInRow(word, event.buddyId, name.constData(),
                                                        int(name.size()), kind.constData(), int(kind.size()));
    });
}

} // namespace gw
