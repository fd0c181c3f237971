// What Samba itself reads from an smb.conf text, through the real testparm, compared with what
// the file says line by line. Used by the merge tables and the property test.
#pragma once

#include <map>
#include <set>
#include <string>

namespace smbconf_test {

using View = std::map<std::string, std::map<std::string, std::string>>;  // section -> key -> value

// Parameter names and values the way Samba compares them: lower case, runs of blanks as one.
std::string norm(const std::string &s);

// The settings an smb.conf text states for the given sections (lines starting with "#" are
// comments; a later key replaces an earlier one), normalised.
View stated_view(const std::string &text);

// Loads `text` with `testparm -s -v`; *error gets testparm's complaint when the load fails;
// *ignored the global parameters that Samba ignored in a share's section, and "*" before each
// unknown name it ignored.
bool testparm_loads(const std::string &text, View &shown, std::string *error,
                    std::set<std::string> *ignored = nullptr);

// Every stated setting as testparm shows it (an alias or a default falls back to
// --parameter-name); gives the differences, empty when Samba agrees.
std::string differences(const std::string &text);

}  // namespace smbconf_test
