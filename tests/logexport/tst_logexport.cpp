// The event log written out: CSV and JSON Lines read back by independent readers into exactly
// the rows written, whatever the texts hold; the command line's export over a store file that
// a writer holds open, its selections, and a store it never creates or changes.

#include "logexport/CommandLine.h"
#include "logexport/LogExport.h"
#include "store/GWDataManager.h"
#include "store/Records.h"
#include "support/ExportReader.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <sqlite3.h>

using namespace gw;

namespace {

// Tests run the export at two levels: rows built by hand go straight through LogExportWriter,
// while a real store file goes through CommandLine::run with buffers standing for the two output
// streams. Either way the bytes come back through readBack as string lists in the column order of
// kKeys, which the tests then index by position. Store tests share makeFixture, whose events sit
// on the edges of local days, so the expected rows and the instants from localMs hold only in the
// time zone that main sets first. Tests that promise an untouched store compare digests of the
// file from before and after a run.
const QStringList kKeys{QStringLiteral("time"), QStringLiteral("account"), QStringLiteral("buddy"),
                        QStringLiteral("jid"),  QStringLiteral("kind"),    QStringLiteral("text")};

// The bytes are taken while the writer still exists, so whatever it writes must have reached the
// buffer by the end of the last writeRow, not in its destructor. An empty row list gives the
// header step alone.
QByteArray written(ExportFormat format, const QList<ExportRow>& rows)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    LogExportWriter writer(&buffer, format);
    writer.writeHeader();
    for (const ExportRow& row : rows)
        writer.writeRow(row);
    return buffer.data();
}

// The rows of an export in either format, without the CSV header; empty with a failure.
QList<QStringList> readBack(ExportFormat format, const QByteArray& bytes)
{
    QString error;
    QList<QStringList> rows;
    if (format == ExportFormat::Csv) {
        // The order of the tests below matters: takeFirst needs a list that isn't empty, and it
        // also removes the header as it compares it. A CSV without the exact column names
        // therefore counts as a failure, not as data.
        rows = test::readCsv(bytes, &error);
        if (!error.isEmpty() || rows.isEmpty() || rows.takeFirst() != kKeys) {
            qWarning() << "CSV:" << error << bytes.left(200);
            return {};
        }
    } else {
        // JSON Lines has no header line to take off; the keys are passed in so that each object
        // comes back as a list that callers can index like a CSV row.
        rows = test::readJsonLines(bytes, kKeys, &error);
        if (!error.isEmpty()) {
            qWarning() << "JSON Lines:" << error << bytes.left(200);
            return {};
        }
    }
    return rows;
}

// A status of -1 means that run() returned no exit status, and normalStart is true in exactly that
// case. A test that compares the status with 0 thus fails if the arguments were not taken as a job
// for the command line.
struct CliResult
{
    int status = -1;
    bool normalStart = false;
    QByteArray out;
    QByteArray err;
};

// The program name goes in front because run() gets the list in the shape of argv. Both buffers
// live until their data has been copied into the result, so nothing in it refers to them.
CliResult runCli(const QStringList& arguments, const QString& storePath)
{
    QBuffer out;
    QBuffer err;
    out.open(QIODevice::WriteOnly);
    err.open(QIODevice::WriteOnly);
    const std::optional<int> status =
        CommandLine::run(QStringList{QStringLiteral("glimwatch")} + arguments, &out, &err, storePath);
    return {status.value_or(-1), !status.has_value(), out.data(), err.data()};
}

// A file that can't be opened gives an empty array, whereas an existing file of no bytes still
// gives a full 32-byte digest.
QByteArray fileDigest(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

// The fields are read as local time, as a user would type them. With main's zone, five hours
// behind UTC in winter, midnight on 1 March 2024 becomes 05:00 UTC, or 1709269200000.
qint64 localMs(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int ms = 0)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second, ms)).toMSecsSinceEpoch();
}

} // namespace

