// Launch at login on a freedesktop session: an autostart entry
// $XDG_CONFIG_HOME/autostart/<app-id>.desktop that starts the running binary,
// and the "launch_at_startup" channel handler over it.
#pragma once

#include <optional>
#include <string>

#include "app-shell/embedding/messenger.h"

namespace tarvok::app_shell {

class LaunchAtStartup {
 public:
  // `config_home` is the XDG configuration directory (see DefaultConfigHome).
  LaunchAtStartup(std::string app_id, std::string app_name, std::string executable,
                  std::string config_home);

  // Read from the file every time: another program (a settings panel) may
  // have changed it. An entry with Hidden=true counts as switched off.
  bool IsEnabled() const;
  // Writes (atomically, through a temporary file) or removes the entry. On
  // failure returns a message naming the file; nothing is half written.
  std::optional<std::string> SetEnabled(bool enabled) const;

  const std::string& entry_path() const { return entry_path_; }

  // $XDG_CONFIG_HOME when set and absolute, else $HOME/.config.
  static std::string DefaultConfigHome();
  // The path of the running program.
  static std::string RunningExecutable();
  // One argument of an Exec= line, quoted and escaped as desktop entries
  // require (reserved characters quote it; '%' doubles; backslashes are
  // escaped for the string level too).
  static std::string QuoteExecArgument(const std::string& argument);

 private:
  std::string app_name_;
  std::string executable_;
  std::string dir_;
  std::string entry_path_;
};

// The handler of the "launch_at_startup" method channel.
void HandleLaunchAtStartupCall(const LaunchAtStartup& helper, const embedding::MethodCall& call,
                               std::unique_ptr<embedding::MethodResult> result);

}  // namespace tarvok::app_shell
