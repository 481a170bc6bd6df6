#pragma once

// Shows the notification-area icon and its balloons on the user's desktop
// when the session has a bus: the tray back end of the shell layer with the
// agent's icon pictures (resources 150-157). Without a session bus the icon
// and the balloons stay records (logged once). True when the back end runs.

namespace vesk::window {

bool UseDesktopTrayWhenThere();
// Ends the back end (the icon leaves the desktop); nothing when none runs.
void StopUsingDesktopTray();

}  // namespace vesk::window
