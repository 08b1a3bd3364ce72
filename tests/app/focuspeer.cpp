// Another application for the focus tests: one plain Qt window, nothing else.
#include <QApplication>
#include <QWidget>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Focus peer"));
    window.resize(320, 200);
    window.move(40, 40);
    window.show();
    return QApplication::exec();
}
