/*
 * Checks that a sniffer held by its base pointer can be recognised as a multi-packet one, and that
 * a host it finds later reaches the metadata through the stored callback.
 */
#include "constant/sniffer/interface.h"

#include <gtest/gtest.h>

#include "constant/metadata.h"

namespace tarvok::constant::sniffer {
namespace {

// A sniffer that needs several packets: it reports through ReplaceDomain.
class Multi : public Sniffer, public MultiPacketSniffer {
 public:
  std::string Protocol() const override { return "QUIC"; }
  Result<std::string> SniffData(std::span<const std::byte>) const override {
    return lib::runtime::Fail("not enough data");
  }
  NetWork SupportNetwork() const override { return NetWork::kUDP; }
  bool SupportPort(uint16_t port) const override { return port == 443; }
  std::shared_ptr<PacketSender> WrapperSender(std::shared_ptr<PacketSender> sender,
                                              ReplaceDomain replace) override {
    // Kept for Found to call later; the sender is passed back unwrapped.
    replace_ = std::move(replace);
    return sender;
  }
  // WrapperSender must have run first, since calling an empty std::function throws.
  void Found(Metadata& m, std::string host) { replace_(m, std::move(host)); }

 private:
  ReplaceDomain replace_;
};

TEST(SnifferInterface, MultiPacketSnifferReportsThroughReplaceDomain) {
  auto multi = std::make_shared<Multi>();
  std::shared_ptr<Sniffer> s = multi;
  // A cast between sibling bases, which succeeds because the object is a Multi deriving from both.
  ASSERT_NE(dynamic_cast<MultiPacketSniffer*>(s.get()), nullptr);
  EXPECT_FALSE(s->SniffData({}));
  EXPECT_TRUE(s->SupportPort(443));
  multi->WrapperSender(nullptr, [](Metadata& m, std::string host) { m.SniffHost = host; });
  Metadata m;
  multi->Found(m, "example.com");
  EXPECT_EQ(m.SniffHost, "example.com");
}

}  // namespace
}  // namespace tarvok::constant::sniffer
