#pragma once

#include <QByteArrayView>
#include <QLatin1StringView>
#include <QString>
#include <QStringView>

// The kinds of events the log stores, their classes, and how SQL tells them apart. Every place
// that writes, reads, filters or summarises a kind takes its texts from here.
//
// The texts are macros as well, so that SQL statements can be put together from them when the
// program is compiled (a statement is one string literal).
#define GW_KIND_ONLINE "Online"
#define GW_KIND_OFFLINE "Offline"
// A buddy found online in the sign-in burst: online from the sign-in on, but no sign-on of its own.
#define GW_KIND_ONLINE_AT_SIGN_IN "Online at sign-in"
#define GW_KIND_MESSAGE_PREFIX "Message: " // followed by the message's text
#define GW_KIND_MESSAGE_PREFIX_BYTES "9"
#define GW_KIND_BEGAN_TYPING "Began Typing"
#define GW_KIND_PAUSED_TYPING "Paused Typing"

// SQL tests of a kind column (its name given as a string literal) for each class. The
// presence test is word for word the condition of the file's partial index event_presence,
// so that queries which name it use that index.
#define GW_SQL_KIND_IS_PRESENCE(column)                                                                      \
    column " IN ('" GW_KIND_ONLINE "', '" GW_KIND_OFFLINE "', '" GW_KIND_ONLINE_AT_SIGN_IN "')"
#define GW_SQL_KIND_IS_MESSAGE(column)                                                                       \
    "substr(" column ", 1, " GW_KIND_MESSAGE_PREFIX_BYTES ") = '" GW_KIND_MESSAGE_PREFIX "'"
#define GW_SQL_KIND_IS_TYPING(column) column " IN ('" GW_KIND_BEGAN_TYPING "', '" GW_KIND_PAUSED_TYPING "')"
// Whether the kind is in the class bound to a parameter (int(KindClass); All passes every kind).
#define GW_SQL_KIND_IN_CLASS(column, parameter)                                                              \
    "(" parameter " = 0 OR (" parameter                                                                      \
    " = 1 AND " GW_SQL_KIND_IS_PRESENCE(column) ") OR (" parameter " = 2 AND " GW_SQL_KIND_IS_MESSAGE(       \
        column) ") OR (" parameter " = 3 AND " GW_SQL_KIND_IS_TYPING(column) "))"

namespace gw {

// The classes of kinds. A stored kind is in Presence, Messages, Typing or Other; a filter asks
// for one of the first three, or All. The numbers are bound into SQL (GW_SQL_KIND_IN_CLASS)
// and kept in the search summaries (EventDigest): never renumber them.
enum class KindClass
{
    All = 0,
    Presence = 1, // "Online", "Offline" and "Online at sign-in"
    Messages = 2, // "Message: <text>"
    Typing = 3,   // "Began Typing" and "Paused Typing"
    Other = 4,    // anything else a file may hold
};

namespace eventkind {

inline constexpr QLatin1StringView kOnline{GW_KIND_ONLINE, sizeof GW_KIND_ONLINE - 1};
inline constexpr QLatin1StringView kOffline{GW_KIND_OFFLINE, sizeof GW_KIND_OFFLINE - 1};
inline constexpr QLatin1StringView kOnlineAtSignIn{GW_KIND_ONLINE_AT_SIGN_IN,
                                                   sizeof GW_KIND_ONLINE_AT_SIGN_IN - 1};
inline constexpr QLatin1StringView kMessagePrefix{GW_KIND_MESSAGE_PREFIX, sizeof GW_KIND_MESSAGE_PREFIX - 1};
inline constexpr QLatin1StringView kBeganTyping{GW_KIND_BEGAN_TYPING, sizeof GW_KIND_BEGAN_TYPING - 1};
inline constexpr QLatin1StringView kPausedTyping{GW_KIND_PAUSED_TYPING, sizeof GW_KIND_PAUSED_TYPING - 1};
static_assert(kMessagePrefix.size() == 9, "GW_KIND_MESSAGE_PREFIX_BYTES is the prefix's length");

// The kinds as the log stores them.
inline QString online()
{
    return QStringLiteral(GW_KIND_ONLINE);
}
inline QString offline()
{
    return QStringLiteral(GW_KIND_OFFLINE);
}
inline QString onlineAtSignIn()
{
    return QStringLiteral(GW_KIND_ONLINE_AT_SIGN_IN);
}
inline QString message(const QString& text)
{
    return QStringLiteral(GW_KIND_MESSAGE_PREFIX) + text;
}
inline QString typing(bool composing)
{
    return composing ? QStringLiteral(GW_KIND_BEGAN_TYPING) : QStringLiteral(GW_KIND_PAUSED_TYPING);
}

inline bool isMessage(QStringView kind)
{
    return kind.startsWith(kMessagePrefix);
}
// A message's own text (empty for any other kind).
inline QStringView messageText(QStringView kind)
{
    return isMessage(kind) ? kind.mid(kMessagePrefix.size()) : QStringView();
}

// Whether a stored kind says the buddy is online from its date on (a sign-on, or found online
// at the sign-in).
inline bool isOnline(QStringView kind)
{
    return kind == kOnline || kind == kOnlineAtSignIn;
}

// The class of a stored kind: never All.
inline KindClass classOf(QStringView kind)
{
    if (kind == kOnline || kind == kOffline || kind == kOnlineAtSignIn)
        return KindClass::Presence;
    if (isMessage(kind))
        return KindClass::Messages;
    if (kind == kBeganTyping || kind == kPausedTyping)
        return KindClass::Typing;
    return KindClass::Other;
}
// The same for a kind's UTF-8, as a row holds it.
inline KindClass classOf(QByteArrayView kind)
{
    if (kind == QByteArrayView(kOnline.data(), kOnline.size()) ||
        kind == QByteArrayView(kOffline.data(), kOffline.size()) ||
        kind == QByteArrayView(kOnlineAtSignIn.data(), kOnlineAtSignIn.size()))
        return KindClass::Presence;
    if (kind.startsWith(QByteArrayView(kMessagePrefix.data(), kMessagePrefix.size())))
        return KindClass::Messages;
    if (kind == QByteArrayView(kBeganTyping.data(), kBeganTyping.size()) ||
        kind == QByteArrayView(kPausedTyping.data(), kPausedTyping.size()))
        return KindClass::Typing;
    return KindClass::Other;
}

// Whether a stored kind passes a filter of this class (All, Presence, Messages or Typing), as
// GW_SQL_KIND_IN_CLASS decides it.
inline bool inClass(QStringView kind, KindClass filter)
{
    return filter == KindClass::All || classOf(kind) == filter;
}

} // namespace eventkind
} // namespace gw