// Qt Test runs each private slot as a test and feeds it the rows of the slot with the same name
// plus _data. makeFixture is an ordinary private method, so it isn't run as a test by itself.
class TestLogExport final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void textsComeBackExactly_data();
    void textsComeBackExactly();
    void offsetsFollowSummerTime();
    void brokenUtf16StillGivesValidFiles();
    void messageKindSplitsIntoKindAndText();
    void dates_data();
    void dates();
    void selections_data();
    void selections();
    void readerLeavesTheWriterFree();
    void removalUnderWayIsLeftOut();
    void storeNeverCreatedNorChanged();
    void foreignOrNewerFileRefused();

private:
    // Two accounts over three local days; carol has left alice's roster since.
    void makeFixture(GWDataManager* store);
};

// Each row aims at a way to damage text: splitting at a separator, ending at a quote, changing
// line ends, trimming, or dropping invisible characters. The same text goes through both formats,
// so a row made for one also checks the other.
void TestLogExport::textsComeBackExactly_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("buddyName");
    QTest::addColumn<QString>("jid");
    QTest::newRow("plain") << QStringLiteral("see you at 5") << QStringLiteral("Bob")
                           << QStringLiteral("bob@x");
    QTest::newRow("commas") << QStringLiteral("a, b,,c,") << QStringLiteral("Smith, Bob")
                            << QStringLiteral("b@x");
    QTest::newRow("quotes") << QStringLiteral("\"quoted\" and \"\" doubled \"") << QStringLiteral("\"Bob\"")
                            << QStringLiteral("b@x");
    // LF, CRLF and a lone CR all occur, and the text ends in a break. A writer or reader that
    // turned them into one kind, or split records at them, would give a different text or row
    // count.
    QTest::newRow("line breaks") << QStringLiteral("one\ntwo\r\nthree\rfour\n") << QStringLiteral("B\nob")
                                 << QStringLiteral("b@x");
    QTest::newRow("right-to-left") << QStringLiteral(
                                          "\u05E9\u05DC\u05D5\u05DD \u200Fabc\u202E123\u202C \u200E")
                                   << QStringLiteral("\u202Eboj") << QStringLiteral("\u05D3@x");
    QTest::newRow("JSON and CSV inside") << QStringLiteral("{\"time\":\"x\"}\\n\\\",\r\n\"a\",\"b\"")
                                         << QStringLiteral("\\") << QStringLiteral("b@x/\\res");
    // The NUL stands in the middle, so code that treats the text as a C string would lose "end".
    // The buddy name holds the two control characters that have short escapes of their own in
    // JSON.
    QTest::newRow("controls and NUL")
        << QStringLiteral("tab\there\x01\x1f") + QChar(0) + QStringLiteral("end") << QStringLiteral("\b\f")
        << QStringLiteral("b@x");
    // Leading =, + and - must come back as they were: an apostrophe or space put in front to stop
    // a spreadsheet from evaluating the cell would fail here.
    QTest::newRow("spreadsheet formula")
        << QStringLiteral("=HYPERLINK(\"http://x\",\"y\")") << QStringLiteral("+1") << QStringLiteral("-@x");
    QTest::newRow("spaces at the ends")
        << QStringLiteral("  padded  ") << QStringLiteral(" ") << QStringLiteral("b@x ");
    // The emoji is a surrogate pair in UTF-16. U+2028 and U+2029 are separators that some readers
    // take for line ends, and U+FEFF is the byte order mark, here as plain content.
    QTest::newRow("emoji and separators")
        << QStringLiteral("\U0001F600 \u2028\u2029 \uFEFF") << QStringLiteral("😀") << QStringLiteral("b@x");
    // Null strings go in and empty ones may come back; QString compares the two as equal.
    QTest::newRow("empty") << QString() << QString() << QString();
}

