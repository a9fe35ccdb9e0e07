// The application's one main window: it hosts the user interface's view,
// opens the "launch_at_startup" channel, registers the plug-ins, and hands
// the window to the window manager plug-in's hook after every showing.
#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "app-shell/embedding/view_controller.h"
#include "app-shell/launch_at_startup.h"

namespace tarvok::app_shell {

class MainFlutterWindow {
 public:
  // The frame the window starts with (what an interface file would give).
  static constexpr int kDefaultWidth = 960;
  static constexpr int kDefaultHeight = 640;

  MainFlutterWindow(GtkApplication* app, LaunchAtStartup launch_at_startup);
  ~MainFlutterWindow();
  MainFlutterWindow(const MainFlutterWindow&) = delete;
  MainFlutterWindow& operator=(const MainFlutterWindow&) = delete;

  // Runs once, before the window is first shown: installs the view keeping
  // the window's frame, opens the channel, registers the plug-ins.
  void AwakeFromNib();

  GtkWindow* window() const { return window_; }
  embedding::ViewController* view_controller() const { return view_controller_.get(); }
  const LaunchAtStartup& launch_at_startup() const { return launch_at_startup_; }

 private:
  static void OnShow(GtkWidget* widget, gpointer self);
  static gboolean OnDelete(GtkWidget* widget, GdkEvent* event, gpointer self);

  GtkWindow* window_;
  LaunchAtStartup launch_at_startup_;
  std::unique_ptr<embedding::ViewController> view_controller_;
  std::unique_ptr<embedding::MethodChannel> channel_;
};

}  // namespace tarvok::app_shell
