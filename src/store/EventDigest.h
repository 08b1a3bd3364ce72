#pragma once

#include "store/EventKind.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QtGlobal>
#include <vector>

namespace gw {

// The summary of one block of event ids that lets a search skip the block: every piece of one,
// two and three bytes of the case-folded text a search looks at (the buddy's name as stored
// with the event, a message's text) and every buddy, in a Bloom filter. It can say that a block
// may hold something it does not, never the other way round, so a block it rules out is
// skipped and any other block is read.
//
// The blocks are the ids' high bits, kBlockBits below them. A block's summary is dropped in the
// transaction that adds, changes (the store's triggers) or removes (the store's removals) one
// of its events, so a summary never outlives what it summarises; summaries of full blocks are
// written again later.
class EventDigest
{
public:
    // The triggers of store version 5 shift by the same number of bits (tst_eventdigest ties them).
    static constexpr int kBlockBits = 10;
    static constexpr qint64 kBlockSize = qint64(1) << kBlockBits;
    static qint64 blockOf(qint64 id) { return id >> kBlockBits; }
    static qint64 firstIdOf(qint64 block) { return block << kBlockBits; }
    static qint64 lastIdOf(qint64 block) { return firstIdOf(block + 1) - 1; }

    using Key = quint64;
    // What a word needs to be in the block: its pieces of three bytes (or the whole word when
    // it is shorter) of its case-folded UTF-8. Empty for an empty word.
    static std::vector<Key> keysOfWord(const QString& foldedWord);
    static Key keyOfBuddy(qint64 buddyId);
    // The class of a stored kind (its UTF-8), and the key a summary holds for it.
    static KindClass kindClassOf(const char* kind, int kindBytes);
    static Key keyOfKindClass(KindClass kindClass);
    // Whether a summary may hold the key. A summary this program did not write (empty, of
    // another format) may hold anything.
    static bool mayHold(QByteArrayView digest, Key key);

    EventDigest();
    // One event's row: its buddy, the name stored with it and its kind, texts in UTF-8.
    void addEvent(qint64 buddyId, const char* name, int nameBytes, const char* kind, int kindBytes);
    // The summary to store: the filter folded to the smallest size that stays selective.
    QByteArray finish() const;

private:
    void addKey(Key key);
    void addText(const char* utf8, int bytes);
    std::vector<quint64> m_words; // the filter's bits at its largest size
};

} // namespace gw
