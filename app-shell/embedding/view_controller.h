// The stand-in for the user-interface engine's view controller: it owns the
// engine (messenger and plug-in registry) and the widget the user interface
// draws into. The real engine is not available on this platform, so the view
// is an empty drawing surface with the size the interface asks for.
#pragma once

#include <gtk/gtk.h>

#include "app-shell/embedding/messenger.h"

namespace tarvok::app_shell::embedding {

class ViewController {
 public:
  ViewController();
  ~ViewController();
  ViewController(const ViewController&) = delete;
  ViewController& operator=(const ViewController&) = delete;

  Engine* engine() { return &engine_; }
  // The view, referenced by the controller for its whole life.
  GtkWidget* view() const { return view_; }

 private:
  Engine engine_;
  GtkWidget* view_;
};

}  // namespace tarvok::app_shell::embedding
