/*
 * Replaces Qt's message handler with one that drops texts starting with a fixed prefix and passes
 * the rest to the handler found first.
 */
#include "support/QtMessages.h"

#include <QString>
#include <QtGlobal>

namespace gw::test {

void ignoreOffscreenPlatformWarnings()
{
    static const QtMessageHandler previous = qInstallMessageHandler(nullptr);
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (!text.startsWith(QLatin1String("This plugin does not support")))
            previous(type, context, text);
    });
}

} // namespace gw::test