void TestLogExport::textsComeBackExactly()
{
    QFETCH(QString, text);
    QFETCH(QString, buddyName);
    QFETCH(QString, jid);
    // The 123 milliseconds make a time cut to whole seconds fail the comparison of instants below.
    const QDateTime date = QDateTime::fromMSecsSinceEpoch(1709285400123, Qt::UTC);
    // The second row shows that the record after a difficult one still starts in the right place.
    // Its account needs quoting as well, and its empty text leaves the last CSV field empty.
    const QList<ExportRow> rows{
        {date, QStringLiteral("alice"), buddyName, jid, QStringLiteral("Message"), text},
        {date.addSecs(1), QStringLiteral("al,\"ice\""), QStringLiteral("Bob"), QStringLiteral("b@x"),
         QStringLiteral("Online"), QString()},
    };
    for (const ExportFormat format : {ExportFormat::Csv, ExportFormat::JsonLines}) {
        const QList<QStringList> back = readBack(format, written(format, rows));
        QCOMPARE(back.size(), rows.size());
        for (qsizetype i = 0; i < rows.size(); ++i) {
            const ExportRow& row = rows.at(i);
            QCOMPARE(back.at(i).mid(1),
                     (QStringList{row.account, row.buddyName, row.jabberID, row.kind, row.text}));
            // ISO 8601 in local time with its offset, to the millisecond.
            const QString time = back.at(i).at(0);
            // The pattern is what insists on an offset. Without one, fromString would read the
            // text as local time and both comparisons below could still pass. Z is accepted for a
            // zone at zero offset.
            QVERIFY2(QRegularExpression(
                         QStringLiteral(
                             "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(Z|[+-]\\d\\d:\\d\\d)$"))
                         .match(time)
                         .hasMatch(),
                     qPrintable(time));
            const QDateTime parsed = QDateTime::fromString(time, Qt::ISODateWithMs);
            QCOMPARE(parsed.toMSecsSinceEpoch(), row.date.toMSecsSinceEpoch());
            // row.date is held in UTC, where the offset is 0, so it is turned into local time
            // first. In main's zone this winter date gives -18000 seconds.
            QCOMPARE(parsed.offsetFromUtc(), row.date.toLocalTime().offsetFromUtc());
        }
    }
}

// Each instant is written, parsed and compared both as an instant and as an offset, because a
// wrong offset with a matching clock time, or the reverse, would spoil just one of the two. All
// rows go through one writer, so an offset it kept from an earlier row would show up.
void TestLogExport::offsetsFollowSummerTime()
{
    // Around New York's changes of 2024 (10 March, 3 November), forwards and back again, and
    // far from both.
    QList<qint64> instants;
    for (const QDateTime& change : {QDateTime(QDate(2024, 3, 10), QTime(7, 0), Qt::UTC),
                                    QDateTime(QDate(2024, 11, 3), QTime(6, 0), Qt::UTC)}) {
        // In March, step -1 is 01:59:59.999-05:00 and step 0 is 03:00:00.000-04:00. In November,
        // step -1 is 01:59:59.999-04:00 and step 0 is 01:00:00.000-05:00, so the local clock goes
        // back while the instants go on. The last -1 comes after a step two hours past the change
        // and crosses it backwards.
        for (const qint64 step : {-3600001LL, -1LL, 0LL, 1LL, 1800000LL, 7200000LL, -1LL})
            instants << change.toMSecsSinceEpoch() + step;
    }
    instants << 0 << 1709285400123 << -2208988800000LL; // 1970, 2024, 1900
    QList<ExportRow> rows;
    for (const qint64 ms : instants) {
        rows << ExportRow{QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC),
                          QStringLiteral("a"),
                          QStringLiteral("b"),
                          QStringLiteral("c"),
                          QStringLiteral("Online"),
                          QString()};
    }
    const QList<QStringList> back = readBack(ExportFormat::JsonLines, written(ExportFormat::JsonLines, rows));
    QCOMPARE(back.size(), rows.size());
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const QDateTime parsed = QDateTime::fromString(back.at(i).at(0), Qt::ISODateWithMs);
        QCOMPARE(parsed.toMSecsSinceEpoch(), instants.at(i));
        QCOMPARE(parsed.offsetFromUtc(), rows.at(i).date.toLocalTime().offsetFromUtc());
    }
}

