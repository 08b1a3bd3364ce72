#pragma once

#include "store/EventKind.h"

#include <QByteArrayView>
#include <algorithm>
#include <cstring>

namespace gw {

// How the search reads an event's row, shared by the test of each row (EventSearch) and the
// summaries of blocks of rows (EventDigest), which must agree on it byte for byte.
namespace eventtext {

inline constexpr const char* kMessagePrefix = eventkind::kMessagePrefix.data();
inline constexpr int kMessagePrefixBytes = int(eventkind::kMessagePrefix.size());

inline char asciiLower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

inline bool isAscii(const char* text, int bytes)
{
    return std::all_of(text, text + bytes,
                       [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; });
}

// A message's own text, after "Message: " in its kind; empty for any other kind (the kinds'
// names are not searched) and for a message without text. UTF-8.
inline QByteArrayView messageText(const char* kind, int kindBytes)
{
    if (!kind || kindBytes <= kMessagePrefixBytes ||
        std::memcmp(kind, kMessagePrefix, kMessagePrefixBytes) != 0)
        return {};
    return QByteArrayView(kind + kMessagePrefixBytes, kindBytes - kMessagePrefixBytes);
}

} // namespace eventtext
} // namespace gw
