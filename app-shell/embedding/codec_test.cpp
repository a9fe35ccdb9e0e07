/*
 * Pins the byte layout of the codec and the answering rules of the method channels. The codec
 * tests compare encodings with literal bytes, decode them again, cover the borders between size
 * forms and feed in malformed input. The channel test links both ends through an Engine and sends
 * calls from the user interface's end to a handler on the platform's end. Delivery is a direct
 * function call, so replies can be checked on the line after the send.
 */
#include "app-shell/embedding/codec.h"

#include <gtest/gtest.h>

#include "app-shell/embedding/messenger.h"

namespace tarvok::app_shell::embedding {
namespace {

// Starts from an empty buffer, so the alignment of doubles counts from offset 0 as it would in a
// message.
std::vector<uint8_t> Encode(const EncodableValue& v) {
  std::vector<uint8_t> out;
  EncodeValue(v, out);
  return out;
}

TEST(StandardCodec, KnownBytes) {
  struct Case {
    EncodableValue value;
    std::vector<uint8_t> bytes;
  };
  // Integers are little-endian, so 1 << 40 sets the sixth payload byte. The map row reads: map,
  // one entry, string of length 10, the key's text, true.
  const std::vector<Case> cases = {
      {EncodableValue{}, {0}},
      {EncodableValue{true}, {1}},
      {EncodableValue{false}, {2}},
      {EncodableValue{int32_t{-2}}, {3, 0xfe, 0xff, 0xff, 0xff}},
      {EncodableValue{int64_t{1} << 40}, {4, 0, 0, 0, 0, 0, 1, 0, 0}},
      // The double is aligned to 8 bytes from the message start.
      {EncodableValue{1.0}, {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f}},
      {EncodableValue{"ab"}, {7, 2, 'a', 'b'}},
      {EncodableValue{EncodableMap{{EncodableValue{"setEnabled"}, EncodableValue{true}}}},
       {13, 1, 7, 10, 's', 'e', 't', 'E', 'n', 'a', 'b', 'l', 'e', 'd', 1}},
      {EncodableValue{EncodableList{EncodableValue{int32_t{1}}, EncodableValue{}}},
       {12, 2, 3, 1, 0, 0, 0, 0}},
  };
  // Each row is checked in both directions, and decoding must consume exactly the bytes of the
  // row.
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.value), c.bytes);
    size_t pos = 0;
    auto back = DecodeValue(c.bytes, &pos);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == c.value);
    EXPECT_EQ(pos, c.bytes.size());
  }
}

TEST(StandardCodec, SizePrefixes) {
  // 253 fits the byte, 254 and 65535 take the 16-bit form, 65536 the 32-bit.
  for (size_t n : {253u, 254u, 65535u, 65536u}) {
    std::vector<uint8_t> bytes = Encode(EncodableValue{std::string(n, 'x')});
    // The type byte plus a size form of 1, 3 or 5 bytes.
    size_t header = n < 254 ? 2 : n <= 0xffff ? 4 : 6;
    EXPECT_EQ(bytes.size(), header + n) << n;
    // For n = 254 the marker and the size are the same number, so the length check above is what
    // tells the two forms apart.
    EXPECT_EQ(bytes[1], n < 254 ? n : n <= 0xffff ? 254 : 255) << n;
    size_t pos = 0;
    auto back = DecodeValue(bytes, &pos);
    ASSERT_TRUE(back.has_value()) << n;
    EXPECT_EQ(std::get<std::string>(*back).size(), n);
  }
}

TEST(StandardCodec, RefusesMalformedInput) {
  // One hundred one-element lists around a null. Each count fits the bytes that remain, so the
  // depth limit is what refuses it.
  std::vector<uint8_t> deep;
  for (int i = 0; i < 100; ++i) deep.insert(deep.end(), {12, 1});
  deep.push_back(0);
  // The oversized list count is refused before any memory is reserved for it, so the row costs
  // nothing to run. In the map row, 2 entries need at least 4 bytes and only 2 remain.
  const std::vector<std::vector<uint8_t>> cases = {
      {},                        // nothing
      {3, 1, 2},                 // cut integer
      {7, 5, 'a'},               // string past the end
      {7, 255, 0xff, 0xff, 0xff, 0xff},  // 4 GiB string
      {12, 255, 0xff, 0xff, 0xff, 0x7f},  // list count past what remains
      {13, 2, 0, 0},             // map with one of two entries
      {5, 1, '1'},               // large-integer form is not used
      {42},                      // unknown type
      deep,                      // nested past the limit
  };
  for (const auto& bytes : cases) {
    size_t pos = 0;
    EXPECT_FALSE(DecodeValue(bytes, &pos).has_value()) << bytes.size();
    // A failed decode must leave the caller's position where it was.
    EXPECT_EQ(pos, 0u);
  }
}

