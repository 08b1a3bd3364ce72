#pragma once

#include <QByteArray>
#include <QString>

namespace gw::test {

// Standard error (file descriptor 2) goes into a file while this lives: for reading what the
// program wrote there (its system-log lines) or keeping a flood of them out of the test output.
class CapturedStderr
{
public:
    explicit CapturedStderr(const QString& path);
    ~CapturedStderr(); // restores standard error
    CapturedStderr(const CapturedStderr&) = delete;
    CapturedStderr& operator=(const CapturedStderr&) = delete;

    bool isValid() const { return m_saved >= 0; }
    // Everything written so far.
    QByteArray contents() const;

private:
    QString m_path;
    int m_saved = -1;
};

} // namespace gw::test
