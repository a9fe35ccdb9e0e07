// The UDP flow table: one entry per client source address, holding the
// flow's sender and the reply sockets a listener may bind to destinations.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/xsync/map.h"
#include "constant/dispatch.h"

namespace tarvok::component::nat {

class Table final : public constant::NatTable {
 public:
  Table() = default;

  std::pair<std::shared_ptr<constant::PacketSender>, bool> GetOrCreate(
      const std::string& key, const SenderMaker& make) override;
  void Delete(const std::string& key) override;
  bool AddForLocalConn(const std::string& lkey, const std::string& rkey,
                       std::shared_ptr<common::net::PacketConn> conn) override;
  void DeleteForLocalConn(const std::string& lkey, const std::string& rkey) override;
  void DeleteLockForLocalConn(const std::string& lkey, const std::string& rkey) override;
  std::shared_ptr<common::net::PacketConn> GetForLocalConn(const std::string& lkey,
                                                           const std::string& rkey) override;
  std::pair<lib::runtime::Event, bool> GetOrCreateLockForLocalConn(
      const std::string& lkey, const std::string& rkey) override;
  void RangeForLocalConn(const std::string& lkey, const LocalConnVisitor& visit) override;

  // Counts local keys, not the connections stored under them.
  int64_t Size() const { return entries_.Size(); }

 private:
  struct Entry {
    std::shared_ptr<constant::PacketSender> sender;
    // Guards local_conns and local_locks. The sender is read without it, because GetOrCreate sets
    // the sender before the entry is stored and nothing in the class reassigns it.
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<common::net::PacketConn>> local_conns;
    // Has a lifetime separate from local_conns: erasing the connection for a remote key leaves its
    // event here, and erasing the event leaves the connection.
    std::unordered_map<std::string, lib::runtime::Event> local_locks;
  };
  // Gives null for an unknown key. The returned pointer keeps the entry alive across a concurrent
  // Delete, but a change made through it afterwards no longer shows in the table.
  std::shared_ptr<Entry> Find(const std::string& key) const;

  common::xsync::Map<std::string, std::shared_ptr<Entry>> entries_;
};

std::shared_ptr<Table> New();

}  // namespace tarvok::component::nat
