// How the application behaves when its last window closes, when the user
// quits, and when the user opens it again; and the process's run loop.
#pragma once

#include <gtk/gtk.h>

namespace tarvok::app_shell {

// A fixed id makes a second launch reach the running instance (the reopen)
// instead of starting a second shell.
inline constexpr char kApplicationId[] = "app.lumivane.Lumivane";

class AppDelegate {
 public:
  enum class TerminateReply { kCancel, kNow };

  // The application keeps running when its last window closes.
  static constexpr bool ShouldTerminateAfterLastWindowClosed() { return false; }
  static constexpr bool SupportsSecureRestorableState() { return true; }

  // With the window extension plug-in present, the request goes to it and
  // the quit is cancelled: the user interface decides how the process ends.
  // Without it nothing could ever end the application, so it quits.
  static TerminateReply ShouldTerminate();

  // Shows, raises and focuses every window when none is visible; otherwise
  // changes nothing. Always true.
  static bool ShouldHandleReopen(GtkApplication* app);
};

// The process's life: builds the application, runs its loop, and returns the
// exit status. Quits on SIGTERM, SIGINT and SIGHUP.
int RunApplication(int argc, char** argv);

}  // namespace tarvok::app_shell