void TestLogExport::brokenUtf16StillGivesValidFiles()
{
    // A lone surrogate cannot be written as UTF-8: it becomes U+FFFD, and both files stay valid.
    const QString broken = QStringLiteral("a") + QChar(0xD800) + QStringLiteral("b") + QChar(0xDC00);
    const QList<ExportRow> rows{{QDateTime::currentDateTimeUtc(), QStringLiteral("alice"), broken,
                                 QStringLiteral("b@x"), QStringLiteral("Message"), broken}};
    // Each lone surrogate gives one replacement character: the high one is followed by "b" and the
    // low one ends the text, so they never form a pair.
    const QString replaced = QStringLiteral("a\uFFFDb\uFFFD");
    for (const ExportFormat format : {ExportFormat::Csv, ExportFormat::JsonLines}) {
        const QList<QStringList> back = readBack(format, written(format, rows));
        // readBack returns no rows for a file it can't parse, so this count is also the check that
        // the file is valid, and it guards the at(0) calls that follow.
        QCOMPARE(back.size(), 1);
        QCOMPARE(back.at(0).at(2), replaced);
        QCOMPARE(back.at(0).at(5), replaced);
    }
}

void TestLogExport::messageKindSplitsIntoKindAndText()
{
    Event event;
    event.date = QDateTime::currentDateTimeUtc();
    event.buddyName = QStringLiteral("Bob");
    // Only the first "Message: ", space included, is taken off, so a message that itself begins
    // with those words keeps them. Without the space the whole string stays a kind, and the bare
    // prefix is a message with empty text.
    const QList<std::tuple<QString, QString, QString>> cases{
        {QStringLiteral("Message: Message: hi"), QStringLiteral("Message"), QStringLiteral("Message: hi")},
        {QStringLiteral("Message: "), QStringLiteral("Message"), QString()},
        {QStringLiteral("Message:no space"), QStringLiteral("Message:no space"), QString()},
        {QStringLiteral("Online"), QStringLiteral("Online"), QString()},
        {QStringLiteral("Paused Typing"), QStringLiteral("Paused Typing"), QString()},
    };
    for (const auto& [kind, shownKind, text] : cases) {
        event.kind = kind;
        const ExportRow row = exportRow(event, QStringLiteral("alice"), QStringLiteral("b@x"));
        QCOMPARE(row.kind, shownKind);
        QCOMPARE(row.text, text);
    }
}

void TestLogExport::dates_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("endOfRange");
    QTest::addColumn<qint64>("expected"); // -1: refused
    QTest::newRow("date, start") << "2024-03-01" << false << localMs(2024, 3, 1);
    // A bare date as the end of a range means the last millisecond of that local day, computed as
    // the next midnight less 1. Counting from the next midnight stays right on days of 23 or 25
    // hours.
    QTest::newRow("date, whole day") << "2024-03-01" << true << localMs(2024, 3, 2) - 1;
    QTest::newRow("leap day") << "2024-02-29" << false << localMs(2024, 2, 29);
    QTest::newRow("minutes, local") << "2024-03-01T09:30" << false << localMs(2024, 3, 1, 9, 30);
    // endOfRange is set but changes nothing once a time is given: the result is 09:30:15.000, not
    // the end of that second.
    QTest::newRow("space for T") << "2024-03-01 09:30:15" << true << localMs(2024, 3, 1, 9, 30, 15);
    QTest::newRow("milliseconds") << "2024-03-01T09:30:15.250" << false
                                  << localMs(2024, 3, 1, 9, 30, 15, 250);
    QTest::newRow("UTC") << "2024-03-01T09:30:00Z" << false << qint64(1709285400000);
    // 10:30 at +01:00 and 04:30 at -05:00 in the next row are both 09:30 UTC, the same instant as
    // the row above, whatever the local zone.
    QTest::newRow("offset") << "2024-03-01T10:30:00+01:00" << true << qint64(1709285400000);
    QTest::newRow("negative offset") << "2024-03-01T04:30-05:00" << false << qint64(1709285400000);
    QTest::newRow("no such day") << "2024-02-30" << false << qint64(-1);
    QTest::newRow("no leap day") << "2023-02-29" << true << qint64(-1);
    QTest::newRow("hour 25") << "2024-03-01T25:00" << false << qint64(-1);
    QTest::newRow("short fields") << "2024-3-1" << false << qint64(-1);
    QTest::newRow("bad offset") << "2024-03-01T09:30+1" << false << qint64(-1);
    QTest::newRow("words") << "yesterday" << false << qint64(-1);
    // Digits alone are refused, so a count of seconds since 1970 isn't taken for a date.
    QTest::newRow("a number") << "1709285400" << false << qint64(-1);
    QTest::newRow("trailing text") << "2024-03-01x" << false << qint64(-1);
    QTest::newRow("empty") << "" << true << qint64(-1);
}

