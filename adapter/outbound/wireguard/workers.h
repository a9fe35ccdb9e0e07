// The device's crypto workers: Run hands body(1) ... body(count - 1) to
// threads of their own and runs body(0) on the caller's, returning once
// all are done. Threads start on the first Run that needs them.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvok::adapter::outbound::wireguard {

class CryptoWorkers {
 public:
  explicit CryptoWorkers(int workers);
  ~CryptoWorkers();
  CryptoWorkers(const CryptoWorkers&) = delete;
  CryptoWorkers& operator=(const CryptoWorkers&) = delete;

  int Count() const { return workers_; }
  void Run(int count, const std::function<void(int worker)>& body);

 private:
  void Loop(int index);

  const int workers_;
  std::mutex run_mu_;  // one Run at a time
  std::mutex mu_;
  std::condition_variable start_, done_;
  const std::function<void(int)>* body_ = nullptr;
  int count_ = 0;
  uint64_t round_ = 0;
  int pending_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tarvok::adapter::outbound::wireguard
