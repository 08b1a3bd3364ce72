// The start-up baseline: a Qt program that shows a tray icon and nothing else. Its icon has two
// colours, as any artwork has, so that the benchmark can tell it painted from the tray's plain
// background.
#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QPixmap pixmap(22, 22);
    pixmap.fill(Qt::darkBlue);
    QPainter(&pixmap).fillRect(6, 6, 10, 10, Qt::white);
    QSystemTrayIcon icon{QIcon(pixmap)};
    icon.show();
    return QApplication::exec();
}
