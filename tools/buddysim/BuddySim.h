#pragma once

#include "xmpp/Element.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <memory>
#include <optional>
#include <vector>

namespace gw::xmpp {
class XmppClient;
}

namespace gw::buddysim {

// One step of a script: "wait MS", or an account doing something.
struct Step
{
    enum class Kind
    {
        Wait,
        Online,
        Offline,
        Say,
        Typing,
        Paused,
        Gone
    };
    Kind kind = Kind::Wait;
    int waitMs = 0;
    QString account; // local part or bare JID of one of the accounts
    QString to;      // bare JID, for messages and chat states
    QString text;    // the body of "say"
    QString show;    // of "online": empty, or away, chat, dnd or xa
};

// Parses a script; on error returns nullopt and sets error to "line N: what".
std::optional<QList<Step>> parseScript(const QString& text, QString* error);

struct Credentials
{
    QString jid; // bare
    QString password;
    QString label; // the script's name of this sign-in of the account ("phone"), may be empty
};
// "user@domain:password" or "user@domain/label:password" (the password is everything after the
// first ':' behind the '@'). One account may sign in several times under different labels: a
// buddy on two devices. The server chooses the real resources.
std::optional<Credentials> parseAccount(const QString& text);

// Logs every account in, plays the script, then the rate run, then disconnects cleanly.
class BuddySim final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(BuddySim)
public:
    struct Options
    {
        QList<Credentials> accounts;
        QString server; // host:port, empty for SRV
        QList<Step> script;
        double rate = 0; // messages per second over all accounts
        double duration = 0;
        QString rateTo; // target of the rate run
        int timeoutMs = 30'000;
        bool verbose = false;
    };

    explicit BuddySim(Options options, QObject* parent = nullptr);
    ~BuddySim() override;

    void start();

Q_SIGNALS:
    void finished(int exitCode);

private:
    struct Peer;
    void peerAuthenticated();
    void runNextStep();
    bool perform(const Step& step);
    void rateTick();
    void finish(int exitCode);
    Peer* peerNamed(const QString& name) const;
    void log(const QString& line) const;

    Options m_options;
    std::vector<std::unique_ptr<Peer>> m_peers;
    int m_authenticated = 0;
    int m_nextStep = 0;
    bool m_running = false;
    bool m_finishing = false;
    int m_exitCode = 0;
    QTimer m_guard;
    QTimer m_rateTimer;
    QElapsedTimer m_rateClock;
    qint64 m_rateSent = 0;
    qint64 m_rateTotal = 0;
};

} // namespace gw::buddysim