TEST(StandardMethodCodec, CallsAndEnvelopes) {
  MethodCall call{"launchAtStartupSetEnabled",
                  EncodableValue{EncodableMap{{EncodableValue{"setEnabled"}, EncodableValue{false}}}}};
  auto decoded = DecodeMethodCall(EncodeMethodCall(call));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->method, call.method);
  EXPECT_TRUE(decoded->arguments == call.arguments);

  // Trailing bytes and a non-text method name are not calls.
  auto bytes = EncodeMethodCall(call);
  bytes.push_back(0);
  EXPECT_FALSE(DecodeMethodCall(bytes).has_value());
  // These bytes are a valid int32 with value 1, so the refusal comes from the type of the name and
  // not from broken encoding.
  EXPECT_FALSE(DecodeMethodCall(std::vector<uint8_t>{3, 1, 0, 0, 0, 0}).has_value());

  auto ok = DecodeReply(EncodeSuccessEnvelope(EncodableValue{true}));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->kind, MethodReply::Kind::kSuccess);
  EXPECT_TRUE(ok->value == EncodableValue{true});

  auto error = DecodeReply(EncodeErrorEnvelope("code", "text", EncodableValue{int32_t{7}}));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind, MethodReply::Kind::kError);
  EXPECT_EQ(error->error_code, "code");
  EXPECT_EQ(error->error_message, "text");
  EXPECT_TRUE(error->error_details == EncodableValue{int32_t{7}});

  auto missing = DecodeReply({});
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->kind, MethodReply::Kind::kNotImplemented);
  // The first byte of an envelope must be 0 or 1.
  EXPECT_FALSE(DecodeReply(std::vector<uint8_t>{2, 0}).has_value());
}

TEST(MethodChannel, EveryCallIsAnsweredOnce) {
  Engine engine;
  MethodChannel platform(engine.messenger(), "test");
  // Three behaviours by method name: answer twice, echo the arguments, or let the result die
  // unanswered, in which case its destructor replies.
  platform.SetMethodCallHandler([](const MethodCall& call, std::unique_ptr<MethodResult> result) {
    if (call.method == "twice") {
      result->Success(EncodableValue{int32_t{1}});
      result->Success(EncodableValue{int32_t{2}});
    } else if (call.method == "value") {
      result->Success(call.arguments);
    }
    // Any other call drops its result without replying.
  });
  MethodChannel ui(engine.ui_messenger(), "test");
  std::vector<MethodReply> replies;
  auto record = [&replies](const MethodReply& r) { replies.push_back(r); };

  ui.InvokeMethod("twice", {}, record);
  // ASSERT, not EXPECT, because the next line indexes the vector.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(replies[0].value == EncodableValue{int32_t{1}});

  ui.InvokeMethod("dropped", {}, record);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1].kind, MethodReply::Kind::kNotImplemented);

  ui.InvokeMethod("value", EncodableValue{"x"}, record);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_TRUE(replies[2].value == EncodableValue{"x"});

  // A message that is no method call is refused, and an unknown channel
  // still answers.
  std::vector<std::vector<uint8_t>> raw;
  // 9 is not a type byte the codec knows, so decoding the method name fails and the channel
  // answers with an error envelope before its handler is reached.
  engine.ui_messenger()->Send("test", std::vector<uint8_t>{9, 9},
                              [&raw](std::vector<uint8_t> r) { raw.push_back(std::move(r)); });
  engine.ui_messenger()->Send("nobody", std::vector<uint8_t>{},
                              [&raw](std::vector<uint8_t> r) { raw.push_back(std::move(r)); });
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(DecodeReply(raw[0])->kind, MethodReply::Kind::kError);
  // The raw reply is empty: with no handler on the channel, the messenger itself answers.
  EXPECT_TRUE(raw[1].empty());
}

}  // namespace
}  // namespace tarvok::app_shell::embedding
