// Helpers for the connection tests: worker threads with their own
// io_context, running a coroutine to completion from the test thread,
// connected loopback TCP pairs, and echo origins for streams and datagrams.
#pragma once

#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/net/conn.h"
#include "common/net/tcp.h"
#include "lib/runtime/runtime.h"

namespace tarvok::common::net::testing {

// One worker: an io_context run by one thread.
class Worker {
 public:
  Worker() : guard_(boost::asio::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}
  ~Worker() {
    guard_.reset();
    ioc_.stop();
    thread_.join();
  }
  boost::asio::any_io_executor ex() { return ioc_.get_executor(); }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Waits (boundedly) for a coroutine spawned on ex and returns its result.
template <typename T>
T Await(boost::asio::any_io_executor ex, boost::asio::awaitable<T> aw,
        std::chrono::seconds bound = std::chrono::seconds(60)) {
  auto f = boost::asio::co_spawn(ex, std::move(aw), boost::asio::use_future);
  if (f.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "operation did not finish in time";
    std::abort();
  }
  return f.get();
}

inline void Await(boost::asio::any_io_executor ex, boost::asio::awaitable<void> aw,
                  std::chrono::seconds bound = std::chrono::seconds(60)) {
  auto f = boost::asio::co_spawn(ex, std::move(aw), boost::asio::use_future);
  if (f.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "operation did not finish in time";
    std::abort();
  }
  f.get();
}

struct ConnPair {
  std::shared_ptr<Conn> client;  // dialled, lives on the client executor
  std::shared_ptr<Conn> server;  // accepted, lives on the server executor
};

inline ConnPair TcpPair(boost::asio::any_io_executor client_ex,
                        boost::asio::any_io_executor server_ex) {
  std::shared_ptr<Listener> ln = *ListenTCP(server_ex, Address::IP("tcp", "127.0.0.1", 0));
  auto accepted = boost::asio::co_spawn(server_ex, ln->Accept(), boost::asio::use_future);
  auto client = Await(client_ex, DialTCP(client_ex, ln->Addr()));
  auto server = accepted.get();
  (void)ln->Close();
  EXPECT_TRUE(client.has_value());
  EXPECT_TRUE(server.has_value());
  return ConnPair{*client, *server};
}

inline std::span<const std::byte> Bytes(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// Reads until n bytes have arrived or the stream ends or fails.
inline boost::asio::awaitable<std::string> ReadN(std::shared_ptr<Conn> c, size_t n) {
  std::string out;
  std::byte buf[4096];
  while (out.size() < n) {
    auto reading = c->Read(std::span(buf, std::min(sizeof buf, n - out.size())));
    auto r = co_await std::move(reading);
    if (!r) break;
    out.append(reinterpret_cast<const char*>(buf), *r);
  }
  co_return out;
}

// Reads until the stream ends; returns the bytes and the error that ended it.
struct ReadAllResult {
  std::string data;
  Error err;
};
inline boost::asio::awaitable<ReadAllResult> ReadAll(std::shared_ptr<Conn> c) {
  ReadAllResult out;
  std::byte buf[4096];
  for (;;) {
    auto reading = c->Read(buf);
    auto r = co_await std::move(reading);
    if (!r) {
      out.err = r.error();
      co_return out;
    }
    out.data.append(reinterpret_cast<const char*>(buf), *r);
  }
}

// Sends back what c sends until its stream ends or fails, then closes it.
inline boost::asio::awaitable<void> EchoConn(std::shared_ptr<Conn> c, size_t buffer = 65536) {
  std::vector<std::byte> buf(buffer);
  for (;;) {
    auto reading = c->Read(buf);
    auto n = co_await std::move(reading);
    if (!n) break;
    auto writing = c->Write(std::span(buf).first(*n));
    if (!co_await std::move(writing)) break;
  }
  (void)c->Close();
}

// An echo origin: every connection ln accepts is echoed on its own
// executor, until ln is closed.
inline boost::asio::awaitable<void> EchoAccepted(std::shared_ptr<Listener> ln, size_t buffer = 65536) {
  for (;;) {
    auto accepting = ln->Accept();
    auto c = co_await std::move(accepting);
    if (!c) co_return;
    lib::runtime::Spawn((*c)->Executor(), EchoConn(*c, buffer));
  }
}

// A UDP echo origin: every datagram goes back to where it came from, until
// pc is closed.
inline boost::asio::awaitable<void> EchoPackets(std::shared_ptr<PacketConn> pc) {
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto reading = pc->ReadFrom(buf);
    auto got = co_await std::move(reading);
    if (!got) co_return;
    auto writing = pc->WriteTo(std::span(buf).first(got->size), got->from);
    (void)co_await std::move(writing);
  }
}

// A TCP and a UDP echo origin on 127.0.0.1, served on ex until the object
// goes.
class EchoOrigins {
 public:
  explicit EchoOrigins(boost::asio::any_io_executor ex)
      : tcp_(*ListenTCP(ex, Address::IP("tcp", "127.0.0.1", 0))),
        udp_(*ListenUDP(ex, Address::IP("udp", "127.0.0.1", 0))) {
    lib::runtime::Spawn(ex, EchoAccepted(tcp_));
    lib::runtime::Spawn(ex, EchoPackets(udp_));
  }
  ~EchoOrigins() {
    (void)tcp_->Close();
    (void)udp_->Close();
  }
  Address tcp() const { return tcp_->Addr(); }
  Address udp() const { return udp_->LocalAddr(); }

 private:
  std::shared_ptr<Listener> tcp_;
  std::shared_ptr<PacketConn> udp_;
};

// A connection that serves scripted chunks (one per read, cut to the
// caller's array) and then fails with `end`; it records what is written.
class ScriptConn : public Conn {
 public:
  explicit ScriptConn(std::vector<std::string> chunks, Error end = lib::runtime::ErrEOF())
      : chunks_(chunks.begin(), chunks.end()), end_(std::move(end)) {}

  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> p) override {
    ++reads;
    if (chunks_.empty()) co_return lib::runtime::Fail(end_);
    auto& front = chunks_.front();
    size_t n = std::min(p.size(), front.size());
    if (n > 0) std::memcpy(p.data(), front.data(), n);
    front.erase(0, n);
    if (front.empty()) chunks_.pop_front();
    co_return n;
  }
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> p) override {
    written.append(reinterpret_cast<const char*>(p.data()), p.size());
    co_return p.size();
  }
  Status Close() override {
    closed = true;
    return {};
  }
  Address LocalAddr() const override { return Address::Custom("script", "local"); }
  Address RemoteAddr() const override { return Address::Custom("script", "remote"); }
  Status SetReadDeadline(Deadline) override { return {}; }
  Status SetWriteDeadline(Deadline) override { return {}; }
  boost::asio::any_io_executor Executor() const override { return {}; }

  int reads = 0;
  std::string written;
  bool closed = false;

 private:
  std::deque<std::string> chunks_;
  Error end_;
};

// The ways a scripted-bytes table splits one recorded exchange: whole, one
// byte a read, and in two reads at every point inside it.
inline std::vector<std::vector<std::string>> Splits(const std::string& wire) {
  std::vector<std::vector<std::string>> out;
  out.push_back({wire});
  std::vector<std::string> bytewise;
  for (char c : wire) bytewise.emplace_back(1, c);
  out.push_back(std::move(bytewise));
  for (size_t at = 1; at < wire.size(); ++at) out.push_back({wire.substr(0, at), wire.substr(at)});
  return out;
}

inline std::string Text(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace tarvok::common::net::testing
