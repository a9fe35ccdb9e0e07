/*
 * Implements a two-level table: a concurrent map finds the entry for a local key, and that entry's
 * own mutex guards its connections and events, both keyed by remote key. The methods for local
 * connections reach an entry through Find and do nothing, or return an empty result, when it is
 * absent, so GetOrCreate has to run first for a key. Entries are shared, so one that Delete
 * removes stays valid for a call already using it.
 */
#include "component/nat/nat.h"

namespace tarvok::component::nat {

std::shared_ptr<Table> New() { return std::make_shared<Table>(); }

std::pair<std::shared_ptr<constant::PacketSender>, bool> Table::GetOrCreate(
    const std::string& key, const SenderMaker& make) {
  auto [entry, loaded] = entries_.LoadOrStoreFn(key, [&] {
    auto e = std::make_shared<Entry>();
    // The sender is set before the entry leaves this function, so no other caller can find an
    // entry that still lacks one.
    e->sender = make();
    return e;
  });
  return {entry->sender, loaded};
}

void Table::Delete(const std::string& key) { entries_.Delete(key); }

std::shared_ptr<Table::Entry> Table::Find(const std::string& key) const {
  return entries_.Load(key).value_or(nullptr);
}

bool Table::AddForLocalConn(const std::string& lkey, const std::string& rkey,
                            std::shared_ptr<common::net::PacketConn> conn) {
  auto e = Find(lkey);
  if (!e) return false;
  std::lock_guard lock(e->mu);
  // emplace keeps a connection already stored under rkey, so false means either a duplicate or an
  // unknown lkey.
  return e->local_conns.emplace(rkey, std::move(conn)).second;
}

void Table::DeleteForLocalConn(const std::string& lkey, const std::string& rkey) {
  if (auto e = Find(lkey)) {
    std::lock_guard lock(e->mu);
    e->local_conns.erase(rkey);
  }
}

void Table::DeleteLockForLocalConn(const std::string& lkey, const std::string& rkey) {
  if (auto e = Find(lkey)) {
    std::lock_guard lock(e->mu);
    e->local_locks.erase(rkey);
  }
}

std::shared_ptr<common::net::PacketConn> Table::GetForLocalConn(const std::string& lkey,
                                                                const std::string& rkey) {
  auto e = Find(lkey);
  if (!e) return nullptr;
  std::lock_guard lock(e->mu);
  auto it = e->local_conns.find(rkey);
  return it == e->local_conns.end() ? nullptr : it->second;
}

std::pair<lib::runtime::Event, bool> Table::GetOrCreateLockForLocalConn(const std::string& lkey,
                                                                       const std::string& rkey) {
  auto e = Find(lkey);
  if (!e) return {lib::runtime::Event(), false};
  std::lock_guard lock(e->mu);
  auto [it, inserted] = e->local_locks.try_emplace(rkey);
  // The flag is inverted to mean "already there": the first call for rkey gets false, the next
  // gets true. An unknown lkey also gives false, but with an event that is not stored.
  return {it->second, !inserted};
}

void Table::RangeForLocalConn(const std::string& lkey, const LocalConnVisitor& visit) {
  auto e = Find(lkey);
  if (!e) return;
  std::vector<std::pair<std::string, std::shared_ptr<common::net::PacketConn>>> copy;
  {
    std::lock_guard lock(e->mu);
    // Visiting a copy lets visit add or delete connections of the same entry; under the
    // non-recursive mutex that would deadlock. Changes made during the walk are not seen by it.
    copy.assign(e->local_conns.begin(), e->local_conns.end());
  }
  for (const auto& [k, c] : copy) {
    if (!visit(k, c)) break;
  }
}

}  // namespace tarvok::component::nat
