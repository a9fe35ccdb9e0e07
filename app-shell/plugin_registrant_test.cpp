/*
 * Checks plug-in registration and the quit decision that depends on it. A recording registry notes
 * the keys asked for and passes them to a real engine, so the same objects also carry calls
 * between the two sides. The plug-in instances are process-wide, so the quit test resets them at
 * its start and end.
 */
#include "app-shell/plugin_registrant.h"

#include <gtest/gtest.h>

#include "app-shell/app_delegate.h"

namespace tarvok::app_shell {
namespace {

// Forwards to the engine after noting the key, so the plug-ins get working registrars and
// messengers.
class RecordingRegistry : public embedding::PluginRegistry {
 public:
  embedding::PluginRegistrar* RegistrarForPlugin(const std::string& key) override {
    asked.push_back(key);
    return engine.RegistrarForPlugin(key);
  }
  std::vector<std::string> asked;
  embedding::Engine engine;
};

TEST(PluginRegistrant, RegistersEachPluginOnceInOrder) {
  RecordingRegistry registry;
  RegisterGeneratedPlugins(&registry);
  ASSERT_EQ(registry.asked.size(), 18u);
  for (size_t i = 0; i < kPluginKeys.size(); ++i) EXPECT_EQ(registry.asked[i], kPluginKeys[i]);
  // The engine keeps its own order, which confirms that the requests got through the wrapper.
  EXPECT_EQ(registry.engine.registration_order(), registry.asked);

  // Every stub answers on its channel with "not implemented".
  embedding::MethodChannel ui(registry.engine.ui_messenger(), "lumivane/plugins/TrayPlugin");
  embedding::MethodReply reply;
  // Set to a different kind first, so a call without a reply cannot pass.
  reply.kind = embedding::MethodReply::Kind::kSuccess;
  ui.InvokeMethod("setIcon", {}, [&reply](const embedding::MethodReply& r) { reply = r; });
  EXPECT_EQ(reply.kind, embedding::MethodReply::Kind::kNotImplemented);
}

TEST(AppDelegate, QuitGoesToThePluginOrEndsTheApplication) {
  // Another test may have left an instance behind; with none, quitting ends the application at
  // once.
  WindowExtensionPlugin::ResetSharedInstanceForTest();
  EXPECT_EQ(AppDelegate::ShouldTerminate(), AppDelegate::TerminateReply::kNow);

  RecordingRegistry registry;
  RegisterGeneratedPlugins(&registry);
  ASSERT_NE(WindowExtensionPlugin::SharedInstance(), nullptr);
  // With a plug-in present the immediate quit is cancelled and the request handed over. Nothing
  // listens yet, but it still counts.
  EXPECT_EQ(AppDelegate::ShouldTerminate(), AppDelegate::TerminateReply::kCancel);
  EXPECT_EQ(WindowExtensionPlugin::SharedInstance()->quit_requests(), 1);

  // The request reaches the user interface's side of the plug-in's channel.
  int heard = 0;
  embedding::MethodChannel ui(registry.engine.ui_messenger(),
                              "lumivane/plugins/WindowExtensionPlugin");
  ui.SetMethodCallHandler([&heard](const embedding::MethodCall& call,
                                   std::unique_ptr<embedding::MethodResult> result) {
    if (call.method == "quitRequested") ++heard;
    result->Success();
  });
  EXPECT_EQ(AppDelegate::ShouldTerminate(), AppDelegate::TerminateReply::kCancel);
  EXPECT_EQ(heard, 1);
  ui.SetMethodCallHandler(nullptr);
  // Both instances are dropped while the engine whose messenger they were given still exists.
  WindowExtensionPlugin::ResetSharedInstanceForTest();
  WindowManagerPlugin::ResetSharedInstanceForTest();

  EXPECT_FALSE(AppDelegate::ShouldTerminateAfterLastWindowClosed());
  EXPECT_TRUE(AppDelegate::SupportsSecureRestorableState());
}

}  // namespace
}  // namespace tarvok::app_shell
