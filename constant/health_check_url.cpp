/*
 * Keeps one process-wide URL behind a mutex; readers receive a copy made under the lock, so a
 * later change cannot disturb them.
 */
#include "constant/health_check_url.h"

#include <mutex>

namespace tarvok::constant {
namespace {

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}
std::string& Url() {
  static std::string url = kBuiltinTestURL;
  return url;
}

}  // namespace

std::string DefaultTestURL() {
  std::lock_guard lock(Mu());
  return Url();
}

void SetDefaultTestURL(std::string url) {
  std::lock_guard lock(Mu());
  Url() = std::move(url);
}

}  // namespace tarvok::constant
