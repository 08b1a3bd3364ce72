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

} // namespace

std::optional<QString> nodeprep(QStringView in, qsizetype maxBytes)
{
    return prepare(in, maxBytes, Stringprep_profile_flags(0), stringprep_xmpp_nodeprep);
}

std::optional<QString> nameprep(QStringView in, qsizetype maxBytes)
{
    return prepare(in, maxBytes, Stringprep_profile_flags(0), stringprep_nameprep);
}

std::optional<QString> resourceprep(QStringView in, qsizetype maxBytes)
{
    return prepare(in, maxBytes, Stringprep_profile_flags(0), stringprep_xmpp_resourceprep);
}

std::optional<QString> saslprep(QStringView in, qsizetype maxBytes)
{
    return prepare(in, maxBytes, Stringprep_profile_flags(0), stringprep_saslprep);
}

} // namespace gw::xmpp::stringprep