void TestLogExport::dates()
{
    QFETCH(QString, text);
    QFETCH(bool, endOfRange);
    QFETCH(qint64, expected);
    const std::optional<qint64> parsed = CommandLine::parseDate(text, endOfRange);
    // A negative value in the table means refusal, so an instant before 1970 can't be tested as an
    // accepted one here.
    if (expected < 0)
        QVERIFY2(!parsed, qPrintable(QString::number(parsed.value_or(0))));
    else
        QCOMPARE(parsed.value_or(-1), expected);
}

// Leaves nine events: four of bob's and three of carol's under alice, two of erin's under dave.
// Other tests rely on that count and on the text "from dave's log". Several times lie exactly on a
// limit used in selections_data, so moving one changes which rows are expected.
void TestLogExport::makeFixture(GWDataManager* store)
{
    Account* alice = store->accountForUsername(QStringLiteral("alice"));
    Account* dave = store->accountForUsername(QStringLiteral("dave@y"));
    Buddy* bob = alice->addBuddyWithJID(QStringLiteral("bob@x"), QStringLiteral("Bob"));
    Buddy* carol = alice->addBuddyWithJID(QStringLiteral("carol@x"), QStringLiteral("Carol"));
    Buddy* erin = dave->addBuddyWithJID(QStringLiteral("erin@z"), QStringLiteral("Erin"));
    store->saveContext();
    const auto at = [](qint64 ms) { return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC); };
    // Added out of date order: the export follows dates, not insertion.
    bob->addEventOfKind(QStringLiteral("Online"), at(localMs(2024, 3, 1)));
    carol->addEventOfKind(QStringLiteral("Message: day 2, start"), at(localMs(2024, 3, 2)));
    // One millisecond before carol's message at the next midnight. The pair shows whether a range
    // that ends with day 1 stops in the right place.
    bob->addEventOfKind(QStringLiteral("Message: last of day 1"), at(localMs(2024, 3, 1, 23, 59, 59, 999)));
    bob->addEventOfKind(QStringLiteral("Began Typing"), at(localMs(2024, 3, 1, 12)));
    bob->addEventOfKind(QStringLiteral("Paused Typing"), at(localMs(2024, 3, 1, 12, 0, 1)));
    carol->addEventOfKind(QStringLiteral("Offline"), at(localMs(2024, 3, 3, 8)));
    carol->addEventOfKind(QStringLiteral("Online at sign-in"), at(localMs(2024, 3, 2, 6)));
    erin->addEventOfKind(QStringLiteral("Online"), at(localMs(2024, 2, 29, 23)));
    erin->addEventOfKind(QStringLiteral("Message: from dave's log"), at(localMs(2024, 3, 2, 9)));
    // Removed only after her events are stored. The expected rows still carry her name and JID, so
    // the export can't depend on the current roster for them.
    alice->removeBuddiesObject(carol);
    store->saveContext();
}

