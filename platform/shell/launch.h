#pragma once

// Starting other programs for the desktop side of the agent: web pages in
// the user's browser (xdg-open) and helper programs by path. Always an
// argument vector, never a shell, so no text given here is interpreted.
// The agent does not wait for what it starts; the children are reaped in
// the background. Tests put a recorder in place of the real start.

#include <functional>
#include <string>
#include <vector>

namespace vesk::platform {

struct LaunchRequest {
  std::string program;            // a path; a bare name is looked up in PATH
  std::vector<std::string> args;  // argv[1...]
  std::string working_dir;        // empty: ours
  bool operator==(const LaunchRequest&) const = default;
};

// Starts the program; false (errno-style code in *error) when it could not
// be started.
bool Launch(const LaunchRequest& request, int* error = nullptr);

// True for an absolute http or https address without blanks or control
// characters: the only kind OpenUrl hands to the browser.
bool IsWebAddress(const std::string& url);
// Opens a web address with xdg-open; anything else is refused (false).
bool OpenUrl(const std::string& url);

// Replaces the real start (null restores it); the recorder answers as Launch.
using Launcher = std::function<bool(const LaunchRequest&, int* error)>;
void SetLauncherForTests(Launcher launcher);

}  // namespace vesk::platform
