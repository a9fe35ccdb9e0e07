/*
 * Runs the GTK application from start-up to exit and decides what quitting and reopening do.
 * RunApplication keeps a Shell in its frame and hands its address to the startup and shutdown
 * handlers: the first builds the menu and the window, the second destroys the window. Activation
 * goes to ShouldHandleReopen. The quit action asks ShouldTerminate first, whereas the process
 * signals end the loop directly.
 */
#include "app-shell/app_delegate.h"

#include <glib-unix.h>

#include <csignal>
#include <memory>

#include "app-shell/main_window.h"
#include "app-shell/plugin_registrant.h"

namespace tarvok::app_shell {
namespace {

struct Shell {
  GtkApplication* app = nullptr;
  std::unique_ptr<MainFlutterWindow> window;
};

// GLib calls this from the main loop, not in signal context, so it may use GTK and GLib freely.
// The quit takes effect despite the hold taken in OnStartup.
gboolean QuitOnSignal(gpointer app) {
  g_application_quit(G_APPLICATION(app));
  // Keeps the source installed, so its id is still valid when RunApplication removes it.
  return G_SOURCE_CONTINUE;
}

void OnQuitAction(GSimpleAction*, GVariant*, gpointer app) {
  if (AppDelegate::ShouldTerminate() == AppDelegate::TerminateReply::kNow) {
    g_application_quit(G_APPLICATION(app));
  }
}

void OnStartup(GApplication* application, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  // The hold keeps the process when the last window closes.
  static_assert(!AppDelegate::ShouldTerminateAfterLastWindowClosed());
  g_application_hold(application);

  static const GActionEntry kActions[] = {{"quit", OnQuitAction, nullptr, nullptr, nullptr, {}}};
  // The last argument becomes the user data of OnQuitAction. An action named "quit" on the
  // application is addressed as "app.quit" by the accelerator and the menu item.
  g_action_map_add_action_entries(G_ACTION_MAP(application), kActions, 1, application);
  static const char* const kQuitAccels[] = {"<Primary>q", nullptr};
  gtk_application_set_accels_for_action(shell->app, "app.quit", kQuitAccels);

  GMenu* menubar = g_menu_new();
  GMenu* file = g_menu_new();
  g_menu_append(file, "Quit", "app.quit");
  g_menu_append_submenu(menubar, "Lumivane", G_MENU_MODEL(file));
  gtk_application_set_menubar(shell->app, G_MENU_MODEL(menubar));
  // The menu bar and the application hold their own references by now; these calls drop the local
  // ones.
  g_object_unref(file);
  g_object_unref(menubar);

  shell->window = std::make_unique<MainFlutterWindow>(
      shell->app, LaunchAtStartup(kApplicationId, "Lumivane", LaunchAtStartup::RunningExecutable(),
                                  LaunchAtStartup::DefaultConfigHome()));
  shell->window->AwakeFromNib();
}

void OnActivate(GApplication* application, gpointer) {
  // The first activation orders the window in; every later one is a second
  // launch reaching this instance, the reopen.
  AppDelegate::ShouldHandleReopen(GTK_APPLICATION(application));
}

void OnShutdown(GApplication*, gpointer data) {
  static_cast<Shell*>(data)->window.reset();
}

}  // namespace

AppDelegate::TerminateReply AppDelegate::ShouldTerminate() {
  if (auto* extension = WindowExtensionPlugin::SharedInstance()) {
    extension->HandleQuit();
    return TerminateReply::kCancel;
  }
  return TerminateReply::kNow;
}

bool AppDelegate::ShouldHandleReopen(GtkApplication* app) {
  GList* windows = gtk_application_get_windows(app);
  // One visible window is enough to leave all of them alone. With an empty list both loops do
  // nothing.
  for (GList* it = windows; it != nullptr; it = it->next) {
    if (gtk_widget_get_visible(GTK_WIDGET(it->data))) return true;
  }
  for (GList* it = windows; it != nullptr; it = it->next) {
    GtkWindow* window = GTK_WINDOW(it->data);
    gtk_widget_show(GTK_WIDGET(window));
    // Raises, gives focus and activates the application in one call.
    gtk_window_present_with_time(window, GDK_CURRENT_TIME);
  }
  return true;
}

int RunApplication(int argc, char** argv) {
  Shell shell;
  shell.app = gtk_application_new(kApplicationId, G_APPLICATION_DEFAULT_FLAGS);
  // Lets the session manager end the application at log-out.
  g_object_set(shell.app, "register-session", TRUE, nullptr);
  g_signal_connect(shell.app, "startup", G_CALLBACK(OnStartup), &shell);
  g_signal_connect(shell.app, "activate", G_CALLBACK(OnActivate), &shell);
  g_signal_connect(shell.app, "shutdown", G_CALLBACK(OnShutdown), &shell);
  guint term = g_unix_signal_add(SIGTERM, QuitOnSignal, shell.app);
  guint intr = g_unix_signal_add(SIGINT, QuitOnSignal, shell.app);
  guint hup = g_unix_signal_add(SIGHUP, QuitOnSignal, shell.app);
  int status = g_application_run(G_APPLICATION(shell.app), argc, argv);
  // The sources carry a plain pointer to the application, so they go before the last reference
  // held here does.
  g_source_remove(term);
  g_source_remove(intr);
  g_source_remove(hup);
  g_object_unref(shell.app);
  return status;
}

}  // namespace tarvok::app_shell
