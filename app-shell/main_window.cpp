#include "app-shell/main_window.h"

#include "app-shell/plugin_registrant.h"

namespace tarvok::app_shell {

MainFlutterWindow::MainFlutterWindow(GtkApplication* app, LaunchAtStartup launch_at_startup)
    : window_(GTK_WINDOW(gtk_application_window_new(app))),
      launch_at_startup_(std::move(launch_at_startup)) {
  // The window is a toplevel owned by GTK; this object keeps a reference so
  // the pointer stays valid however the window is closed.
  g_object_ref(window_);
  gtk_window_set_title(window_, "Lumivane");
  gtk_window_set_default_size(window_, kDefaultWidth, kDefaultHeight);
  g_signal_connect_after(window_, "show", G_CALLBACK(OnShow), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
}

MainFlutterWindow::~MainFlutterWindow() {
  g_signal_handlers_disconnect_by_data(window_, this);
  if (channel_) channel_->SetMethodCallHandler(nullptr);
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(window_);
}

void MainFlutterWindow::AwakeFromNib() {
  view_controller_ = std::make_unique<embedding::ViewController>();

  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(window_, &x, &y);
  gtk_window_get_size(window_, &width, &height);
  gtk_container_add(GTK_CONTAINER(window_), view_controller_->view());
  gtk_widget_show(view_controller_->view());
  // Installing the view may resize the window to it; the window keeps the
  // frame it was given.
  gtk_window_resize(window_, width, height);
  gtk_window_move(window_, x, y);

  channel_ = std::make_unique<embedding::MethodChannel>(
      view_controller_->engine()->messenger(), "launch_at_startup");
  channel_->SetMethodCallHandler(
      [this](const embedding::MethodCall& call, std::unique_ptr<embedding::MethodResult> result) {
        HandleLaunchAtStartupCall(launch_at_startup_, call, std::move(result));
      });

  RegisterGeneratedPlugins(view_controller_->engine());
}

void MainFlutterWindow::OnShow(GtkWidget* widget, gpointer) {
  if (auto* manager = WindowManagerPlugin::SharedInstance()) {
    manager->HideAtLaunchHook(GTK_WINDOW(widget));
  }
}

gboolean MainFlutterWindow::OnDelete(GtkWidget* widget, GdkEvent*, gpointer) {
  // Closing the window only hides it: the application keeps running and a
  // second launch brings the window back.
  gtk_widget_hide(widget);
  return TRUE;
}

}  // namespace tarvok::app_shell
