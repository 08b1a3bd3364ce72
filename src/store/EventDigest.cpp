#include "store/EventDigest.h"

#include "store/EventText_p.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace gw {

namespace {

using namespace eventtext;

constexpr char kFormat = 1;           // the first byte of every summary
constexpr int kHashes = 4;            // bits set per key
constexpr int kLargestBits = 1 << 18; // 32 KiB: enough for a block of long messages
constexpr int kSmallestBits = 512;
// A summary is halved (its halves OR-ed) while no more than this share of its bits is set:
// at 40 %, a key that is not there passes four bits in about 2.6 % of blocks.
constexpr double kFullest = 0.4;

constexpr quint64 kBuddyMark = quint64(1) << 63; // and the id
constexpr quint64 kKindMark = quint64(1) << 62;  // and the kind's class

quint64 mix(quint64 key)
{
    // splitmix64's finaliser.
    key += 0x9e3779b97f4a7c15ULL;
    key = (key ^ (key >> 30)) * 0xbf58476d1ce4e5b9ULL;
    key = (key ^ (key >> 27)) * 0x94d049bb133111ebULL;
    return key ^ (key >> 31);
}

// Bit i of a filter of `bits` bits for the key; a filter halved keeps each bit at its index
// modulo the new size, so the same positions, masked, find it there.
template <typename Visit> void forEachBit(EventDigest::Key key, quint32 mask, Visit visit)
{
    const quint64 h = mix(key);
    const auto first = quint32(h);
    const auto step = quint32(h >> 32) | 1u;
    for (quint32 i = 0; i < kHashes; ++i)
        visit((first + i * step) & mask);
}

EventDigest::Key keyOfPiece(const char* piece, int bytes)
{
    EventDigest::Key key = quint64(bytes) << 24;
    for (int i = 0; i < bytes; ++i)
        key |= quint64(static_cast<unsigned char>(piece[i])) << (16 - 8 * i);
    return key;
}

// Folded as EventSearch folds text before it looks for a word in it.
QByteArray folded(const char* text, int bytes)
{
    if (isAscii(text, bytes)) {
        QByteArray lower(text, bytes);
        for (char& c : lower)
            c = asciiLower(c);
        return lower;
    }
    return QString::fromUtf8(text, bytes).toCaseFolded().toUtf8();
}

} // namespace

std::vector<EventDigest::Key> EventDigest::keysOfWord(const QString& foldedWord)
{
    const QByteArray utf8 = foldedWord.toUtf8();
    const int bytes = int(utf8.size());
    std::vector<Key> keys;
    if (bytes == 0)
        return keys;
    if (bytes < 3) {
        keys.push_back(keyOfPiece(utf8.constData(), bytes));
        return keys;
    }
    for (int i = 0; i + 3 <= bytes; ++i)
        keys.push_back(keyOfPiece(utf8.constData() + i, 3));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

EventDigest::Key EventDigest::keyOfBuddy(qint64 buddyId)
{
    return kBuddyMark | (quint64(buddyId) & ~kBuddyMark);
}

KindClass EventDigest::kindClassOf(const char* kind, int kindBytes)
{
    return eventkind::classOf(QByteArrayView(kind, kind ? kindBytes : 0));
}

EventDigest::Key EventDigest::keyOfKindClass(KindClass kindClass)
{
    // Kinds of no class were summarised as class 0 from the start; no filter asks for them.
    return kKindMark | quint64(kindClass == KindClass::Other ? 0 : int(kindClass));
}

bool EventDigest::mayHold(QByteArrayView digest, Key key)
{
    const qsizetype bytes = digest.size() - 1;
    if (bytes < kSmallestBits / 8 || bytes > kLargestBits / 8 || !std::has_single_bit(quint64(bytes)) ||
        digest[0] != kFormat)
        return true;
    const auto* bits = reinterpret_cast<const unsigned char*>(digest.data() + 1);
    bool held = true;
    forEachBit(key, quint32(bytes * 8 - 1),
               [&](quint32 bit) { held = held && (bits[bit / 8] & (1u << (bit % 8))) != 0; });
    return held;
}

EventDigest::EventDigest()
    : m_words(kLargestBits / 64, 0)
{}

void EventDigest::addKey(Key key)
{
    forEachBit(key, quint32(kLargestBits - 1),
               [this](quint32 bit) { m_words[bit / 64] |= quint64(1) << (bit % 64); });
}

void EventDigest::addText(const char* utf8, int bytes)
{
    if (!utf8 || bytes <= 0)
        return;
    const QByteArray text = folded(utf8, bytes);
    const int n = int(text.size());
    for (int i = 0; i < n; ++i) {
        for (int length = 1; length <= 3 && i + length <= n; ++length)
            addKey(keyOfPiece(text.constData() + i, length));
    }
}

void EventDigest::addEvent(qint64 buddyId, const char* name, int nameBytes, const char* kind, int kindBytes)
{
    addKey(keyOfBuddy(buddyId));
    addKey(keyOfKindClass(kindClassOf(kind, kindBytes)));
    addText(name, nameBytes);
    // Only a message has text of its own; the kinds' names are not searched.
    const QByteArrayView text = messageText(kind, kindBytes);
    addText(text.data(), int(text.size()));
}

QByteArray EventDigest::finish() const
{
    std::vector<quint64> words = m_words;
    size_t size = words.size();
    while (size * 64 > kSmallestBits) {
        const size_t half = size / 2;
        int set = 0;
        for (size_t i = 0; i < half; ++i)
            set += std::popcount(words[i] | words[i + half]);
        if (double(set) > kFullest * double(half * 64))
            break;
        for (size_t i = 0; i < half; ++i)
            words[i] |= words[i + half];
        size = half;
    }
    QByteArray digest(qsizetype(1 + size * 8), Qt::Uninitialized);
    digest[0] = kFormat;
    auto* out = reinterpret_cast<unsigned char*>(digest.data() + 1);
    // Byte by byte, low bits first, so the file reads the same on any machine.
    for (size_t i = 0; i < size; ++i) {
        for (int b = 0; b < 8; ++b)
            out[i * 8 + size_t(b)] = static_cast<unsigned char>(words[i] >> (8 * b));
    }
    return digest;
}

} // namespace gw
