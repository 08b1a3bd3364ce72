// The idle baseline: a QApplication with an event loop and nothing else, on the same platform.
#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    return QApplication::exec();
}
