/*
 * Turns start at login on and off by creating or deleting one desktop entry, and answers channel
 * calls about it. The constructor fixes the paths; after that the object caches nothing, so the
 * file on disk is the shared state that IsEnabled reads and SetEnabled changes. A write goes
 * through MakeDirs, the quoting helpers and WriteAll before a rename puts it in place. System
 * failures travel up as errno, become text in SetEnabled, and leave the handler as an error reply;
 * an empty optional means success.
 */
#include "app-shell/launch_at_startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tarvok::app_shell {
namespace {

// Call this before any other library call can overwrite errno.
std::string ErrnoText() { return std::strerror(errno); }

// mkdir -p with mode 0700 for the parts it creates.
bool MakeDirs(const std::string& dir) {
  if (dir.empty()) return false;
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  // Parents come first: for /home/u/.config/autostart the call recurses into /home/u/.config, and
  // so on up to a folder that exists. A slash at position 0 ends the recursion, so it never
  // reaches an empty path.
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeDirs(dir.substr(0, slash))) return false;
  // EEXIST passes because another process may create the folder between the stat above and this
  // call.
  return mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take fewer bytes than offered, so the next round continues after those already
    // written.
    done += static_cast<size_t>(n);
  }
  return true;
}

// A value of a desktop entry key: no line breaks may reach the file.
std::string EscapeValue(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\\') {
      // Without the doubling, a backslash followed by the letter n in the input would be read back
      // as a line break.
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// entry_path_ is built from dir_, which works because dir_ is declared before it in the class.
// With id app.x and /home/u/.config the entry is /home/u/.config/autostart/app.x.desktop.
LaunchAtStartup::LaunchAtStartup(std::string app_id, std::string app_name, std::string executable,
                                 std::string config_home)
    : app_name_(std::move(app_name)),
      executable_(std::move(executable)),
      dir_(std::move(config_home) + "/autostart"),
      entry_path_(dir_ + "/" + app_id + ".desktop") {}

std::string LaunchAtStartup::DefaultConfigHome() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.config";
}

std::string LaunchAtStartup::RunningExecutable() {
  char buf[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned length. A failure gives
  // an empty path, which SetEnabled(true) refuses to write.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::string LaunchAtStartup::QuoteExecArgument(const std::string& argument) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  // Quoting is settled for the whole argument before the loop, since the escapes below apply only
  // inside quotes. An empty argument needs quotes to remain an argument at all.
  bool quote = argument.empty() || argument.find_first_of(kReserved) != std::string::npos;
  std::string arg;
  for (char c : argument) {
    if (c == '%') {
      // A single percent sign starts a field code in an Exec line, quoted or not.
      arg += "%%";
    } else if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
      arg += '\\';
      arg += c;
    } else {
      arg += c;
    }
  }
  if (quote) arg = "\"" + arg + "\"";
  // The Exec value is a string first: its backslashes are escaped once more.
  return EscapeValue(arg);
}

bool LaunchAtStartup::IsEnabled() const {
  std::ifstream in(entry_path_);
  if (!in) return false;
  std::string line;
  bool in_main_group = false;
  while (std::getline(in, line)) {
    // Lets an entry saved with CRLF line ends match the comparisons below.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      // Keys in other groups, such as those of desktop actions, must not decide the state.
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    std::string value = line.substr(eq + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (key == "Hidden" && value == "true") return false;
  }
  return true;
}

std::optional<std::string> LaunchAtStartup::SetEnabled(bool enabled) const {
  if (!enabled) {
    // A missing entry already is the wanted state, so ENOENT counts as success.
    if (unlink(entry_path_.c_str()) != 0 && errno != ENOENT) {
      return "cannot remove " + entry_path_ + ": " + ErrnoText();
    }
    return std::nullopt;
  }
  if (executable_.empty()) return "cannot write " + entry_path_ + ": the program path is unknown";
  if (!MakeDirs(dir_)) return "cannot write " + entry_path_ + ": " + dir_ + ": " + ErrnoText();

  std::ostringstream entry;
  // QuoteExecArgument already ends with EscapeValue, so Exec must not be escaped again here, while
  // Name needs it.
  entry << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=" << EscapeValue(app_name_) << "\n"
        << "Exec=" << QuoteExecArgument(executable_) << "\n"
        << "X-GNOME-Autostart-enabled=true\n";
  // The temporary file sits in the same folder so that rename stays within one file system and
  // replaces the old entry in one step.
  std::string tmp = entry_path_ + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return "cannot write " + entry_path_ + ": " + ErrnoText();
  // The data is flushed before the rename, so the final name is not given to contents still
  // waiting to be written. The error text is taken before close can change errno.
  bool ok = WriteAll(fd, entry.str()) && fsync(fd) == 0;
  std::string error = ok ? "" : ErrnoText();
  // A close failure is reported only when nothing failed earlier; the first error is the one kept.
  if (close(fd) != 0 && ok) {
    ok = false;
    error = ErrnoText();
  }
  if (ok && rename(tmp.c_str(), entry_path_.c_str()) != 0) {
    ok = false;
    error = ErrnoText();
  }
  if (!ok) {
    unlink(tmp.c_str());
    return "cannot write " + entry_path_ + ": " + error;
  }
  return std::nullopt;
}

void HandleLaunchAtStartupCall(const LaunchAtStartup& helper, const embedding::MethodCall& call,
                               std::unique_ptr<embedding::MethodResult> result) {
  if (call.method == "launchAtStartupIsEnabled") {
    result->Success(embedding::EncodableValue{helper.IsEnabled()});
    return;
  }
  if (call.method == "launchAtStartupSetEnabled") {
    if (!std::holds_alternative<embedding::EncodableMap>(call.arguments)) {
      // Absent or not a map: nothing to do, as the user interface expects.
      result->Success();
      return;
    }
    const auto* value = call.arguments.Find("setEnabled");
    const bool* enabled = value != nullptr ? std::get_if<bool>(value) : nullptr;
    // Null covers both a missing key and a value of another type.
    if (enabled == nullptr) {
      result->Error("invalid_arguments", "\"setEnabled\" must hold a boolean");
      return;
    }
    // A filled optional is the failure case here.
    if (auto error = helper.SetEnabled(*enabled)) {
      result->Error("launch_at_startup_failed", *error);
      return;
    }
    result->Success();
    return;
  }
  result->NotImplemented();
}

}  // namespace tarvok::app_shell
