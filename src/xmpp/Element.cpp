/*
 * Stores an XML element as a tree of values and turns it back into text. Lookups scan the
 * attributes or children in order and stop at the first match. toXml starts a recursive write that
 * hands down the default namespace in force, so xmlns appears only where the namespace changes.
 * Text and attribute values are escaped on the way out, but element and attribute names are
 * written as they stand, so callers must supply valid XML names.
 */
#include "xmpp/Element.h"

#include "xmpp/Namespaces.h"

namespace gw::xmpp {

namespace {

// XML 1.0 Char production. Anything outside it (most C0 controls, U+FFFE/U+FFFF, lone
// surrogates) cannot be written in any form, so serialisation drops it.
bool isXmlChar(char32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

void appendEscaped(QString& out, QStringView in, bool attribute)
{
    const qsizetype n = in.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar ch = in[i];
        const char16_t u = ch.unicode();
        // A valid pair encodes U+10000 to U+10FFFF, which lies wholly within the allowed range, so
        // both units are copied without a check. U+1F600, for one, arrives as D83D DE00; testing
        // the units singly would drop both.
        if (ch.isHighSurrogate() && i + 1 < n && in[i + 1].isLowSurrogate()) {
            out.append(ch);
            out.append(in[++i]);
            continue;
        }
        if (ch.isSurrogate() || !isXmlChar(u))
            continue;
        switch (u) {
        case u'&':
            out.append(u"&amp;");
            break;
        case u'<':
            out.append(u"&lt;");
            break;
        case u'>':
            out.append(u"&gt;");
            break;
        case u'"':
            attribute ? out.append(u"&quot;") : out.append(ch);
            break;
        // write() delimits attribute values with single quotes, so an unescaped apostrophe would
        // end the value early.
        case u'\'':
            attribute ? out.append(u"&apos;") : out.append(ch);
            break;
        // Written as references so that attribute-value and line-end normalisation on
        // the other side give back the same characters.
        case u'\r':
            out.append(u"&#13;");
            break;
        case u'\n':
            attribute ? out.append(u"&#10;") : out.append(ch);
            break;
        case u'\t':
            attribute ? out.append(u"&#9;") : out.append(ch);
            break;
        default:
            out.append(ch);
        }
    }
}

void write(QString& out, const Element& e, QStringView parentNs)
{
    // The XML namespace is bound to the prefix xml: by definition and must never be declared,
    // so an element in it is written with that prefix and leaves the default namespace as it is.
    const bool xmlPrefixed = e.ns() == ns::xml;
    const QString tag = xmlPrefixed ? QStringLiteral("xml:") + e.name() : e.name();
    const QStringView childNs = xmlPrefixed ? parentNs : QStringView(e.ns());
    out.append(u'<');
    out.append(tag);
    // A stanza in jabber:client written with an empty parentNs gets the declaration, and a body in
    // the same namespace gets none. A child without a namespace gets xmlns='' there, which stops
    // it from inheriting jabber:client.
    if (!xmlPrefixed && e.ns() != parentNs) {
        out.append(u" xmlns='");
        appendEscaped(out, e.ns(), true);
        out.append(u'\'');
    }
    for (const auto& [name, value] : e.attributes()) {
        out.append(u' ');
        out.append(name);
        out.append(u"='");
        appendEscaped(out, value, true);
        out.append(u'\'');
    }
    if (e.children().empty() && e.text().isEmpty()) {
        out.append(u"/>");
        return;
    }
    out.append(u'>');
    appendEscaped(out, e.text(), false);
    for (const Element& child : e.children())
        write(out, child, childNs);
    out.append(u"</");
    out.append(tag);
    out.append(u'>');
}

} // namespace

Element::Element(QString name, QString ns)
    : m_name(std::move(name))
    , m_ns(std::move(ns))
{}

bool Element::hasAttribute(QStringView name) const
{
    for (const auto& attribute : m_attributes) {
        if (attribute.first == name)
            return true;
    }
    return false;
}

QString Element::attribute(QStringView name) const
{
    for (const auto& attribute : m_attributes) {
        if (attribute.first == name)
            return attribute.second;
    }
    return {};
}

void Element::setAttribute(const QString& name, const QString& value)
{
    // Replacing in place keeps names unique, as XML requires, and leaves the order unchanged.
    for (auto& attribute : m_attributes) {
        if (attribute.first == name) {
            attribute.second = value;
            return;
        }
    }
    m_attributes.emplaceBack(name, value);
}

const Element* Element::firstChild(QStringView name, QStringView ns) const
{
    // A null ns matches any namespace, while an empty but non-null one matches only children that
    // have no namespace.
    for (const Element& child : m_children) {
        if (child.m_name == name && (ns.isNull() || child.m_ns == ns))
            return &child;
    }
    return nullptr;
}

Element& Element::appendChild(Element child)
{
    // The returned reference points into the vector, so the next append to the same parent may
    // reallocate and leave it dangling.
    m_children.push_back(std::move(child));
    return m_children.back();
}

QString Element::presenceType() const
{
    // Only a missing attribute means available; an empty type yields an empty string.
    for (const auto& attribute : m_attributes) {
        if (attribute.first == u"type")
            return attribute.second.toLower();
    }
    return QStringLiteral("available");
}

QString Element::toXml(QStringView parentNs) const
{
    QString out;
    write(out, *this, parentNs);
    return out;
}

} // namespace gw::xmpp
