// The main window in a real GTK session on the test's own X server.
#include "app-shell/main_window.h"

#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>

#include "app-shell/app_delegate.h"
#include "app-shell/plugin_registrant.h"

namespace tarvok::app_shell {
namespace {

namespace fs = std::filesystem;

// Drains the GTK queue in 50 rounds with a 2 ms pause after each, at least about 100 ms in all.
// The pauses give the X server time to send events that a single pass over the queue would miss.
void RunPending() {
  for (int i = 0; i < 50; ++i) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    g_usleep(2000);
  }
}

class MainWindowTest : public ::testing::Test {
 protected:
  // gtk_init_check reports a missing display as a failure, where gtk_init would end the process.
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }

  void SetUp() override {
    char tmpl[] = "/tmp/lumivane-window-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    // Non-unique mode keeps a second instance with the same id from taking over the test's
    // application.
    app_ = gtk_application_new("app.lumivane.WindowTest", G_APPLICATION_NON_UNIQUE);
    // Registration runs the application's startup, which GTK expects before windows are added to
    // it.
    ASSERT_TRUE(g_application_register(G_APPLICATION(app_), nullptr, nullptr));
    window_ = std::make_unique<MainFlutterWindow>(
        app_, LaunchAtStartup("app.lumivane.WindowTest", "Lumivane", "/usr/bin/lumivane", home_));
  }
  void TearDown() override {
    // The window goes before the application it belongs to, and the pending events of its
    // destruction are handled while the application still exists.
    window_.reset();
    RunPending();
    g_object_unref(app_);
    fs::remove_all(home_);
  }

  GtkWidget* widget() const { return GTK_WIDGET(window_->window()); }

  std::string home_;
  GtkApplication* app_ = nullptr;
  std::unique_ptr<MainFlutterWindow> window_;
};

TEST_F(MainWindowTest, InstallingTheViewKeepsTheFrame) {
  int w0 = 0, h0 = 0;
  gtk_window_get_size(window_->window(), &w0, &h0);
  window_->AwakeFromNib();
  gtk_widget_show(widget());
  RunPending();
  int w1 = 0, h1 = 0;
  gtk_window_get_size(window_->window(), &w1, &h1);
  // The view asks for at least 480 by 320, less than the window's 960 by 640, so the frame must
  // come out unchanged.
  EXPECT_EQ(w1, w0);
  EXPECT_EQ(h1, h0);
  EXPECT_EQ(w1, MainFlutterWindow::kDefaultWidth);
  EXPECT_EQ(gtk_bin_get_child(GTK_BIN(widget())), window_->view_controller()->view());
}

TEST_F(MainWindowTest, HookOnEveryShowCloseHidesReopenShows) {
  window_->AwakeFromNib();
  auto* manager = WindowManagerPlugin::SharedInstance();
  ASSERT_NE(manager, nullptr);
  // Counting from here keeps the checks below about the showings made in this test.
  int before = manager->hook_calls();

  ASSERT_TRUE(AppDelegate::ShouldHandleReopen(app_));  // the first ordering in
  RunPending();
  EXPECT_TRUE(gtk_widget_get_visible(widget()));
  EXPECT_EQ(manager->hook_calls(), before + 1);

  // Reopen with the window visible changes nothing.
  ASSERT_TRUE(AppDelegate::ShouldHandleReopen(app_));
  EXPECT_EQ(manager->hook_calls(), before + 1);

  // Closing hides; the window object lives on.
  gtk_window_close(window_->window());
  // gtk_window_close delivers the delete event from the main loop, so the window is hidden only
  // after the queue has run.
  RunPending();
  EXPECT_FALSE(gtk_widget_get_visible(widget()));
  // Still being listed by the application shows that the close did not destroy the window.
  EXPECT_NE(g_list_find(gtk_application_get_windows(app_), widget()), nullptr);

  ASSERT_TRUE(AppDelegate::ShouldHandleReopen(app_));
  RunPending();
  EXPECT_TRUE(gtk_widget_get_visible(widget()));
  EXPECT_EQ(manager->hook_calls(), before + 2);
}

TEST_F(MainWindowTest, ChannelRoundTripsThroughTheAutostartFile) {
  window_->AwakeFromNib();
  embedding::MethodChannel ui(window_->view_controller()->engine()->ui_messenger(),
                              "launch_at_startup");
  // Both helpers read their result straight after InvokeMethod, so they rely on the reply arriving
  // during the call. Here a lost reply would read as false.
  auto is_enabled = [&ui]() {
    bool value = false;
    ui.InvokeMethod("launchAtStartupIsEnabled", {}, [&value](const embedding::MethodReply& r) {
      value = std::get<bool>(r.value);
    });
    return value;
  };
  auto set = [&ui](bool on) {
    // Starting from kError makes a call that gets no reply fail the success checks.
    embedding::MethodReply::Kind kind = embedding::MethodReply::Kind::kError;
    ui.InvokeMethod("launchAtStartupSetEnabled",
                    embedding::EncodableValue{embedding::EncodableMap{
                        {embedding::EncodableValue{"setEnabled"}, embedding::EncodableValue{on}}}},
                    [&kind](const embedding::MethodReply& r) { kind = r.kind; });
    return kind;
  };
  // The fixture's folder is new, so no entry exists yet.
  EXPECT_FALSE(is_enabled());
  EXPECT_EQ(set(true), embedding::MethodReply::Kind::kSuccess);
  EXPECT_TRUE(fs::exists(window_->launch_at_startup().entry_path()));
  EXPECT_TRUE(is_enabled());
  EXPECT_EQ(set(false), embedding::MethodReply::Kind::kSuccess);
  EXPECT_FALSE(is_enabled());
}

}  // namespace
}  // namespace tarvok::app_shell
