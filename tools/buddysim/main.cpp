// buddysim: plays buddies against a real XMPP server for tests, the demo and benchmarks.
#include "BuddySim.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <cstdio>

using gw::buddysim::BuddySim;

// Checks all its input before a connection is made: a bad option value, account or script line
// ends the program with 1. After that the exit code is the one BuddySim passes to finished.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("buddysim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Logs in buddy accounts and plays presences, messages and chat states.\n"
                       "Script lines: \"wait MS\", \"NAME online [away|chat|dnd|xa]\", \"NAME offline\",\n"
                       "\"NAME say JID TEXT\", \"NAME typing JID\", \"NAME paused JID\", \"NAME gone JID\"\n"
                       "(NAME: local part or JID, with /label for an account given as user@domain/label).\n"
                       "Extra CA certificates: the file named by SSL_CERT_FILE."));
    parser.addHelpOption();
    parser.addPositionalArgument(
        QStringLiteral("account"),
        QStringLiteral("user@domain[/label]:password, one or more (or use --accounts)"));
    const QCommandLineOption accountsFile(
        QStringLiteral("accounts"),
        QStringLiteral("Read the accounts from this file, one user@domain:password a line, so that no\n"
                       "password shows in the process list (- for stdin)."),
        QStringLiteral("file"));
    const QCommandLineOption server(QStringLiteral("server"),
                                    QStringLiteral("Connect to host:port instead of SRV."),
                                    QStringLiteral("host:port"));
    const QCommandLineOption script(
        QStringLiteral("script"), QStringLiteral("Play this script (- for stdin)."), QStringLiteral("file"));
    const QCommandLineOption rate(QStringLiteral("rate"), QStringLiteral("Then send N messages/s in all."),
                                  QStringLiteral("N"));
    const QCommandLineOption duration(QStringLiteral("duration"), QStringLiteral("For S seconds."),
                                      QStringLiteral("S"));
    const QCommandLineOption to(QStringLiteral("to"), QStringLiteral("To this JID."), QStringLiteral("jid"));
    const QCommandLineOption timeout(QStringLiteral("timeout"),
                                     QStringLiteral("Give up logging in after S seconds."),
                                     QStringLiteral("S"), QStringLiteral("30"));
    const QCommandLineOption verbose({QStringLiteral("v"), QStringLiteral("verbose")},
                                     QStringLiteral("Print what is sent."));
    parser.addOptions({accountsFile, server, script, rate, duration, to, timeout, verbose});
    // Prints the help or an error and exits by itself for --help or an unknown option, so the code
    // below sees only options that parsed.
    parser.process(app);

    // Returns the exit code, so that each check can report and leave main in one statement.
    const auto usage = [](const QString& what) {
        std::fprintf(stderr, "buddysim: %s\n", qUtf8Printable(what));
        return 1;
    };

    BuddySim::Options options;
    // Accounts from the command line come first and those from the file are added behind them. The
    // order counts: a script name that fits several sign-ins means the first, and the rate run
    // takes them in this order.
    QStringList accountTexts = parser.positionalArguments();
    if (parser.isSet(accountsFile)) {
        // The accounts are read to the end of the input, which would leave nothing for the script.
        if (parser.isSet(script) && parser.value(script) == u"-" && parser.value(accountsFile) == u"-")
            return usage(QStringLiteral("--accounts and --script cannot both read stdin"));
        QFile file(parser.value(accountsFile));
        // For "-" the already open stdin is used, and the file name given to QFile plays no part.
        const bool opened = parser.value(accountsFile) == u"-" ? file.open(stdin, QIODevice::ReadOnly)
                                                               : file.open(QIODevice::ReadOnly);
        if (!opened)
            return usage(QStringLiteral("cannot read %1").arg(parser.value(accountsFile)));
        const QString text = QString::fromUtf8(file.readAll());
        for (const QString& line : text.split(QLatin1Char('\n'))) {
            // Trimming also removes the carriage return of Windows line ends. It takes trailing
            // spaces off a password too, so one that ends in a space has to be given as an
            // argument.
            const QString trimmed = line.trimmed();
            if (!trimmed.isEmpty() && !trimmed.startsWith(QLatin1Char('#')))
                accountTexts.append(trimmed);
        }
    }
    for (const QString& text : std::as_const(accountTexts)) {
        const auto credentials = gw::buddysim::parseAccount(text);
        // The message does not repeat the text, since that may contain a password.
        if (!credentials)
            return usage(QStringLiteral("not user@domain[/label]:password: an account argument"));
        options.accounts.append(*credentials);
    }
    if (options.accounts.isEmpty())
        return usage(QStringLiteral("no accounts given"));
    // Empty when the option is absent, in which case start() sets no override.
    options.server = parser.value(server);
    options.verbose = parser.isSet(verbose);
    // Seconds to milliseconds; fractions work, so "2.5" becomes 2500.
    options.timeoutMs = int(parser.value(timeout).toDouble() * 1000);

    if (parser.isSet(script)) {
        QFile file(parser.value(script));
        const bool opened = parser.value(script) == u"-" ? file.open(stdin, QIODevice::ReadOnly)
                                                         : file.open(QIODevice::ReadOnly);
        if (!opened)
            return usage(QStringLiteral("cannot read %1").arg(parser.value(script)));
        QString error;
        const auto steps = gw::buddysim::parseScript(QString::fromUtf8(file.readAll()), &error);
        // parseScript has filled in the line number and the reason, so its text is printed as it
        // is.
        if (!steps)
            return usage(error);
        options.script = *steps;
    }
    // --duration and --to are read only together with --rate; without it the rate stays 0 and the
    // run ends after the script.
    if (parser.isSet(rate)) {
        options.rate = parser.value(rate).toDouble();
        options.duration = parser.value(duration).toDouble();
        options.rateTo = parser.value(to);
        if (options.rate <= 0 || options.duration <= 0 || options.rateTo.isEmpty())
            return usage(QStringLiteral("--rate needs a positive --duration and a --to"));
    }

    // Takes over the contents of options, which must not be read after this.
    BuddySim sim(std::move(options));
    // Connected before start(), so that no end of the run can be missed.
    QObject::connect(&sim, &BuddySim::finished, &app, [](int code) { QCoreApplication::exit(code); });
    // Only sets the connections going; sign-in, script and rate run happen inside exec() below.
    sim.start();
    return QCoreApplication::exec();
}
