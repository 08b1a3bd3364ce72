// Another desktop application for the focus tests: one Qt window (Qt sets _NET_WM_PID),
// shown until the process is ended.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Focus helper"));
    window.resize(300, 200);
    window.show();
    return app.exec();
}
