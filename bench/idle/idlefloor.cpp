// The idle floor: what a program needs to be signed in with 500 buddies and idle, done the
// plainest way and nothing more. A QApplication with a tray icon (Glimwatch's artwork, from its
// PNG file) and its context menu of seven items (as when signed in); a bare QSslSocket signed
// in to the server (STARTTLS trusting the system store plus the CA file named by SSL_CERT_FILE,
// SCRAM-SHA-1, bind, roster get, initial presence); the roster and the presences that follow
// read by libxml2's push parser into a QHash of bare JID -> name and a QSet of those online; an
// SQLite database in WAL mode holding the buddies, kept open. It prints "signed in: N buddies
// stored" once the roster is stored and then stays connected until it is stopped.
//
//   gw_bench_idlefloor HOST PORT USER DOMAIN PASSWORD DATABASE
#include "../common/FloorSignIn.h"

#include <QApplication>
#include <QHash>
#include <QMenu>
#include <QSet>
#include <QSslConfiguration>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <libxml/parser.h>
#include <sqlite3.h>

namespace {

void fail(const char* what)
{
    std::fprintf(stderr, "idle floor: %s\n", what);
    QCoreApplication::exit(1);
}

struct Roster
{
    QHash<QString, QString> names; // bare JID -> name
    QSet<QString> online;
    int depth = 0; // 1 inside the stream, 2 inside a stanza
    bool inRosterResult = false;
    std::function<void()> rosterDone;
};

bool is(const xmlChar* name, const char* text)
{
    return std::strcmp(reinterpret_cast<const char*>(name), text) == 0;
}

// SAX2 gives each attribute as five pointers: local name, prefix, URI, value, value's end.
QString attribute(int count, const xmlChar** attributes, const char* name)
{
    for (int i = 0; i < count; ++i) {
        const xmlChar** a = attributes + 5 * i;
        if (!a[1] && is(a[0], name))
            return QString::fromUtf8(reinterpret_cast<const char*>(a[3]), a[4] - a[3]);
    }
    return {};
}

QString bare(const QString& jid)
{
    const qsizetype slash = jid.indexOf(u'/');
    return slash < 0 ? jid : jid.left(slash);
}

void startElement(void* context, const xmlChar* name, const xmlChar*, const xmlChar*, int, const xmlChar**,
                  int attributeCount, int, const xmlChar** attributes)
{
    auto* roster = static_cast<Roster*>(context);
    ++roster->depth;
    if (roster->depth == 2 && is(name, "iq")) {
        roster->inRosterResult = attribute(attributeCount, attributes, "id") == QLatin1String("r") &&
                                 attribute(attributeCount, attributes, "type") == QLatin1String("result");
    } else if (roster->depth == 2 && is(name, "presence")) {
        const QString from = bare(attribute(attributeCount, attributes, "from"));
        const QString type = attribute(attributeCount, attributes, "type");
        if (type.isEmpty())
            roster->online.insert(from);
        else if (type == QLatin1String("unavailable"))
            roster->online.remove(from);
    } else if (roster->depth == 4 && roster->inRosterResult && is(name, "item")) {
        roster->names.insert(attribute(attributeCount, attributes, "jid"),
                             attribute(attributeCount, attributes, "name"));
    }
}

void endElement(void* context, const xmlChar*, const xmlChar*, const xmlChar*)
{
    auto* roster = static_cast<Roster*>(context);
    if (roster->depth == 2 && roster->inRosterResult) {
        roster->inRosterResult = false;
        roster->rosterDone();
    }
    --roster->depth;
}

bool exec(sqlite3* db, const char* sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The buddies in one transaction, in a database with the settings a store that survives a
// crash needs: WAL, synchronous NORMAL, foreign keys, erased rows overwritten.
bool store(sqlite3* db, const QHash<QString, QString>& names)
{
    if (!exec(db, "PRAGMA journal_mode = WAL") || !exec(db, "PRAGMA synchronous = NORMAL") ||
        !exec(db, "PRAGMA foreign_keys = ON") || !exec(db, "PRAGMA secure_delete = ON") ||
        !exec(db, "CREATE TABLE IF NOT EXISTS buddy (jid TEXT PRIMARY KEY, name TEXT NOT NULL)") ||
        !exec(db, "BEGIN"))
        return false;
    sqlite3_stmt* insert = nullptr;
    bool ok = sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO buddy (jid, name) VALUES (?1, ?2)", -1, &insert,
                                 nullptr) == SQLITE_OK;
    for (auto it = names.cbegin(); ok && it != names.cend(); ++it) {
        const QByteArray jid = it.key().toUtf8();
        const QByteArray name = it.value().toUtf8();
        ok =
            sqlite3_bind_text(insert, 1, jid.constData(), int(jid.size()), SQLITE_TRANSIENT) == SQLITE_OK &&
            sqlite3_bind_text(insert, 2, name.constData(), int(name.size()), SQLITE_TRANSIENT) == SQLITE_OK &&
            sqlite3_step(insert) == SQLITE_DONE && sqlite3_reset(insert) == SQLITE_OK;
    }
    sqlite3_finalize(insert);
    return exec(db, ok ? "COMMIT" : "ROLLBACK") && ok;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 7) {
        std::fprintf(stderr, "usage: gw_bench_idlefloor HOST PORT USER DOMAIN PASSWORD DATABASE\n");
        return 2;
    }

