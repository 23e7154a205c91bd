// The tools' words in the user's language, through GNU gettext. The English
// text is each message's key and po/ja.po holds the Japanese; a message with
// parts (a path, a number, an option) names them %1, %2, ... so that a
// translation may put them in its own order.
#pragma once

#include <libintl.h>

#include <initializer_list>
#include <string>

// The gettext convention: _() marks a text and looks it up at once, N_()
// only marks one, looked up where it is used.
#define _(text) ::gettext(text)
#define N_(text) text

namespace i18n {

// The catalogue's name, under LOCALE/LANG/LC_MESSAGES/.
constexpr const char* kDomain = "velmora";

// Once, before the first message: messages in the user's locale (numbers
// keep the C form, which the files and GDAL's options need), from the
// catalogue beside the program (a build tree, an installed tree) or else
// the one of the install prefix.
void Start();

// text with %1 to %9 replaced by args in order and %% by a percent sign.
std::string Fill(const char* text, std::initializer_list<std::string> args);

}  // namespace i18n
