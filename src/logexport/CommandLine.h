#pragma once

#include <QString>
#include <QStringList>
#include <optional>

class QIODevice;

namespace gw {

// What glimwatch does with its arguments before anything of a display is touched: --help,
// --version and --export-log run here and end the program; so do wrong arguments, with exit
// status 2. A plain start, or one with only the toolkit's own options (-platform, -session,
// ...), goes on to the tray program.
class CommandLine
{
public:
    static constexpr int kBadArguments = 2;
    static constexpr int kFailed = 1;

    // The exit status when the arguments asked for one of the modes above (or were wrong);
    // nothing for a normal start, with openCommand (when given) set to the command of
    // --open NAME, or empty.
    static std::optional<int> run(int argc, char** argv, QString* openCommand = nullptr);
    // The same over these arguments (the program's name first), writing to out and err, with the
    // store file at storePath.
    static std::optional<int> run(const QStringList& arguments, QIODevice* out, QIODevice* err,
                                  const QString& storePath, QString* openCommand = nullptr);

    // The names --open takes, one for each command of the tray menu: what the desktop entry's
    // actions run, so that the program can be used where no tray shows its icon.
    static const QStringList& openCommands();

    // A --since or --until value in milliseconds since the epoch: an ISO 8601 date ("2024-03-01",
    // the day's start for --since, its last millisecond for --until) or date and time
    // ("2024-03-01T09:30", seconds and milliseconds optional, a space in place of the T
    // allowed) in local time unless it carries "Z" or an offset ("+01:00"). Nothing when the
    // text is none of these.
    static std::optional<qint64> parseDate(const QString& text, bool endOfRange);
};

} // namespace gw
