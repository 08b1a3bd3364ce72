#pragma once

class QLocale;

namespace gw {

// Puts Glimwatch's translation for the locale's languages (built into the program), and Qt's own
// for its standard buttons and dialogs when the system has it, in front of every tr() of the
// application. English needs none: it is the language of the source texts. Returns whether
// Glimwatch's own translation was found.
bool installTranslations(const QLocale& locale);

} // namespace gw
