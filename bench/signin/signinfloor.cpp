// The sign-in floor: a Qt GUI program that signs in with a bare QSslSocket in the fewest steps
// the protocol allows (stream, STARTTLS, SCRAM-SHA-1, bind, roster get), trusting only the CA
// file named by SSL_CERT_FILE, with the password on its command line. It waits for each step's
// answer as a client must, parses nothing beyond what it needs, and exits once the roster
// result is in: 0 on success, 1 with a line on stderr otherwise.
//
//   gw_bench_signinfloor HOST PORT USER DOMAIN PASSWORD
#include "../common/FloorSignIn.h"

#include <QApplication>
#include <QSslConfiguration>
#include <QTimer>

#include <cstdio>

namespace {

void fail(const char* what)
{
    std::fprintf(stderr, "signin floor: %s\n", what);
    QCoreApplication::exit(1);
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 6) {
        std::fprintf(stderr, "usage: gw_bench_signinfloor HOST PORT USER DOMAIN PASSWORD\n");
        return 2;
    }

    QSslSocket socket;
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setCaCertificates(QSslCertificate::fromPath(qEnvironmentVariable("SSL_CERT_FILE")));
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    socket.setSslConfiguration(config);

    gw::bench::FloorSignIn signIn(socket, {args.at(1), quint16(args.at(2).toUInt()), args.at(3).toUtf8(),
                                           args.at(4).toUtf8(), args.at(5).toUtf8()});
    QByteArray in;
    signIn.failed = fail;
    signIn.bound = [&] { socket.write("<iq type='get' id='r'><query xmlns='jabber:iq:roster'/></iq>"); };
    signIn.data = [&](const QByteArray& bytes) {
        in += bytes;
        if (!in.contains("</iq>") && !in.contains("id='r'/>") && !in.contains("id=\"r\"/>"))
            return;
        socket.write("</stream:stream>");
        socket.flush();
        QCoreApplication::exit(0);
    };
    QTimer::singleShot(30000, [] { fail("no roster within 30 s"); });
    signIn.start();
    return QApplication::exec();
}
