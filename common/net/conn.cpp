#include "common/net/conn.h"

namespace tarvok::common::net {

Status Endpoint::SetDeadline(Deadline t) {
  auto r = SetReadDeadline(t);
  auto w = SetWriteDeadline(t);
  if (!r) return r;
  return w;
}

Conn* UnwrapReader(Conn* c) {
  while (c != nullptr && c->ReaderReplaceable()) {
    auto* inner = dynamic_cast<Conn*>(c->Upstream());
    if (inner == nullptr) break;
    c = inner;
  }
  return c;
}

Conn* UnwrapWriter(Conn* c) {
  while (c != nullptr && c->WriterReplaceable()) {
    auto* inner = dynamic_cast<Conn*>(c->Upstream());
    if (inner == nullptr) break;
    c = inner;
  }
  return c;
}

}  // namespace tarvok::common::net
