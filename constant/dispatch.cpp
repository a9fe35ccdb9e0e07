/*
 * Bundles one inbound datagram with its flow's record behind a single object that shares ownership
 * of both. The key text is worked out in the constructor, while payload, release and reply calls
 * pass straight through to the wrapped packet.
 */
#include "constant/dispatch.h"

#include "constant/metadata.h"

namespace tarvok::constant {

namespace {

class packetAdapter final : public PacketAdapter {
 public:
  packetAdapter(std::shared_ptr<UDPPacket> packet, std::shared_ptr<constant::Metadata> metadata)
      : packet_(std::move(packet)), metadata_(std::move(metadata)), key_(packet_->LocalAddr().String()) {}

  std::span<const std::byte> Data() const override { return packet_->Data(); }
  void Drop() override { packet_->Drop(); }
  common::net::Address LocalAddr() const override { return packet_->LocalAddr(); }
  boost::asio::awaitable<Result<size_t>> WriteBack(std::span<const std::byte> data,
                                                   common::net::Address from) override {
    // The packet pointer is passed by value so that the coroutine's own frame owns it, and the
    // adapter may go away while the write is pending. The bytes behind data are not copied here.
    return Forward(packet_, data, std::move(from));
  }
  const std::string& Key() const override { return key_; }
  std::shared_ptr<constant::Metadata> Metadata() const override { return metadata_; }

 private:
  // Holds the packet for as long as the write runs.
  static boost::asio::awaitable<Result<size_t>> Forward(std::shared_ptr<UDPPacket> packet,
                                                        std::span<const std::byte> data,
                                                        common::net::Address from) {
    auto write_back = packet->WriteBack(data, std::move(from));
    co_return co_await std::move(write_back);
  }

  // Has to stay declared before key_: members are initialised in declaration order, and key_ reads
  // packet_ after the constructor argument was moved from.
  const std::shared_ptr<UDPPacket> packet_;
  const std::shared_ptr<constant::Metadata> metadata_;
  const std::string key_;
};

}  // namespace

std::shared_ptr<PacketAdapter> NewPacketAdapter(std::shared_ptr<UDPPacket> packet,
                                                std::shared_ptr<constant::Metadata> metadata) {
  return std::make_shared<packetAdapter>(std::move(packet), std::move(metadata));
}

}  // namespace tarvok::constant