void TestLogExport::selections_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("expected"); // "account|buddy|jid|kind|text" in order

    const QString bobOnline = QStringLiteral("alice|Bob|bob@x|Online|");
    const QString began = QStringLiteral("alice|Bob|bob@x|Began Typing|");
    const QString paused = QStringLiteral("alice|Bob|bob@x|Paused Typing|");
    const QString lastOfDay1 = QStringLiteral("alice|Bob|bob@x|Message|last of day 1");
    const QString day2 = QStringLiteral("alice|Carol|carol@x|Message|day 2, start");
    const QString carolFound = QStringLiteral("alice|Carol|carol@x|Online at sign-in|");
    const QString carolOffline = QStringLiteral("alice|Carol|carol@x|Offline|");
    const QString erinOnline = QStringLiteral("dave@y|Erin|erin@z|Online|");
    const QString daves = QStringLiteral("dave@y|Erin|erin@z|Message|from dave's log");

    // Erin's Online is the oldest event of all, yet it follows everything of alice's: dates order
    // the rows only within an account.
    QTest::newRow("everything, account by account")
        << QStringList{} << QStringList{bobOnline,  began,        paused,     lastOfDay1, day2,
                                        carolFound, carolOffline, erinOnline, daves};
    QTest::newRow("one account") << QStringList{"--account", "dave@y"} << QStringList{erinOnline, daves};
    QTest::newRow("one whole day") << QStringList{"--since", "2024-03-01", "--until", "2024-03-01"}
                                   << QStringList{bobOnline, began, paused, lastOfDay1};
    // Both limits fall exactly on events, Paused Typing and day 2's message, and both are
    // included. Began Typing, one second before the first limit, is left out.
    QTest::newRow("inclusive instants")
        << QStringList{"--since", "2024-03-01T12:00:01", "--until", "2024-03-02T00:00"}
        << QStringList{paused, lastOfDay1, day2};
    // One millisecond after midnight is enough to leave out the message stored at midnight itself.
    QTest::newRow("since only") << QStringList{"--since", "2024-03-02T00:00:00.001"}
                                << QStringList{carolFound, carolOffline, daves};
    // Presence takes in "Online at sign-in" as well as plain Online and Offline, but not typing.
    QTest::newRow("presence") << QStringList{"--kind", "presence"}
                              << QStringList{bobOnline, carolFound, carolOffline, erinOnline};
    QTest::newRow("messages") << QStringList{"--kind", "messages"} << QStringList{lastOfDay1, day2, daves};
    QTest::newRow("typing") << QStringList{"--kind", "typing", "--format", "jsonl"}
                            << QStringList{began, paused};
    // The limit without seconds means 12:00:00.000, so Began Typing at that instant is in and
    // Paused Typing one second later is out.
    QTest::newRow("all kinds, one account, jsonl")
        << QStringList{"--kind",   "all",   "--account", "alice",
                       "--format", "jsonl", "--until",   "2024-03-01T12:00"}
        << QStringList{bobOnline, began};
    QTest::newRow("nothing in range") << QStringList{"--since", "2030-01-01"} << QStringList{};
}

void TestLogExport::selections()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, expected);
    // Declared before the store, so it is destroyed after it: the store closes its files before
    // the folder is deleted.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Accounts.data"));
    // The writer stays open, its last commits in the write-ahead log, as in a running copy.
    GWDataManager store(path, nullptr);
    makeFixture(&store);
    // Makes sure that the case is the intended one: with an empty log, the export would not have
    // to read commits that are still outside the main file.
    QVERIFY(QFileInfo(path + QStringLiteral("-wal")).size() > 0);

    const CliResult result = runCli(QStringList{QStringLiteral("--export-log")} + arguments, path);
    // Compared before the status, so that a failing run shows its error message in the test
    // output.
    QCOMPARE(result.err, QByteArray());
    QCOMPARE(result.status, 0);
    const ExportFormat format =
        arguments.contains(QStringLiteral("jsonl")) ? ExportFormat::JsonLines : ExportFormat::Csv;
    const QList<QStringList> rows = readBack(format, result.out);
    // readBack takes the header off, so the raw start is checked here: CRLF ends the line and no
    // byte order mark comes before "time".
    if (format == ExportFormat::Csv)
        QVERIFY(result.out.startsWith("time,account,buddy,jid,kind,text\r\n"));
    QStringList got;
    // The time is dropped, since the order of the list and the choice of rows already depend on
    // it. No text in the fixture holds the joining character.
    for (const QStringList& row : rows)
        got << row.mid(1).join(u'|');
    QCOMPARE(got, expected);
}

