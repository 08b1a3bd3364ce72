#pragma once

#include <QLoggingCategory>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace gw::test {

// Counts the index entries the store's event logs step over to place the anchors of their
// range reads, from the store's debug log (category "glimwatch.store.logindex", one line
// "stepped over N index entries" per step). Turns that category on while it lives; other
// messages go on to the handler that was in place.
class IndexWalks
{
public:
    IndexWalks()
    {
        s_active = this;
        m_previous = qInstallMessageHandler(handle);
        QLoggingCategory::setFilterRules(QStringLiteral("glimwatch.store.logindex.debug=true"));
    }
    ~IndexWalks()
    {
        QLoggingCategory::setFilterRules(QString());
        qInstallMessageHandler(m_previous);
        s_active = nullptr;
    }
    IndexWalks(const IndexWalks&) = delete;
    IndexWalks& operator=(const IndexWalks&) = delete;

    // Entries stepped over since this object was made.
    qint64 total() const { return m_total; }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        IndexWalks* self = s_active;
        if (self && type == QtDebugMsg && qstrcmp(context.category, "glimwatch.store.logindex") == 0) {
            const QStringList words = message.split(QLatin1Char(' '));
            if (words.size() > 2 && words.at(0) == QLatin1String("stepped"))
                self->m_total += words.at(2).toLongLong();
            return;
        }
        if (self && self->m_previous)
            self->m_previous(type, context, message);
    }

    inline static IndexWalks* s_active = nullptr;
    QtMessageHandler m_previous = nullptr;
    qint64 m_total = 0;
};

} // namespace gw::test
