#include "platform/XdgAutoStart.h"

#include "core/XdgPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <algorithm>

namespace gw {

namespace {

// Undoes the escapes of a "string" value: \s \n \t \r \\ (others are kept as written).
QString unescapeStringValue(const QString& value)
{
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        if (c != QLatin1Char('\\') || i + 1 == value.size()) {
            out += c;
            continue;
        }
        const QChar next = value.at(++i);
        switch (next.unicode()) {
        case 's':
            out += QLatin1Char(' ');
            break;
        case 'n':
            out += QLatin1Char('\n');
            break;
        case 't':
            out += QLatin1Char('\t');
            break;
        case 'r':
            out += QLatin1Char('\r');
            break;
        case '\\':
            out += QLatin1Char('\\');
            break;
        default:
            out += c;
            out += next;
        }
    }
    return out;
}

bool isExecSpace(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n');
}

// A boolean as GLib's key-file reader takes it, which the desktop sessions use: "true" or "1",
// "false" or "0", case and all; anything else is no boolean.
std::optional<bool> keyFileBoolean(const QString& value)
{
    if (value == QLatin1String("true") || value == QLatin1String("1"))
        return true;
    if (value == QLatin1String("false") || value == QLatin1String("0"))
        return false;
    return std::nullopt;
}

struct DesktopEntry
{
    QString exec;
    bool hidden = false;
    // X-GNOME-Autostart-enabled false: GNOME's and Cinnamon's session settings switch an entry
    // off this way, and the session then does not start it.
    bool switchedOff = false;
};

// Reads the [Desktop Entry] group's Exec and Hidden keys; nothing when the file can't be read.
std::optional<DesktopEntry> readDesktopEntry(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    DesktopEntry entry;
    bool inMainGroup = false;
    // An autostart entry is a few hundred bytes; a larger file is not read further.
    const QByteArray bytes = file.read(1 << 20);
    for (const QByteArray& rawLine : bytes.split('\n')) {
        const QString line = QString::fromUtf8(rawLine).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            inMainGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inMainGroup)
            continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq < 0)
            continue;
        const QString key = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();
        if (key == QLatin1String("Exec"))
            entry.exec = value;
        else if (key == QLatin1String("Hidden"))
            entry.hidden = keyFileBoolean(value) == true;
        else if (key == QLatin1String("X-GNOME-Autostart-enabled"))
            entry.switchedOff = keyFileBoolean(value) == false;
    }
    return entry;
}

// A path with its symbolic links resolved when it exists, so that two names of one file compare
// equal; otherwise the standardized path.
QString canonicalPath(const QString& path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? XdgAutoStart::standardizedPath(path) : canonical;
}

// The program of an entry as a canonical path: a bare name is looked up in PATH; a
// program that does not exist resolves to nothing.
std::optional<QString> resolveProgram(const QString& program)
{
    if (program.isEmpty())
        return std::nullopt;
    QString path = program;
    if (!program.contains(QLatin1Char('/'))) {
        path = QStandardPaths::findExecutable(program);
        if (path.isEmpty())
            return std::nullopt;
    }
    path = XdgAutoStart::standardizedPath(path);
    if (!QFileInfo::exists(path))
        return std::nullopt;
    return canonicalPath(path);
}

} // namespace

XdgAutoStart::XdgAutoStart(const QString& program, const QString& autostartDir)
    : m_program(standardizedPath(program))
    , m_autostartDir(autostartDir)
{}

QString XdgAutoStart::location() const
{
    if (!m_autostartDir.isEmpty())
        return m_autostartDir;
    return XdgPaths::configHome() + QStringLiteral("/autostart");
}

QString XdgAutoStart::standardizedPath(const QString& path)
{
    QString expanded = path;
    if (expanded == QLatin1String("~") || expanded.startsWith(QLatin1String("~/")))
        expanded = QDir::homePath() + expanded.mid(1);
    return QDir::cleanPath(QDir::current().absoluteFilePath(expanded));
}

QString XdgAutoStart::execValueForProgram(const QString& program)
{
    // First the Exec quoting: inside double quotes, " ` $ \ take a backslash; a literal %
    // is %%. Then the string-value escaping of the whole value: \ becomes \\ (so a literal
    // backslash ends up as four), and control characters their escapes.
    QString quoted = QStringLiteral("\"");
    for (const QChar c : program) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        if (c == QLatin1Char('%'))
            quoted += QLatin1Char('%');
        quoted += c;
    }
    quoted += QLatin1Char('"');
    QString value;
    for (const QChar c : quoted) {
        switch (c.unicode()) {
        case '\\':
            value += QLatin1String("\\\\");
            break;
        case '\n':
            value += QLatin1String("\\n");
            break;
        case '\t':
            value += QLatin1String("\\t");
            break;
        case '\r':
            value += QLatin1String("\\r");
            break;
        default:
            value += c;
        }
    }
    return value;
}