void TestLogExport::readerLeavesTheWriterFree()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Accounts.data"));
    GWDataManager store(path, nullptr);
    makeFixture(&store);
    // This export has to be finished, its snapshot released, before the erase below can empty the
    // log.
    QCOMPARE(runCli({QStringLiteral("--export-log")}, path).status, 0);

    // The writer goes on: a new event, and an erase whose copies leave both files, which SQLite
    // refuses while any reader still holds a snapshot.
    Account* alice = store.accountForUsername(QStringLiteral("alice"));
    // Carol has been removed from the roster, so the first buddy is bob.
    const Event added = alice->buddies().constFirst()->addEventOfKind(QStringLiteral("Message: secret"),
                                                                      QDateTime::currentDateTimeUtc());
    QVERIFY(added.id != 0);
    alice->removeEventLog({added.id});
    QTRY_VERIFY_WITH_TIMEOUT(!store.isErasing(), 20000); // emptied on the store's thread
    QCOMPARE(QFileInfo(path + QStringLiteral("-wal")).size(), 0);
    const CliResult after =
        runCli({QStringLiteral("--export-log"), QStringLiteral("--format"), QStringLiteral("jsonl")}, path);
    QCOMPARE(after.status, 0);
    QVERIFY(!after.out.contains("secret"));
    // The fixture's nine events are all that is left: the erase took the added one and no other.
    QCOMPARE(readBack(ExportFormat::JsonLines, after.out).size(), 9);
}

void TestLogExport::removalUnderWayIsLeftOut()
{
    // A removal of many events is done a slice at a time: the export, reading meanwhile, shows
    // none of them, though their rows are still in the file.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Accounts.data"));
    GWDataManager store(path, nullptr);
    Account* alice = store.accountForUsername(QStringLiteral("alice"));
    Buddy* bob = alice->buddyWithJID(QStringLiteral("bob@chat.example"));
    const QDateTime start = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, Qt::UTC);
    QList<qint64> going;
    // Twice the slice size, so that one slice can't complete the removal and the export has
    // something to overlap with.
    for (int i = 0; i < 2 * GWDataManager::kRemovalSlice; ++i)
        going.append(bob->addEventOfKind(QStringLiteral("Message: going"), start.addSecs(i)).id);
    bob->addEventOfKind(QStringLiteral("Message: staying"), start.addDays(1));
    alice->removeEventLog(going);
    // Together with the same check at the end, this shows that the removal was under way for the
    // whole export. Otherwise the missing rows could simply have been deleted already.
    QVERIFY(store.isRemoving());

    const CliResult during =
        runCli({QStringLiteral("--export-log"), QStringLiteral("--format"), QStringLiteral("jsonl")}, path);
    QCOMPARE(during.status, 0);
    QVERIFY(!during.out.contains("going"));
    // The one row is "staying", which shows that the export leaves out the marked events and not
    // the whole log.
    QCOMPARE(readBack(ExportFormat::JsonLines, during.out).size(), 1);
    QVERIFY(store.isRemoving()); // still under way while the export read
}

