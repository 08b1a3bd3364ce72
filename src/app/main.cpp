#include "app/GWAppDelegate.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Glimwatch"));
    // A tray program: closing its last window does not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    gw::GWAppDelegate delegate;
    delegate.applicationDidFinishLaunching();
    return QApplication::exec();
}
