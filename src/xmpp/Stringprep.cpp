#include "xmpp/Stringprep.h"

#include <QByteArray>

#include <stringprep.h>

namespace gw::xmpp::stringprep {

namespace {

// Always with query semantics (unassigned code points allowed), as libidn's own shorthands do:
// the tables are Unicode 3.2, and refusing newer characters would refuse real addresses.
std::optional<QString> prepare(QStringView in, qsizetype maxBytes, Stringprep_profile_flags flags,
                               const Stringprep_profile* profile)
{
    if (!in.isValidUtf16())
        return std::nullopt;
    QByteArray buffer = in.toUtf8();
    // libidn works on NUL-terminated text: an embedded NUL would cut the rest off unseen.
    if (buffer.contains('\0') || buffer.size() > maxBytes)
        return std::nullopt;
    // One byte for the terminator; a result that does not fit is too long.
    const qsizetype used = buffer.size();
    buffer.resize(maxBytes + 1);
    buffer[used] = '\0';
    if (::stringprep(buffer.data(), static_cast<size_t>(buffer.size()), flags, profile) != STRINGPREP_OK)
        return std::nullopt;
    return QString::fromUtf8(buffer.constData());
}

// Printable ASCII needs none of libidn's work: no code point of it is mapped to nothing,
// changed by NFKC, unassigned or right-to-left, so a profile only folds case (Nodeprep and
// Nameprep) and refuses what its tables prohibit. Addresses are nearly always such text.
enum class Ascii
{
    Node,     // folds case; prohibits the space and " & ' / : < > @
    Name,     // folds case; prohibits nothing printable
    Resource, // as it is; prohibits nothing printable
};

// nullopt when the text is not all printable ASCII: libidn decides then.
std::optional<std::optional<QString>> prepareAscii(QStringView in, qsizetype maxBytes, Ascii profile)
{
    bool upper = false;
    for (const QChar c : in) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u > 0x7e)
            return std::nullopt;
        if (profile == Ascii::Node && (u == u' ' || u == u'"' || u == u'&' || u == u'\'' || u == u'/' ||
                                       u == u':' || u == u'<' || u == u'>' || u == u'@'))
            return std::optional<QString>(); // refused, as libidn refuses it
        upper = upper || (u >= u'A' && u <= u'Z');
    }
    if (in.size() > maxBytes)
        return std::optional<QString>();
    if (profile == Ascii::Resource || !upper)
        return std::optional<QString>(in.toString());
    QString folded = in.toString();
    for (QChar& c : folded) {
        if (c >= u'A' && c <= u'Z')
            c = QChar(c.unicode() + (u'a' - u'A'));
    }
    return std::optional<QString>(std::move(folded));
}

} // namespace

std::optional<QString> nodeprep(QStringView in, qsizetype maxBytes)
{
    if (auto ascii = prepareAscii(in, maxBytes, Ascii::Node))
        return *ascii;
    return prepare(in, maxBytes, Stringprep_profile_flags(0), stringprep_xmpp_nodeprep);
}

std::optional<QString> nameprep(QStringView in, qsizetype maxBytes)
{
    if (auto ascii = prepareAscii(in, maxBytes, Ascii::Name))
        return *ascii;
    return prepare(in, maxBytes, Stringprep_profile_flags(0), stringprep_nameprep);
}

std::optional<QString> resourceprep(QStringView in, qsizetype maxBytes)
{
    if (auto ascii = prepareAscii(in, maxBytes, Ascii::Resource))
        return *ascii;
    return prepare(in, maxBytes, Stringprep_profile_flags(0), stringprep_xmpp_resourceprep);
}

std::optional<QString> saslprep(QStringView in, qsizetype maxBytes)
{
    return prepare(in, maxBytes, Stringprep_profile_flags(0), stringprep_saslprep);
}

} // namespace gw::xmpp::stringprep
