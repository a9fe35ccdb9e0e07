// The binary messenger, method channels and plug-in registry that the shell
// and its plug-ins talk to the user interface through. Everything runs on the
// main thread, as the user-interface engine delivers channel messages there.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app-shell/embedding/codec.h"

namespace tarvok::app_shell::embedding {

// An empty reply message means the receiver does not implement the call.
using BinaryReply = std::function<void(std::vector<uint8_t> reply)>;
using BinaryMessageHandler =
    std::function<void(std::span<const uint8_t> message, BinaryReply reply)>;

// One end of the message link between the platform side and the user
// interface: handlers set here receive what the other end sends.
class BinaryMessenger {
 public:
  // Links two ends both ways.
  static void Connect(BinaryMessenger* a, BinaryMessenger* b);

  // Replaces (or, with an empty handler, removes) the receiver of `channel`.
  void SetMessageHandler(const std::string& channel, BinaryMessageHandler handler);
  // Delivers `message` to the other end's receiver of `channel`; without one
  // the reply is the empty "not implemented" message, so a caller always
  // hears back.
  void Send(const std::string& channel, std::span<const uint8_t> message, BinaryReply reply) const;
  bool HasHandler(const std::string& channel) const { return handlers_.contains(channel); }

 private:
  void Deliver(const std::string& channel, std::span<const uint8_t> message,
               BinaryReply reply) const;

  std::map<std::string, BinaryMessageHandler> handlers_;
  BinaryMessenger* peer_ = nullptr;
};

// The answer to one method call. Exactly one reply reaches the caller: later
// replies are ignored, and a result dropped without one answers "not
// implemented" so the user interface never waits forever.
class MethodResult {
 public:
  explicit MethodResult(BinaryReply reply) : reply_(std::move(reply)) {}
  ~MethodResult();
  MethodResult(const MethodResult&) = delete;
  MethodResult& operator=(const MethodResult&) = delete;

  void Success() { Send(EncodeSuccessEnvelope(EncodableValue{})); }
  void Success(const EncodableValue& value) { Send(EncodeSuccessEnvelope(value)); }
  void Error(const std::string& code, const std::optional<std::string>& message = std::nullopt,
             const EncodableValue& details = {}) {
    Send(EncodeErrorEnvelope(code, message, details));
  }
  void NotImplemented() { Send({}); }

 private:
  void Send(std::vector<uint8_t> reply);
  BinaryReply reply_;
};

using MethodCallHandler =
    std::function<void(const MethodCall& call, std::unique_ptr<MethodResult> result)>;

class MethodChannel {
 public:
  MethodChannel(BinaryMessenger* messenger, std::string name)
      : messenger_(messenger), name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  // A message that does not decode as a method call is answered with an
  // error, never passed on.
  void SetMethodCallHandler(MethodCallHandler handler);
  void InvokeMethod(const std::string& method, const EncodableValue& arguments,
                    std::function<void(const MethodReply&)> on_reply) const;

 private:
  BinaryMessenger* messenger_;
  std::string name_;
};

class PluginRegistrar {
 public:
  PluginRegistrar(BinaryMessenger* messenger, std::string key)
      : messenger_(messenger), key_(std::move(key)) {}
  BinaryMessenger* messenger() const { return messenger_; }
  const std::string& key() const { return key_; }

 private:
  BinaryMessenger* messenger_;
  std::string key_;
};

class PluginRegistry {
 public:
  virtual ~PluginRegistry() = default;
  // The registrar for the plug-in registered under `key`, made on first ask.
  virtual PluginRegistrar* RegistrarForPlugin(const std::string& key) = 0;
};

// The engine side of the embedding: one messenger and the registrars handed
// out under their keys, in the order they were asked for.
class Engine : public PluginRegistry {
 public:
  Engine() { BinaryMessenger::Connect(&messenger_, &ui_messenger_); }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The platform side's end, which the shell and its plug-ins use.
  BinaryMessenger* messenger() { return &messenger_; }
  // The user interface's end.
  BinaryMessenger* ui_messenger() { return &ui_messenger_; }
  PluginRegistrar* RegistrarForPlugin(const std::string& key) override;
  const std::vector<std::string>& registration_order() const { return order_; }

 private:
  BinaryMessenger messenger_;
  BinaryMessenger ui_messenger_;
  std::map<std::string, std::unique_ptr<PluginRegistrar>> registrars_;
  std::vector<std::string> order_;
};

}  // namespace tarvok::app_shell::embedding
