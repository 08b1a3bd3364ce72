#pragma once

#include <QObject>
#include <QString>
#include <QThread>

struct sqlite3;

namespace gw {

// Moves the store's write-ahead log into the file on a thread of its own, over a second
// connection, so that no commit the user waits for ever carries a checkpoint. WAL lets a
// checkpoint run beside the program's reads and writes; a passive one never blocks them.
// Results come back as signals in the owner's thread.
class LogCheckpointer final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LogCheckpointer)
public:
    explicit LogCheckpointer(const QString& filePath, QObject* parent = nullptr);
    ~LogCheckpointer() override; // waits for a checkpoint under way, then closes the connection

    // Copies what the log holds into the file, as far as readers allow; the log file stays as
    // long as it is and is written over from its start once everything in it is copied.
    void copyLog();
    // Copies everything and empties the log file, so that old copies of pages are gone from
    // disk. Refused (finished(false)) while a reader holds an older snapshot or a write is
    // under way.
    void truncateLog();
    // A request made and not yet answered.
    bool isBusy() const { return m_waiting > 0; }

Q_SIGNALS:
    void logCopied();
    void truncated(bool ok);

private:
    class Worker;
    QThread m_thread;
    Worker* m_worker; // lives in m_thread; deleted when it finishes
    int m_waiting = 0;
};

} // namespace gw
