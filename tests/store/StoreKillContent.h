#pragma once

#include <QDateTime>
#include <QString>

namespace gw::test {

// What the killed writer stores, computed again by the test to compare byte for byte.
inline const QString kCrashAccount = QStringLiteral("alice@crash.example");
inline const QString kCrashBuddy = QStringLiteral("bob@crash.example");

// Texts of varying length with multi-byte characters, surrogate pairs and markup.
inline QString crashEventKind(int round, int n)
{
    static const QString pieces[] = {QStringLiteral("x"),          QStringLiteral("\u00e9"),
                                     QStringLiteral("\U0001F600"), QStringLiteral("<&>"),
                                     QStringLiteral("%s"),         QStringLiteral("\n")};
    QString kind = QStringLiteral("Message: r%1 n%2 ").arg(round).arg(n);
    const int length = (n * 37 + round * 11) % 400;
    for (int i = 0; i < length; ++i)
        kind += pieces[(n + i) % 6];
    return kind;
}

inline QDateTime crashEventDate(int round, int n)
{
    return QDateTime::fromMSecsSinceEpoch(1'700'000'000'000LL + round * 10'000'000LL + n, Qt::UTC);
}

inline QString crashBuddyJid(int round, int n)
{
    return QStringLiteral("r%1-%2@crash.example").arg(round).arg(n);
}

} // namespace gw::test
