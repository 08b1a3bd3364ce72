#pragma once

#include <QString>
#include <optional>

// Private to the xmpp layer: libidn's stringprep profiles over QString.
namespace gw::xmpp::stringprep {

// Each gives the prepared text, or nullopt when the text fails the profile (prohibited code
// points, bad bidi, invalid UTF-16, NUL) or when the input or the result
// is longer than maxBytes of UTF-8.
std::optional<QString> nodeprep(QStringView in, qsizetype maxBytes = 1023);
std::optional<QString> nameprep(QStringView in, qsizetype maxBytes = 1023);
std::optional<QString> resourceprep(QStringView in, qsizetype maxBytes = 1023);
// SASLprep (RFC 4013).
std::optional<QString> saslprep(QStringView in, qsizetype maxBytes = 4096);

} // namespace gw::xmpp::stringprep
