// An erase of the write-ahead log that another program's read refuses when the store closes
// is not forgotten: it is written down beside the file, and the next run does it before it
// writes anything, so the erased text leaves both files.
#include "store/GWDataManager.h"
#include "store/Records.h"
#include "support/TempXdgHome.h"

#include <QFile>
#include <QProcess>
#include <QUuid>
#include <QtTest>
#include <chrono>
#include <memory>

using namespace gw;
using namespace std::chrono_literals;

namespace {

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QDateTime at(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

// Another program reading the file until it is killed.
class Reader
{
public:
    explicit Reader(const QString& path)
    {
        m_process.start(QStringLiteral(GW_STORE_READER), {path});
        m_holding = m_process.waitForStarted(10000);
        while (m_holding && !m_process.readAllStandardOutput().contains("holding"))
            m_holding = m_process.state() == QProcess::Running && m_process.waitForReadyRead(10000);
    }
    ~Reader() { kill(); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    bool isHolding() const { return m_holding; }
    // SIGKILL: its connection never closes, so it never checkpoints the log on its way out.
    bool kill()
    {
        if (m_process.state() == QProcess::NotRunning)
            return true;
        m_process.kill();
        return m_process.waitForFinished(10000);
    }

private:
    QProcess m_process;
    bool m_holding = false;
};

} // namespace

class TestStoreEraseDebt : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void eraseRefusedAtQuitIsDoneAtTheNextStart_data();
    void eraseRefusedAtQuitIsDoneAtTheNextStart();
};

void TestStoreEraseDebt::eraseRefusedAtQuitIsDoneAtTheNextStart_data()
{
    QTest::addColumn<bool>("readerOutlivesTheStart");
    QTest::newRow("the reader is gone by the next start") << false;
    QTest::newRow("the reader still holds at the next start") << true;
}

void TestStoreEraseDebt::eraseRefusedAtQuitIsDoneAtTheNextStart()
{
    QFETCH(bool, readerOutlivesTheStart);
    test::TempXdgHome home;
    QVERIFY(home.isValid());
    const QString path = home.root() + QStringLiteral("/Accounts.data");
    const QString wal = path + QStringLiteral("-wal");
    const QByteArray secret = "Message: secret-" + QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    const QByteArray kept = "Message: kept-" + QUuid::createUuid().toByteArray(QUuid::WithoutBraces);

    auto store = std::make_unique<GWDataManager>(path, nullptr);
    QVERIFY(store->isPersistent());
    store->setEraseRetryDelays(24h, 24h); // no retry on the timer in this run
    Account* alice = store->accountForUsername(QStringLiteral("alice"));
    Buddy* bob = alice->buddyWithJID(QStringLiteral("bob@chat.example"));
    QList<qint64> secrets;
    for (int i = 0; i < 60; ++i) {
        const Event event = bob->addEventOfKind(QString::fromUtf8(i % 2 ? secret : kept), at(i));
        QVERIFY(event.id != 0);
        if (i % 2)
            secrets.append(event.id);
    }
    QVERIFY(readAll(path).contains(secret) || readAll(wal).contains(secret));

    // Another program reads the file from before the removal until after this run ends.
    Reader reader(path);
    QVERIFY(reader.isHolding());
    alice->removeEventLog(secrets);
    QCOMPARE(alice->eventCount(), 30);
    QTRY_VERIFY_WITH_TIMEOUT(!store->isCheckpointing(), 20000);
    QVERIFY(store->isErasing()); // refused: the reader holds the log
    store.reset();               // quit, the reader still there
    QVERIFY(readAll(path).contains(secret) || readAll(wal).contains(secret));
    if (!readerOutlivesTheStart)
        QVERIFY(reader.kill()); // it goes only after the quit, leaving the log as it was

    // The next start empties the log before anything else; while the reader still holds it,
    // the erase stays owed and is done once it lets go.
    GWDataManager next(path, nullptr);
    QVERIFY(next.isPersistent());
    if (readerOutlivesTheStart) {
        QVERIFY(next.isErasing());
        QVERIFY(readAll(path).contains(secret) || readAll(wal).contains(secret));
        QVERIFY(reader.kill());
        QTRY_VERIFY_WITH_TIMEOUT(!next.isErasing(), 20000); // on the retry timer
    }
    QVERIFY2(!readAll(path).contains(secret), "the erased text is still in Accounts.data");
    QVERIFY2(!readAll(wal).contains(secret), "the erased text is still in Accounts.data-wal");
    QVERIFY(readAll(path).contains(kept) || readAll(wal).contains(kept));
    QVERIFY(!next.isErasing());
    QCOMPARE(next.accounts().value(0)->eventCount(), 30);
    for (const Event& event : next.accounts().value(0)->eventsSortedByDate())
        QCOMPARE(event.kind, QString::fromUtf8(kept));
}

QTEST_GUILESS_MAIN(TestStoreEraseDebt)
#include "tst_storeerasedebt.moc"
