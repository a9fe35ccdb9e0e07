/*
 * Carries method calls between the two linked messengers and brings one reply back for each.
 * InvokeMethod encodes a call, Send passes it to the peer, and Deliver runs the handler registered
 * there. That handler wraps the reply callback in a MethodResult, which lets the first answer
 * through. All of it runs synchronously unless a handler keeps its result for later.
 */
#include "app-shell/embedding/messenger.h"

namespace tarvok::app_shell::embedding {

void BinaryMessenger::SetMessageHandler(const std::string& channel,
                                        BinaryMessageHandler handler) {
  if (handler) {
    handlers_[channel] = std::move(handler);
  } else {
    handlers_.erase(channel);
  }
}

// Stores plain pointers without ownership, so both ends must live as long as either one sends.
void BinaryMessenger::Connect(BinaryMessenger* a, BinaryMessenger* b) {
  a->peer_ = b;
  b->peer_ = a;
}

void BinaryMessenger::Send(const std::string& channel, std::span<const uint8_t> message,
                           BinaryReply reply) const {
  if (peer_ == nullptr) {
    if (reply) reply({});
    return;
  }
  peer_->Deliver(channel, message, std::move(reply));
}

void BinaryMessenger::Deliver(const std::string& channel, std::span<const uint8_t> message,
                              BinaryReply reply) const {
  auto it = handlers_.find(channel);
  if (it == handlers_.end()) {
    if (reply) reply({});
    return;
  }
  // A copy, so a handler that replaces itself does not destroy the running
  // function.
  BinaryMessageHandler handler = it->second;
  // The handler always gets a callable reply, even when the sender passed none, and need not test
  // it.
  handler(message, reply ? std::move(reply) : BinaryReply([](std::vector<uint8_t>) {}));
}

MethodResult::~MethodResult() {
  if (reply_) NotImplemented();
}

void MethodResult::Send(std::vector<uint8_t> reply) {
  if (!reply_) return;
  BinaryReply once = std::move(reply_);
  // A moved-from std::function has no specified state; clearing it is what makes a second Send
  // return early and keeps the destructor silent.
  reply_ = nullptr;
  once(std::move(reply));
}

void MethodChannel::SetMethodCallHandler(MethodCallHandler handler) {
  if (!handler) {
    messenger_->SetMessageHandler(name_, nullptr);
    return;
  }
  messenger_->SetMessageHandler(
      name_, [handler = std::move(handler)](std::span<const uint8_t> message, BinaryReply reply) {
        // Made before decoding, so the error path has something to answer with. The handler then
        // owns it and may reply after returning.
        auto result = std::make_unique<MethodResult>(std::move(reply));
        auto call = DecodeMethodCall(message);
        if (!call) {
          result->Error("malformed_call", "the message is not a method call");
          return;
        }
        handler(*call, std::move(result));
      });
}

void MethodChannel::InvokeMethod(const std::string& method, const EncodableValue& arguments,
                                 std::function<void(const MethodReply&)> on_reply) const {
  std::vector<uint8_t> message = EncodeMethodCall(MethodCall{method, arguments});
  messenger_->Send(name_, message, [on_reply = std::move(on_reply)](std::vector<uint8_t> bytes) {
    if (!on_reply) return;
    auto reply = DecodeReply(bytes);
    if (!reply) {
      MethodReply bad;
      bad.kind = MethodReply::Kind::kError;
      bad.error_code = "malformed_reply";
      on_reply(bad);
      return;
    }
    on_reply(*reply);
  });
}

PluginRegistrar* Engine::RegistrarForPlugin(const std::string& key) {
  auto& slot = registrars_[key];
  if (!slot) {
    slot = std::make_unique<PluginRegistrar>(&messenger_, key);
    // Recorded only when the registrar is created, so asking again for a key does not repeat it.
    order_.push_back(key);
  }
  return slot.get();
}

}  // namespace tarvok::app_shell::embedding
