#pragma once

// Starting with the user's session: an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/<name>.desktop, else ~/.config/autostart/)
// whose Exec line starts one program with no arguments. The path is quoted
// as the Desktop Entry rules ask, so blanks and quotes in it stay one
// argument; a path that cannot be written there (a line break, or no
// absolute path) is refused. The file is written whole (a temporary file,
// then a rename) and only by us; nothing here runs a shell.

#include <optional>
#include <string>

namespace vesk::platform {

// The entry's file; empty when neither XDG_CONFIG_HOME nor HOME is set.
std::string AutostartEntryPath(const std::string& name);
// Writes the entry that starts `program`; false when it cannot be written.
bool WriteAutostartEntry(const std::string& name, const std::string& program);
// Removes the entry (true also when there was none).
bool RemoveAutostartEntry(const std::string& name);
// The program the entry starts, when there is an entry whose Exec line is
// one quoted or plain path; nothing otherwise.
std::optional<std::string> ReadAutostartProgram(const std::string& name);

// The Exec value for one program path (quoted, escaped); nothing when the
// path cannot be expressed there.
std::optional<std::string> QuoteExecProgram(const std::string& program);
// The reverse for an Exec value of one argument.
std::optional<std::string> UnquoteExecProgram(const std::string& exec);

}  // namespace vesk::platform
