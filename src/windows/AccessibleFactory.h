#pragma once

#include <QAccessible>
#include <QObject>
#include <QString>

namespace gw {

// Installs, once per process, a factory that gives every Widget (exactly that class) the
// accessible interface Accessible, made from the widget.
template <typename Widget, typename Accessible> void installAccessibleFactory()
{
    static const bool installed = [] {
        QAccessible::installFactory([](const QString& className, QObject* object) -> QAccessibleInterface* {
            if (className != QLatin1String(Widget::staticMetaObject.className()))
                return nullptr;
            if (auto* widget = qobject_cast<Widget*>(object))
                return new Accessible(widget);
            return nullptr;
        });
        return true;
    }();
    Q_UNUSED(installed);
}

} // namespace gw
