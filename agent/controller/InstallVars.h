// The installer's variables: the enrolment values an installer leaves for the daemon in
// "install_vars.txt" in the install folder (the account token, the console URL, the requested
// group, the update channel and two debug switches). The daemon imports the file once at each
// start, after the settings store and the settings file, so that the installer's values win over
// both, and then removes it.
//
// The file holds "KEY=value" lines separated by "\n". Nothing is trimmed: blanks and a carriage
// return before the line break stay part of the key or the value. Lines beginning "//", ";" or
// "#" are comments; a line that does not split at "=" into exactly two parts is ignored. Keys are
// matched in any case; values are taken as they stand.
#pragma once

#include <QString>

class AgentSettings;
class UserAgentLinkService;

class InstallVars {
public:
    static const QString kFileName;

    // "install_vars.txt" in the install folder.
    static QString filePath();

    // Applies the file's lines, in order, to the agent settings (saved once when a value of theirs
    // was applied) and to the user agent's debug switch (its settings saved at each valid line),
    // then removes the file whether or not anything applied. A file that is not a root-only file
    // (a link, not a regular file, not root's, writable by others, larger than 64 KiB) applies
    // nothing and is removed all the same; a link is removed, never what it leads to.
    static void importSettings(AgentSettings& settings, UserAgentLinkService& userAgent);
};
