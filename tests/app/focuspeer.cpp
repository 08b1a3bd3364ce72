// Another application for the focus tests: one plain Qt window, nothing else.
// Arguments (optional): the window title, then its x position.
#include <QApplication>
#include <QWidget>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    const QStringList args = QApplication::arguments();
    QWidget window;
    window.setWindowTitle(args.size() > 1 ? args.at(1) : QStringLiteral("Focus peer"));
    window.resize(320, 200);
    window.move(args.size() > 2 ? args.at(2).toInt() : 40, 40);
    window.show();
    return QApplication::exec();
}
