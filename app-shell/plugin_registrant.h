// Registration of the user interface's platform plug-ins. No Linux build of
// these plug-ins exists, so each is a stub that registers its channel and
// answers every call with "not implemented"; two carry the hooks the shell
// itself calls (the quit request and the hide-at-launch hook).
#pragma once

#include <array>
#include <string_view>

#include "app-shell/embedding/messenger.h"

typedef struct _GtkWindow GtkWindow;

namespace tarvok::app_shell {

// The registration keys, in registration order.
inline constexpr std::array<std::string_view, 18> kPluginKeys = {
    "AppLinksPlugin",        "ConnectivityPlugin",      "DeviceInfoPlugin",
    "DynamicColorPlugin",    "FilePickerPlugin",        "FileSelectorPlugin",
    "ScriptEnginePlugin",    "HotKeyPlugin",            "CodeScannerPlugin",
    "PackageInfoPlugin",     "PathProviderPlugin",      "ScreenRetrieverPlugin",
    "SharedPreferencesPlugin", "SqliteDatabasePlugin",  "TrayPlugin",
    "UrlLauncherPlugin",     "WindowExtensionPlugin",   "WindowManagerPlugin",
};

// Asks `registry` for each plug-in's registrar under its key, in table
// order, and registers the plug-in with it.
void RegisterGeneratedPlugins(embedding::PluginRegistry* registry);

// Receives the application's quit requests and hands them to the user
// interface, which decides how the process ends.
class WindowExtensionPlugin {
 public:
  explicit WindowExtensionPlugin(embedding::BinaryMessenger* messenger);
  // The instance made by the last registration, or null before one.
  static WindowExtensionPlugin* SharedInstance();
  static void ResetSharedInstanceForTest();
  void HandleQuit();
  int quit_requests() const { return quit_requests_; }

 private:
  embedding::MethodChannel channel_;
  int quit_requests_ = 0;
};

// Owns the hide-at-launch hook that runs after every showing of the window.
class WindowManagerPlugin {
 public:
  explicit WindowManagerPlugin(embedding::BinaryMessenger* messenger);
  static WindowManagerPlugin* SharedInstance();
  static void ResetSharedInstanceForTest();
  // Nothing asks for hiding at launch without the user interface, so the
  // hook only records the window it saw.
  void HideAtLaunchHook(GtkWindow* window);
  int hook_calls() const { return hook_calls_; }

 private:
  embedding::MethodChannel channel_;
  int hook_calls_ = 0;
};

}  // namespace tarvok::app_shell
