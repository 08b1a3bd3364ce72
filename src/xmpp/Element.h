#pragma once

#include <QList>
#include <QString>
#include <utility>
#include <vector>

namespace gw::xmpp {

// One XML element of the stream: a whole stanza, or a child of one. Small and owning;
// the stream parser builds one per top-level element.
class Element
{
public:
    Element() = default;
    explicit Element(QString name, QString ns = {});

    const QString& name() const { return m_name; }
    const QString& ns() const { return m_ns; } // the element's namespace URI
    void setName(const QString& name) { m_name = name; }
    void setNs(const QString& ns) { m_ns = ns; }
    bool isNull() const { return m_name.isEmpty(); }

    // Attributes in document order (no namespace declarations among them).
    const QList<std::pair<QString, QString>>& attributes() const { return m_attributes; }
    bool hasAttribute(QStringView name) const;
    QString attribute(QStringView name) const; // null when absent
    void setAttribute(const QString& name, const QString& value);

    // Direct child elements in document order.
    const std::vector<Element>& children() const { return m_children; }
    // The first direct child with this name (and namespace, when given); nullptr when none.
    const Element* firstChild(QStringView name, QStringView ns = {}) const;
    Element& appendChild(Element child);

    // The concatenated character data directly inside this element.
    const QString& text() const { return m_text; }
    void setText(const QString& text) { m_text = text; }
    void appendText(QStringView text) { m_text.append(text); }

    // For presence stanzas: the "type" attribute in lower case, or "available" when absent.
    QString presenceType() const;
    // The "from" attribute verbatim; null when absent.
    QString from() const { return attribute(u"from"); }

    // Serialises with correct escaping of text and attribute values. The namespace is
    // written as xmlns when it differs from parentNs.
    QString toXml(QStringView parentNs = {}) const;

private:
    friend class StreamParser; // builds elements in place, without the checks of the setters

    QString m_name;
    QString m_ns;
    QList<std::pair<QString, QString>> m_attributes;
    std::vector<Element> m_children;
    QString m_text;
};

} // namespace gw::xmpp
