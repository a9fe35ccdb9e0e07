/*
 * Gives each plug-in key a channel whose handler answers "not implemented".
 * RegisterGeneratedPlugins walks the key table and either fills one of two process-wide slots or
 * adds a plain stub channel to a list. The shell later reaches the two slotted plug-ins through
 * SharedInstance, which is null until registration has run. Quit requests then go out over the
 * plug-in's own channel, while the window hook just counts.
 */
#include "app-shell/plugin_registrant.h"

#include <memory>
#include <string>
#include <vector>

namespace tarvok::app_shell {
namespace {

// The slot is allocated on first use and never freed, so no plug-in destructor runs during static
// teardown at exit.
std::unique_ptr<WindowExtensionPlugin>& WindowExtensionSlot() {
  static auto* slot = new std::unique_ptr<WindowExtensionPlugin>();
  return *slot;
}

std::unique_ptr<WindowManagerPlugin>& WindowManagerSlot() {
  static auto* slot = new std::unique_ptr<WindowManagerPlugin>();
  return *slot;
}

// Channels of the stubs live as long as the process, like the plug-ins they
// stand for.
std::vector<std::unique_ptr<embedding::MethodChannel>>& StubChannels() {
  static auto* channels = new std::vector<std::unique_ptr<embedding::MethodChannel>>();
  return *channels;
}

std::string ChannelName(std::string_view key) { return "lumivane/plugins/" + std::string(key); }

void AnswerNotImplemented(const embedding::MethodCall&,
                          std::unique_ptr<embedding::MethodResult> result) {
  result->NotImplemented();
}

void RegisterStub(embedding::PluginRegistrar* registrar) {
  auto channel =
      std::make_unique<embedding::MethodChannel>(registrar->messenger(), ChannelName(registrar->key()));
  channel->SetMethodCallHandler(AnswerNotImplemented);
  // The list takes ownership; otherwise the channel would be destroyed on return. Registering
  // again appends more channels and does not replace the earlier ones.
  StubChannels().push_back(std::move(channel));
}

}  // namespace

WindowExtensionPlugin::WindowExtensionPlugin(embedding::BinaryMessenger* messenger)
    : channel_(messenger, ChannelName("WindowExtensionPlugin")) {
  channel_.SetMethodCallHandler(AnswerNotImplemented);
}

WindowExtensionPlugin* WindowExtensionPlugin::SharedInstance() { return WindowExtensionSlot().get(); }
void WindowExtensionPlugin::ResetSharedInstanceForTest() { WindowExtensionSlot().reset(); }

void WindowExtensionPlugin::HandleQuit() {
  // Counted before sending, so a request counts whether or not it is answered.
  ++quit_requests_;
  // The user interface listens for this on its side of the messenger; when
  // nothing listens the request simply goes unanswered.
  channel_.InvokeMethod("quitRequested", {}, nullptr);
}

WindowManagerPlugin::WindowManagerPlugin(embedding::BinaryMessenger* messenger)
    : channel_(messenger, ChannelName("WindowManagerPlugin")) {
  channel_.SetMethodCallHandler(AnswerNotImplemented);
}

WindowManagerPlugin* WindowManagerPlugin::SharedInstance() { return WindowManagerSlot().get(); }
void WindowManagerPlugin::ResetSharedInstanceForTest() { WindowManagerSlot().reset(); }

void WindowManagerPlugin::HideAtLaunchHook(GtkWindow*) { ++hook_calls_; }

void RegisterGeneratedPlugins(embedding::PluginRegistry* registry) {
  for (std::string_view key : kPluginKeys) {
    embedding::PluginRegistrar* registrar = registry->RegistrarForPlugin(std::string(key));
    // The two special cases are found by name. If such a key were changed in the table alone, it
    // would get a plain stub and its SharedInstance would stay null.
    if (key == "WindowExtensionPlugin") {
      // A repeated registration destroys the previous instance, so pointers from an earlier
      // SharedInstance call must not be kept, and its counter starts again at 0.
      WindowExtensionSlot() = std::make_unique<WindowExtensionPlugin>(registrar->messenger());
    } else if (key == "WindowManagerPlugin") {
      WindowManagerSlot() = std::make_unique<WindowManagerPlugin>(registrar->messenger());
    } else {
      RegisterStub(registrar);
    }
  }
}

}  // namespace tarvok::app_shell
