// Renders an SVG to a PNG of the given square size (the tray artwork in resources/).
//   gw_iconrender IN.svg OUT.png SIZE

#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QSize>
#include <cstdio>

// Checks the arguments, decodes the SVG through Qt's image reader and saves a PNG, returning 2 for
// bad usage and 1 for a failed read or write.
int main(int argc, char* argv[])
{
    // Must precede the QGuiApplication constructor, which loads the platform plugin; offscreen
    // needs no display, and a value already set wins.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = QGuiApplication::arguments();
    bool ok = false;
    // With a wrong argument count, ok stays false and at(3) is not evaluated.
    const int size = args.size() == 4 ? args.at(3).toInt(&ok) : 0;
    if (!ok || size <= 0) {
        std::fprintf(stderr, "usage: gw_iconrender IN.svg OUT.png SIZE\n");
        return 2;
    }
    QImageReader reader(args.at(1), "svg");
    // Set before read() so the vector is rasterised at this size, not resampled afterwards.
    reader.setScaledSize(QSize(size, size));
    QImage image = reader.read();
    if (image.isNull()) {
        std::fprintf(stderr, "gw_iconrender: %s\n", qPrintable(reader.errorString()));
        return 1;
    }
    image = image.convertToFormat(QImage::Format_ARGB32);
    if (!image.save(args.at(2), "PNG")) {
        std::fprintf(stderr, "gw_iconrender: cannot write %s\n", qPrintable(args.at(2)));
        return 1;
    }
    return 0;
}