    QMenu menu;
    menu.addAction(QStringLiteral("Preferences"));
    menu.addSeparator();
    menu.addAction(QStringLiteral("Logged in as ") + args.at(3) + u'@' + args.at(4))->setEnabled(false);
    menu.addAction(QStringLiteral("Sign Out"));
    menu.addSeparator();
    menu.addAction(QStringLiteral("Log..."));
    menu.addAction(QStringLiteral("Timeline..."));
    menu.addAction(QStringLiteral("Notifications..."));
    menu.addSeparator();
    QObject::connect(menu.addAction(QStringLiteral("Quit")), &QAction::triggered, &app, &QApplication::quit);
    // The same artwork, read from its PNG file as a tray program reads its icon.
    QSystemTrayIcon tray(QIcon(QStringLiteral(GW_TRAY_ARTWORK)));
    tray.setContextMenu(&menu);
    tray.show();

    sqlite3* db = nullptr;
    if (sqlite3_open_v2(args.at(6).toUtf8().constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "idle floor: cannot open %s\n", qPrintable(args.at(6)));
        sqlite3_close(db);
        return 1;
    }

    QSslSocket socket;
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    const QList<QSslCertificate> anchors = QSslCertificate::fromPath(
        qEnvironmentVariable("SSL_CERT_FILE"), QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
    if (!anchors.isEmpty())
        config.setCaCertificates(config.caCertificates() + anchors);
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    socket.setSslConfiguration(config);

    Roster roster;
    xmlSAXHandler sax;
    std::memset(&sax, 0, sizeof sax);
    sax.initialized = XML_SAX2_MAGIC;
    sax.startElementNs = &startElement;
    sax.endElementNs = &endElement;
    xmlParserCtxtPtr parser = xmlCreatePushParserCtxt(&sax, &roster, nullptr, 0, nullptr);
    if (!parser) {
        sqlite3_close(db);
        return 1;
    }
    xmlCtxtUseOptions(parser, XML_PARSE_NONET | XML_PARSE_IGNORE_ENC);
    const auto parse = [&](const QByteArray& bytes) {
        if (xmlParseChunk(parser, bytes.constData(), int(bytes.size()), 0) != 0)
            fail("the stream is not well-formed");
    };

    gw::bench::FloorSignIn signIn(socket, {args.at(1), quint16(args.at(2).toUInt()), args.at(3).toUtf8(),
                                           args.at(4).toUtf8(), args.at(5).toUtf8()});
    signIn.failed = fail;
    signIn.bound = [&] {
        // The parser starts at the stream the server opened after authentication.
        parse("<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>");
        socket.write("<iq type='get' id='r'><query xmlns='jabber:iq:roster'/></iq>");
    };
    signIn.data = parse;
    roster.rosterDone = [&] {
        if (!store(db, roster.names)) {
            fail(sqlite3_errmsg(db));
            return;
        }
        socket.write("<presence/>");
        std::printf("signed in: %lld buddies stored\n", qlonglong(roster.names.size()));
        std::fflush(stdout);
    };
    signIn.start();
    const int status = QApplication::exec();
    xmlFreeParserCtxt(parser);
    sqlite3_close(db);
    return status;
}