void TestLogExport::storeNeverCreatedNorChanged()
{
    QTemporaryDir dir;
    // No store: a failure, and nothing made, not even the folder.
    const QString missing = dir.filePath(QStringLiteral("Glimwatch/Accounts.data"));
    const CliResult none = runCli({QStringLiteral("--export-log")}, missing);
    QCOMPARE(none.status, CommandLine::kFailed);
    QVERIFY2(none.err.contains("No store at"), none.err.constData());
    QVERIFY(none.out.isEmpty());
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("Glimwatch"))));

    // A store nobody has open: read, and left byte for byte as it was.
    const QString path = dir.filePath(QStringLiteral("Accounts.data"));
    {
        // The inner scope closes the store before the file list, digest and time are taken, so the
        // writer's own closing work isn't counted as a change made by the export.
        GWDataManager store(path, nullptr);
        makeFixture(&store);
    }
    const QStringList before = QDir(dir.path()).entryList(QDir::Files);
    const QByteArray digest = fileDigest(path);
    const QDateTime modified = QFileInfo(path).lastModified();
    for (const char* format : {"csv", "jsonl"}) {
        const CliResult result = runCli(
            {QStringLiteral("--export-log"), QStringLiteral("--format"), QString::fromLatin1(format)}, path);
        QCOMPARE(result.status, 0);
        // Shows that the run really read the store; a run that did nothing would leave the file
        // unchanged too.
        QVERIFY(result.out.contains("from dave's log"));
    }
    QCOMPARE(fileDigest(path), digest);
    // Catches a rewrite with identical bytes, which the digest can't see.
    QCOMPARE(QFileInfo(path).lastModified(), modified);
    for (const QString& name : QDir(dir.path()).entryList(QDir::Files)) {
        // SQLite may leave its empty shared-memory index and log beside the file; no content.
        QVERIFY2(before.contains(name) || QFileInfo(dir.filePath(name)).size() == 0 || name.endsWith(u"-shm"),
                 qPrintable(name));
    }
}

void TestLogExport::foreignOrNewerFileRefused()
{
    QTemporaryDir dir;
    const QString text = dir.filePath(QStringLiteral("text.data"));
    {
        // The scope closes the file, so all 4096 bytes are on disk before the export opens it.
        // They lack the header that starts an SQLite database.
        QFile file(text);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(4096, 'x'));
    }
    // A store of this program with one pragma changed: another program's, or a newer version.
    const auto storeWith = [&dir, this](const char* name, const char* pragma) {
        const QString path = dir.filePath(QString::fromLatin1(name));
        {
            GWDataManager store(path, nullptr);
            makeFixture(&store);
        }
        sqlite3* db = nullptr;
        sqlite3_open(QFile::encodeName(path).constData(), &db);
        sqlite3_exec(db, pragma, nullptr, nullptr, nullptr);
        sqlite3_close(db);
        return path;
    };
    const QList<std::pair<QString, QByteArray>> cases{
        {text, "file is not a database"},
        {storeWith("other.data", "PRAGMA application_id = 7"), "not a Glimwatch store"},
        {storeWith("newer.data", "PRAGMA user_version = 1000"),
         "made by a newer Glimwatch (store version 1000)"},
    };
    for (const auto& [path, message] : cases) {
        const QByteArray digest = fileDigest(path);
        const CliResult result = runCli({QStringLiteral("--export-log")}, path);
        QCOMPARE(result.status, CommandLine::kFailed);
        // Not even a CSV header may come out: the file has to be judged before the first byte is
        // written.
        QVERIFY(result.out.isEmpty());
        QVERIFY2(result.err.contains(message), result.err.constData());
        QCOMPARE(fileDigest(path), digest);
    }
}

// TZ must be set before the first conversion to local time, in Qt or in the tables, or the
// expected values would follow the machine's own zone. The application object gives the waiting
// test its event loop, and the exit status is the result of qExec, 0 when all tests pass.
int main(int argc, char* argv[])
{
    // A zone with an offset and summer time, so local days and offsets differ from UTC's.
    qputenv("TZ", "America/New_York");
    QCoreApplication app(argc, argv);
    TestLogExport test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_logexport.moc"
