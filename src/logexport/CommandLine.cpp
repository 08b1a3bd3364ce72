/*
 * Decides from the arguments whether the program ends at once or goes on to its normal start.
 * run() registers its own options and the toolkit's, parses them, then answers help, version and
 * the export in that order. A returned number is the exit status; nullopt means go on, with any
 * --open command left in openCommand. The export turns option texts into a LogSelection, opens the
 * store and passes the rows it reads to a LogExportWriter. Errors go to err, which keeps them out
 * of the exported data.
 */
#include "logexport/CommandLine.h"

#include "logexport/LogExport.h"
#include "logexport/ReadOnlyLog.h"
#include "store/GWDataManager.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <cstdio>

namespace gw {

namespace {

const QString kDescription =
    QStringLiteral("Glimwatch watches the buddies of an XMPP account from the system tray.\n"
                   "\n"
                   "With --export-log it writes the event log to standard output instead and ends: no tray,\n"
                   "no display needed. It reads the store without changing it, also while Glimwatch runs.\n"
                   "\n"
                   "DATE is an ISO 8601 date (2024-03-01) or date and time (2024-03-01T09:30, seconds and\n"
                   "milliseconds optional), in local time unless it ends in Z or an offset (+01:00).\n"
                   "Both ends are inclusive: --until 2024-03-01 takes in the whole of that day.\n"
                   "KIND is all, presence (online and offline), messages or typing.\n"
                   "Rows come account by account, each in date order; times are local with their offset.\n"
                   "\n"
                   "With --open it carries out a command of the tray menu: in the running Glimwatch, or\n"
                   "in one it starts. NAME is preferences, signin, signout, log, timeline, notifications\n"
                   "or quit.\n"
                   "\n"
                   "Exit status: 0 done, 1 the store could not be read or the output not written,\n"
                   "2 wrong arguments.");

// The toolkit's own options (QGuiApplication, QApplication, the X11 platform): accepted and
// left for the application object to read. The session manager restarts a program with
// -session, for instance.
const char* const kToolkitOptionsWithValue[] = {"platform",      "platformpluginpath",
                                                "platformtheme", "plugin",
                                                "qmljsdebugger", "qwindowgeometry",
                                                "qwindowicon",   "qwindowtitle",
                                                "session",       "display",
                                                "geometry",      "style",
                                                "stylesheet",    "name",
                                                "title",         "visual"};
// These stand alone. Listed among the options with a value, one of them would swallow the argument
// after it.
const char* const kToolkitFlags[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

struct Options
{
    QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")},
                            QStringLiteral("Shows this help and ends.")};
    QCommandLineOption version{{QStringLiteral("v"), QStringLiteral("version")},
                               QStringLiteral("Shows the version and ends.")};
    QCommandLineOption exportLog{QStringLiteral("export-log"),
                                 QStringLiteral("Writes the event log to standard output and ends.")};
    QCommandLineOption account{
        QStringLiteral("account"),
        QStringLiteral("Only this account's log (the username). Default: every account."),
        QStringLiteral("A")};
    QCommandLineOption since{QStringLiteral("since"), QStringLiteral("Only events at or after DATE."),
                             QStringLiteral("DATE")};
    QCommandLineOption until{QStringLiteral("until"), QStringLiteral("Only events at or before DATE."),
                             QStringLiteral("DATE")};
    QCommandLineOption kind{QStringLiteral("kind"), QStringLiteral("Only events of this KIND. Default: all."),
                            QStringLiteral("KIND")};
    QCommandLineOption open{
        QStringLiteral("open"),
        QCoreApplication::translate("gw::CommandLine", "Carries out the command NAME of the tray menu."),
        QStringLiteral("NAME")};
    QCommandLineOption format{QStringLiteral("format"),
                              QStringLiteral("csv (RFC 4180, with a header line) or jsonl (JSON Lines). "
                                             "Default: csv."),
                              QStringLiteral("FORMAT")};
};

// The comparison counts UTF-8 bytes, not characters. On a buffered device true means only that the
// bytes were accepted; whether they got out shows at the flush.
bool writeText(QIODevice* device, const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    return device->write(bytes) == bytes.size();
}

int badArguments(QIODevice* err, const QString& message)
{
    writeText(err, QStringLiteral("glimwatch: ") + message +
                       QStringLiteral("\nTry 'glimwatch --help' for more information.\n"));
    return CommandLine::kBadArguments;
}

// Checks first what the arguments alone can tell, then opens the store, then checks the account,
// which needs the store's list. An option given twice counts with its last value, the one
// QCommandLineParser::value() returns.
int exportLog(const QCommandLineParser& parser, const Options& options, QIODevice* out, QIODevice* err,
              const QString& storePath)
{
    LogSelection selection;
    ExportFormat format = ExportFormat::Csv;
    if (parser.isSet(options.format)) {
        const QString name = parser.value(options.format);
        if (name == QLatin1String("jsonl"))
            format = ExportFormat::JsonLines;
        else if (name != QLatin1String("csv"))
            return badArguments(err, QStringLiteral("unknown format '") + name +
                                         QStringLiteral("' (csv or jsonl)"));
    }
    if (parser.isSet(options.kind)) {
        const std::optional<KindClass> group = kindGroupNamed(parser.value(options.kind));
        if (!group) {
            return badArguments(err, QStringLiteral("unknown kind '") + parser.value(options.kind) +
                                         QStringLiteral("' (all, presence, messages or typing)"));
        }
        selection.kinds = *group;
    }
    // Pairs each option with the field it fills. Only --until asks for the end of a day, so
    // 2024-03-01 given for both spans that whole day.
    const std::pair<const QCommandLineOption*, std::optional<qint64>*> dates[] = {
        {&options.since, &selection.since}, {&options.until, &selection.until}};
    for (const auto& [option, value] : dates) {
        if (!parser.isSet(*option))
            continue;
        const QString text = parser.value(*option);
        *value = CommandLine::parseDate(text, option == &options.until);
        if (!*value) {
            return badArguments(err, QStringLiteral("--") + option->names().constFirst() +
                                         QStringLiteral(": '") + text +
                                         QStringLiteral("' is not an ISO 8601 date or date and time"));
        }
    }
    if (selection.since && selection.until && *selection.since > *selection.until)
        return badArguments(err, QStringLiteral("--since is later than --until"));

    QString error;
    const std::unique_ptr<ReadOnlyLog> log = ReadOnlyLog::open(storePath, &error);
    if (!log) {
        writeText(err, QStringLiteral("glimwatch: ") + error + u'\n');
        return CommandLine::kFailed;
    }
    if (parser.isSet(options.account)) {
        selection.account = parser.value(options.account);
        const QStringList known = log->accountUsernames();
        // A mistyped name gets an error that lists the known ones, not an empty export. The match
        // is exact, case included.
        if (!known.contains(selection.account)) {
            return badArguments(
                err, QStringLiteral("no account '") + selection.account + QStringLiteral("' in the store") +
                         (known.isEmpty()
                              ? QString()
                              : QStringLiteral(" (there are: ") + known.join(QStringLiteral(", ")) + u')'));
        }
    }

    // Nothing is written to out before this point, so a refused export leaves the output empty,
    // without even a header.
    LogExportWriter writer(out, format);
    writer.writeHeader();
    const bool read = log->readEvents(
        selection, [&writer](const ExportRow& row) { return writer.writeRow(row); }, &error);
    if (!read) {
        writeText(err, QStringLiteral("glimwatch: ") + storePath + QStringLiteral(": ") + error + u'\n');
        return CommandLine::kFailed;
    }
    // QFile buffers, so a full disk may show only at the flush, after the writes seemed to
    // succeed. For another kind of device the cast gives null, and writer.ok() alone decides.
    if (!writer.ok() || (qobject_cast<QFile*>(out) && !static_cast<QFile*>(out)->flush())) {
        writeText(err, QStringLiteral("glimwatch: the output could not be written\n"));
        return CommandLine::kFailed;
    }
    return 0;
}

} // namespace

// Gives milliseconds since the epoch. The patterns settle the shape of the text before Qt parses
// it; the isValid() checks then reject what is no real date, such as 2024-02-30.
std::optional<qint64> CommandLine::parseDate(const QString& text, bool endOfRange)
{
    static const QRegularExpression dateOnly(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}$"));
    static const QRegularExpression dateTime(QStringLiteral(
        "^\\d{4}-\\d{2}-\\d{2}[T ]\\d{2}:\\d{2}(:\\d{2}(\\.\\d{1,3})?)?(Z|[+-]\\d{2}:\\d{2})?$"));
    // In UTC, 2024-03-01 starts at 1709251200000 and, as the end of a range, gives 1709337599999,
    // one millisecond before the next day. Starting from the next day instead of adding 24 hours
    // keeps this right on days of 23 or 25 hours.
    if (dateOnly.match(text).hasMatch()) {
        const QDate date = QDate::fromString(text, Qt::ISODate);
        if (!date.isValid())
            return std::nullopt;
        // The whole day, as long as it is where the user lives.
        return endOfRange ? date.addDays(1).startOfDay().toMSecsSinceEpoch() - 1
                          : date.startOfDay().toMSecsSinceEpoch();
    }
    if (!dateTime.match(text).hasMatch())
        return std::nullopt;
    QString iso = text;
    // The pattern guarantees ten characters of date, so index 10 is the separator; a space there
    // becomes T and both spellings parse alike.
    iso[10] = u'T';
    const QDateTime date = QDateTime::fromString(iso, Qt::ISODateWithMs);
    if (!date.isValid())
        return std::nullopt;
    // endOfRange does not enter here: --until 2024-03-01T09:30 ends at 09:30:00.000, not at the
    // end of that minute. With +01:00 added, the result is 1709281800000 whatever the local zone.
    return date.toMSecsSinceEpoch();
}

// The help text lists these names too, so a change here needs one there.
const QStringList& CommandLine::openCommands()
{
    static const QStringList names{QStringLiteral("preferences"), QStringLiteral("signin"),
                                   QStringLiteral("signout"),     QStringLiteral("log"),
                                   QStringLiteral("timeline"),    QStringLiteral("notifications"),
                                   QStringLiteral("quit")};
    return names;
}

std::optional<int> CommandLine::run(int argc, char** argv, QString* openCommand)
{
    if (argc < 2)
        return std::nullopt; // the common start: nothing to read
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    // Both devices sit on the stdio streams, which QFile flushes but does not close. err is
    // unbuffered so that its messages do not wait in a QFile buffer.
    QFile out;
    QFile err;
    if (!out.open(stdout, QIODevice::WriteOnly) ||
        !err.open(stderr, QIODevice::WriteOnly | QIODevice::Unbuffered))
        return kFailed;
    return run(arguments, &out, &err, GWDataManager::storeFilePath(), openCommand);
}

// openCommand may be null. It is written only when --open names a known command; otherwise it
// keeps the caller's value.
std::optional<int> CommandLine::run(const QStringList& arguments, QIODevice* out, QIODevice* err,
                                    const QString& storePath, QString* openCommand)
{
    const Options options;
    QCommandLineParser parser;
    // -platform, -session and the rest of the toolkit's options have one dash and long names.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(kDescription);
    parser.addOptions({options.help, options.version, options.exportLog, options.account, options.since,
                       options.until, options.kind, options.format, options.open});
    for (const char* name : kToolkitOptionsWithValue) {
        // The value name makes the option take the next argument: in -session abc, abc belongs to
        // -session. Without it, abc would count as positional and be refused below. addOption()
        // rejects a name already taken, so these must differ from the names in Options.
        QCommandLineOption option(QString::fromLatin1(name), QString(), QStringLiteral("value"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    for (const char* name : kToolkitFlags) {
        QCommandLineOption option(QString::fromLatin1(name));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }

    // parse(), unlike process(), does not end the program itself, so errors come back as a status.
    // They are checked before help and version: --help with a stray word is still refused.
    if (!parser.parse(arguments))
        return badArguments(err, parser.errorText());
    if (!parser.positionalArguments().isEmpty()) {
        return badArguments(err, QStringLiteral("unexpected argument '") +
                                     parser.positionalArguments().constFirst() + u'\'');
    }
    if (parser.isSet(options.help)) {
        // The usage line names the program after the application object's first argument.
        int argc = 1;
        // QCoreApplication keeps references to argc and argv, so they are declared before app and
        // outlive it. An application object that already exists is used as it is, since there may
        // be only one.
        char name[] = "glimwatch";
        char* argv[] = {name, nullptr};
        std::optional<QCoreApplication> app;
        if (!QCoreApplication::instance())
            app.emplace(argc, argv);
        writeText(out, parser.helpText());
        return 0;
    }
    if (parser.isSet(options.version)) {
        writeText(out, QStringLiteral("glimwatch " GW_VERSION "\n"));
        return 0;
    }
    if (parser.isSet(options.exportLog)) {
        if (parser.isSet(options.open))
            return badArguments(
                err, QCoreApplication::translate("gw::CommandLine", "--open does not go with --export-log"));
        return exportLog(parser, options, out, err, storePath);
    }
    // Reached only without --export-log, where these would have no effect: --since 2024-03-01
    // alone is refused, not quietly ignored.
    for (const QCommandLineOption* option :
         {&options.account, &options.since, &options.until, &options.kind, &options.format}) {
        if (parser.isSet(*option))
            return badArguments(err, QStringLiteral("--") + option->names().constFirst() +
                                         QStringLiteral(" goes with --export-log"));
    }
    if (parser.isSet(options.open)) {
        // parse() fails on a missing value, so a set --open has at least one and constFirst() is
        // valid. --open log --open quit gives two and is refused; value() would have picked quit.
        const QStringList values = parser.values(options.open);
        if (values.size() > 1)
            return badArguments(
                err, QCoreApplication::translate("gw::CommandLine", "--open is given more than once"));
        if (!openCommands().contains(values.constFirst())) {
            return badArguments(err,
                                QCoreApplication::translate("gw::CommandLine", "--open: unknown command ") +
                                    u'\'' + values.constFirst() + QStringLiteral("' (") +
                                    openCommands().join(QStringLiteral(", ")) + u')');
        }
        if (openCommand)
            *openCommand = values.constFirst();
    }
    return std::nullopt;
}

} // namespace gw
