#include "app-shell/embedding/view_controller.h"

namespace tarvok::app_shell::embedding {

ViewController::ViewController() : view_(gtk_drawing_area_new()) {
  g_object_ref_sink(view_);
  // The smallest size the user interface lays out in; installing the view
  // must not grow a window that is already larger.
  gtk_widget_set_size_request(view_, 480, 320);
}

ViewController::~ViewController() { g_object_unref(view_); }

}  // namespace tarvok::app_shell::embedding
