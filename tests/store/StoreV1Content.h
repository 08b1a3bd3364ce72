#pragma once

#include <QDateTime>
#include <QList>
#include <QString>

namespace gw::test {

// What the version-1 fixture (fixtures/store-v1.data) holds, as makestorev1 wrote it: every
// later store version must open it and find exactly this.
struct V1Buddy
{
    QString jid;
    QString nickname; // null and empty are different values
    bool notify;
};

struct V1Event
{
    int buddy; // index into the account's buddies, or -1 for the detached buddy
    QString kind;
    qint64 ms;         // date, UTC milliseconds
    QString buddyName; // the nickname when the event was added
};

struct V1Account
{
    QString username;
    QList<V1Buddy> buddies; // attached, in order
    QList<V1Event> log;     // what remains, oldest first
};

inline const QString kV1DetachedJid = QStringLiteral("frank@chat.example");
inline const QString kV1ErasedKind = QStringLiteral("Message: erased v1 text");

inline QList<V1Account> v1Accounts()
{
    const QString message = QStringLiteral("Message: h\u00e9llo \U0001F600 <&> \"%s\"\nsecond line");
    return {
        {QStringLiteral("alice@chat.example"),
         {{QStringLiteral("bob@chat.example"), QStringLiteral("Robert"), true},
          {QStringLiteral("carol@chat.example"), QStringLiteral("Carol \u2615 \u00e9"), false},
          {QStringLiteral("dave@chat.example"), QString(), false},
          {QStringLiteral("erin@chat.example"), QStringLiteral(""), true}},
         {{0, QStringLiteral("Online"), 1'600'000'000'000, QStringLiteral("Bob")},
          {1, QStringLiteral("Began Typing"), 1'600'000'000'000, QStringLiteral("Carol \u2615 \u00e9")},
          {-1, QStringLiteral("Online"), 1'600'000'001'000, QStringLiteral("Frank")},
          {0, message, 1'600'000'002'500, QStringLiteral("Bob")},
          {1, QStringLiteral("Paused Typing"), 1'600'000'003'000, QStringLiteral("Carol \u2615 \u00e9")},
          {2, QStringLiteral("Offline"), 1'600'000'004'000, QString()},
          {0, QStringLiteral("Offline"), 1'600'000'005'000, QStringLiteral("Robert")}}},
        {QStringLiteral("alice@other.example"),
         {{QStringLiteral("bob@chat.example"), QStringLiteral("Bobby"), true}},
         {{0, QStringLiteral("Online"), 1'600'000'000'500, QStringLiteral("Bobby")}}},
    };
}

} // namespace gw::test
