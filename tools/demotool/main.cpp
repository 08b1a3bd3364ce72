// demotool: helps the demo show Glimwatch with something in it.
//   demotool seed ACCOUNT JID=NAME...   a week of simulated history in the store
//   demotool open log|timeline          asks the running Glimwatch to open that window
#include "app/SecondLaunch.h"
#include "store/GWDataManager.h"
#include "store/Records.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QRandomGenerator>
#include <QStringList>
#include <cstdio>
#include <iterator>

namespace {

// Returns 2 for a wrong command line, which scripts can tell from the 1 of a command that failed.
int usage()
{
    std::fputs("usage: demotool seed ACCOUNT JID=NAME...\n"
               "       demotool open log|timeline\n"
               "seed writes a week of simulated sessions, presences, messages and typing for these\n"
               "buddies (ticked) into the store of $XDG_DATA_HOME/Glimwatch, through the store's own\n"
               "code; an account that already has events is left alone.\n"
               "open asks the running Glimwatch of this data folder to open its Event Log or Timeline.\n",
               stderr);
    return 2;
}

// Entries can be added or removed freely: seed takes the range of its index from the size of the
// array.
const char* const kLines[] = {
    "Morning! Coffee later?",
    "Did you see the match?",
    "Running late, sorry",
    "Sounds good",
    "Can you send me the photos?",
    "On my way",
    "Back home now",
    "Good night!",
};

// Returns 0 when the history was written or the account already had events, and 1 when the store
// or the account is not available.
int seed(const QString& username, const QStringList& buddyArgs)
{
    gw::GWDataManager store;
    if (!store.isPersistent()) {
        std::fputs("demotool: the store could not be opened\n", stderr);
        return 1;
    }
    gw::Account* account = store.accountForUsername(username);
    if (!account)
        return 1;
    // Comes before any buddy is touched, so a second run neither doubles the history nor changes
    // the buddies, and still counts as success.
    if (account->eventCount() > 0)
        return 0;
    QList<gw::Buddy*> buddies;
    for (const QString& given : buddyArgs) {
        // Splits at the first '=': "bob@localhost=Bob" gives the JID and the name "Bob". Without
        // one the JID serves as the name too.
        const qsizetype eq = given.indexOf(u'=');
        const QString jid = eq < 0 ? given : given.left(eq);
        const QString name = eq < 0 ? given : given.mid(eq + 1);
        gw::Buddy* buddy = account->firstBuddyWithJID(jid);
        // A buddy already in the account is reused under its present name; the name given here
        // counts only for new ones.
        if (!buddy)
            buddy = account->addBuddyWithJID(jid, name);
        buddy->setNotify(true);
        buddies.append(buddy);
    }
    store.saveContext();

    // The same week every time: a fixed seed. Each day a session from morning to late evening;
    // every buddy comes and goes a few times in it, and talks now and then.
    QRandomGenerator random(20240514);
    const QDateTime now = QDateTime::currentDateTime();
    const QDate today = now.date();
    int written = 0;
    // From seven days ago to yesterday, oldest first; today gets no events.
    for (int daysBack = 7; daysBack >= 1; --daysBack) {
        const QDate day = today.addDays(-daysBack);
        // The upper bound is excluded, so sign-on falls between 07:00 and 07:49 and sign-off
        // between 23:00 and 23:49. Times are chosen in local time, to look right on the clock, and
        // converted to UTC when stored.
        const QDateTime signOn(day, QTime(7, random.bounded(0, 50)));
        const QDateTime signOff(day, QTime(23, random.bounded(0, 50)));
        account->addSessionMark(true, signOn.toUTC());
        // Each buddy's day is written in one go, so events of different buddies are not added in
        // order of time; their timestamps carry the order.
        for (gw::Buddy* buddy : std::as_const(buddies)) {
            QDateTime at = signOn.addSecs(random.bounded(20, 180) * 60);
            // One to three visits; fewer if the next would start after sign-off.
            const int visits = random.bounded(1, 4);
            for (int visit = 0; visit < visits && at < signOff; ++visit) {
                buddy->addEventOfKind(QStringLiteral("Online"), at.toUTC());
                QDateTime leave = at.addSecs(random.bounded(20, 240) * 60);
                // One visit in three on average has a message.
                if (random.bounded(3) == 0) {
                    // At most 14 minutes after arriving, and the message follows 40 seconds later.
                    // A visit lasts at least 20 minutes, so both come before the buddy leaves.
                    const QDateTime typing = at.addSecs(random.bounded(1, 15) * 60);
                    buddy->addEventOfKind(QStringLiteral("Began Typing"), typing.toUTC());
                    const char* line = kLines[random.bounded(int(std::size(kLines)))];
                    buddy->addEventOfKind(QStringLiteral("Message: ") + QString::fromUtf8(line),
                                          typing.addSecs(40).toUTC());
                    written += 2;
                }
                // Now and then a buddy is still online when the session ends: the sign-off ends it.
                if (leave >= signOff || random.bounded(8) == 0) {
                    // Counts the Online event alone, as no Offline is written. The break matters:
                    // another visit would add a second Online with no Offline between them.
                    ++written;
                    break;
                }
                buddy->addEventOfKind(QStringLiteral("Offline"), leave.toUTC());
                // Online and Offline; a visit with a message therefore adds 4. Session marks are
                // not part of the count.
                written += 2;
                at = leave.addSecs(random.bounded(30, 300) * 60);
            }
        }
        account->addSessionMark(false, signOff.toUTC());
    }
    std::printf("demotool: %d events over 7 days for %s\n", written, qUtf8Printable(username));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The name of the application and not of this tool, because Qt builds the data folder's path
    // from it. It has to be set before the store or the socket path is used.
    QCoreApplication::setApplicationName(QStringLiteral("Glimwatch"));
    const QStringList args = QCoreApplication::arguments().mid(1);
    // Buddies are optional: with an account alone only the session marks are written.
    if (args.size() >= 2 && args.at(0) == u"seed")
        return seed(args.at(1), args.mid(2));
    if (args.size() == 2 && args.at(0) == u"open") {
        // Any other word leaves the request null, and the usage text is shown before the running
        // copy is contacted.
        const char* request = args.at(1) == u"log"        ? gw::SecondLaunch::kOpenLog
                              : args.at(1) == u"timeline" ? gw::SecondLaunch::kOpenTimeline
                                                          : nullptr;
        if (!request)
            return usage();
        if (!gw::SecondLaunch::askRunningCopy(gw::SecondLaunch::socketPathBesideLock(), 3000, request)) {
            std::fputs("demotool: no running Glimwatch answered\n", stderr);
            return 1;
        }
        return 0;
    }
    return usage();
}
