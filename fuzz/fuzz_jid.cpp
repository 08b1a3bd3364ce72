// Parses arbitrary text as a JID. A JID that comes out is already prepared: its text forms
// parse back to the same JID, and so do its parts.
#include "xmpp/Jid.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using gw::xmpp::Jid;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto jid = Jid::parse(text);
    // the per-thread cache of results never changes an answer
    if (Jid::parseUncached(text) != jid || Jid::parse(text) != jid)
        std::abort();
    if (!jid)
        return 0;
    if (jid->domain().isEmpty() || Jid::parse(jid->full()) != jid ||
        Jid::parse(jid->bare()) != jid->bareJid() ||
        Jid::fromParts(jid->node(), jid->domain(), jid->resource()) != jid)
        std::abort();
    return 0;
}