std::optional<QString> XdgAutoStart::programOfExecValue(const QString& value)
{
    const QString exec = unescapeStringValue(value);
    qsizetype i = 0;
    while (i < exec.size() && isExecSpace(exec.at(i)))
        ++i;
    QString program;
    if (i < exec.size() && exec.at(i) == QLatin1Char('"')) {
        bool closed = false;
        for (++i; i < exec.size(); ++i) {
            const QChar c = exec.at(i);
            if (c == QLatin1Char('"')) {
                closed = true;
                break;
            }
            if (c == QLatin1Char('\\') && i + 1 < exec.size())
                program += exec.at(++i);
            else
                program += c;
        }
        if (!closed)
            return std::nullopt;
    } else {
        for (; i < exec.size() && !isExecSpace(exec.at(i)); ++i) {
            const QChar c = exec.at(i);
            if (c == QLatin1Char('\\') && i + 1 < exec.size())
                program += exec.at(++i);
            else
                program += c;
        }
    }
    program.replace(QLatin1String("%%"), QLatin1String("%"));
    if (program.isEmpty())
        return std::nullopt;
    return program;
}

std::optional<QString> XdgAutoStart::firstMatchingItem(bool switchedOff) const
{
    const QString wanted = canonicalPath(m_program);
    const QDir dir(location());
    if (!dir.exists())
        return std::nullopt;
    QStringList names = dir.entryList({QStringLiteral("*.desktop")},
                                      QDir::Files | QDir::Hidden | QDir::Readable, QDir::NoSort);
    // Plain code-unit order: the same on every locale.
    std::sort(names.begin(), names.end());
    for (const QString& name : names) {
        const QString path = dir.filePath(name);
        const std::optional<DesktopEntry> entry = readDesktopEntry(path);
        if (!entry || entry->hidden || entry->switchedOff != switchedOff)
            continue;
        const std::optional<QString> program = programOfExecValue(entry->exec);
        if (!program)
            continue;
        const std::optional<QString> resolved = resolveProgram(*program);
        if (resolved && *resolved == wanted)
            return path;
    }
    return std::nullopt;
}

bool XdgAutoStart::isEnabled() const
{
    return firstMatchingItem().has_value();
}

void XdgAutoStart::enable()
{
    // An entry the desktop's session settings switched off is switched on again in place.
    if (const std::optional<QString> item = firstMatchingItem(true)) {
        if (switchOn(*item))
            return;
    }
    const QString dirPath = location();
    if (!QDir().mkpath(dirPath))
        return;
    const QByteArray contents = QStringLiteral("[Desktop Entry]\n"
                                               "Type=Application\n"
                                               "Name=Glimwatch\n"
                                               "Exec=%1\n"
                                               "X-GNOME-Autostart-enabled=true\n")
                                    .arg(execValueForProgram(m_program))
                                    .toUtf8();
    const QDir dir(dirPath);
    for (int n = 1; n < 1000; ++n) {
        const QString name =
            n == 1 ? QStringLiteral("glimwatch.desktop") : QStringLiteral("glimwatch-%1.desktop").arg(n);
        QFile file(dir.filePath(name));
        // NewOnly: fails when the name is taken, so another entry is never overwritten.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            if (file.exists())
                continue;
            return;
        }
        const bool written = file.write(contents) == contents.size() && file.flush();
        file.close();
        if (!written)
            file.remove();
        return;
    }
}

bool XdgAutoStart::switchOn(const QString& itemPath)
{
    QFile file(itemPath);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.read(1 << 20);
    file.close();
    QByteArray out;
    bool inMainGroup = false;
    for (const QByteArray& line : bytes.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed.startsWith('['))
            inMainGroup = trimmed == "[Desktop Entry]";
        const qsizetype eq = trimmed.indexOf('=');
        if (inMainGroup && eq > 0 && trimmed.left(eq).trimmed() == "X-GNOME-Autostart-enabled")
            out += "X-GNOME-Autostart-enabled=true";
        else
            out += line;
        out += '\n';
    }
    out.chop(1); // split() gave one piece more than there were newlines
    // Written whole to a temporary file and renamed over the entry: never half a file.
    QSaveFile save(itemPath);
    if (!save.open(QIODevice::WriteOnly) || save.write(out) != out.size())
        return false;
    return save.commit();
}

void XdgAutoStart::disable()
{
    if (const std::optional<QString> item = firstMatchingItem())
        QFile::remove(*item);
}

} // namespace gw
