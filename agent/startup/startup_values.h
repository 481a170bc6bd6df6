#pragma once

#include <string>

namespace vesk {

// Process-wide values fixed at start-up on the UI thread, read-only after.
// The build stamp: month text, day, hour and minute of the build ("Sep282044").
const std::string& BuildStamp();
// The version label: "Ver " + the product version when the program carries
// one other than "1.0.0.0", else the build stamp (at most 63 characters).
const std::u16string& VersionLabel();
// The computer's name ("pc" when it cannot be read).
const std::u16string& ComputerNameText();
// The product version the build carries; empty when it carries none.
std::string ProductVersion();
// Fills the three values above.
void InitStartupValues();

// The build stamp of the compiler's date ("Sep 28 2026") and time
// ("20:44:07") texts: "%s%02d%02d%02d" of month, day, hour, minute.
std::string FormatBuildStamp(const char* date_text, const char* time_text);
// The label of a build stamp and a product version (empty: none).
std::u16string MakeVersionLabel(const std::string& build_stamp, const std::string& product_version);

// The folder part of a program path: cut at the last '/', dropping that '/'
// and any '/' directly before it ("/opt/vesk//vesk" -> "/opt/vesk"). A path
// without '/' gives an empty text, and so does a program in "/".
std::string ProgramFolderOf(const std::string& program_path);
// True when the registry's install path (trailing separators already
// removed) names |program_folder|, compared without regard to ASCII case.
// An empty install path never matches.
bool InstallPathMatches(const std::string& program_folder, const std::string& install_path);

}  // namespace vesk
