/*
 * Wraps stream and packet connections so that bytes passing through are counted and the connection
 * is listed while open. Make fills a TrackerInfo, builds the wrapper around the connection and
 * joins it to the manager; Close takes it out again. Each transfer goes to the wrapped connection,
 * and its size is added to the shared record and, if push is set, to the manager's totals. The
 * table owns a reference to each joined tracker, so one that is never closed stays listed.
 * TrackerInfo has two JSON writers that must produce the same text.
 */
#include "tunnel/statistic/tracker.h"

#include <ctime>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/net/conn.h"
#include "common/utils/json_text.h"
#include "tunnel/statistic/manager.h"

namespace tarvok::tunnel::statistic {

namespace net = common::net;
using lib::runtime::Result;
using lib::runtime::Status;

namespace {

// Seconds east of UTC in the local zone at time t, not at present, since daylight saving can
// change it: a zone at UTC+1 in winter and UTC+2 in summer gives 3600 or 7200.
long LocalOffset(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return tm.tm_gmtoff;
}

// What both trackers share: the info record and the counting into the
// manager.
class Counting {
 protected:
  // The manager is kept by reference and must outlive the tracker.
  Counting(Manager& manager, std::shared_ptr<TrackerInfo> info, bool push)
      : manager_(manager), info_(std::move(info)), push_(push) {}

  // Counts of zero or less are dropped, so totals never go down here. The proxied or direct choice
  // rests on the chain stored in the record at creation, so a hop appended afterwards does not
  // move later bytes to the other group.
  void AddUpload(int64_t n) {
    if (n <= 0) return;
    info_->UploadTotal.fetch_add(n, std::memory_order_relaxed);
    if (push_) manager_.PushUploaded(n, info_->Chain);
  }
  void AddDownload(int64_t n) {
    if (n <= 0) return;
    info_->DownloadTotal.fetch_add(n, std::memory_order_relaxed);
    if (push_) manager_.PushDownloaded(n, info_->Chain);
  }

  Manager& manager_;
  std::shared_ptr<TrackerInfo> info_;
  // Controls the manager's totals alone; a tracker with push off still joins the table and keeps
  // its own counts.
  bool push_;
};

// A stream tracker that a relay may step around. Read and write calls count by themselves; a relay
// that unwraps to the inner connection has to report its bytes through CountRead and CountWrite.
class TcpTracker final : public constant::Conn,
                         public Tracker,
                         public net::ReadCounter,
                         public net::WriteCounter,
                         Counting {
 public:
  TcpTracker(std::shared_ptr<constant::Conn> conn, Manager& manager,
             std::shared_ptr<TrackerInfo> info, bool push)
      : Counting(manager, std::move(info), push), conn_(std::move(conn)) {}

  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    auto reading = conn_->Read(buf);
    auto r = co_await std::move(reading);
    // Adds the size actually read, once it is known; a failed read adds nothing, and the result
    // goes back unchanged.
    if (r) AddDownload(static_cast<int64_t>(*r));
    co_return r;
  }
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override {
    auto writing = conn_->Write(buf);
    auto r = co_await std::move(writing);
    if (r) AddUpload(static_cast<int64_t>(*r));
    co_return r;
  }
  boost::asio::awaitable<Status> ReadBuffer(common::buf::Buffer* buf) override {
    size_t before = buf->Len();
    auto reading = conn_->ReadBuffer(buf);
    auto r = co_await std::move(reading);
    // The status carries no size, so the growth of the buffer is measured: from 100 to 160 bytes
    // counts 60. Bytes that arrived before a failure are counted too. The comparison keeps the
    // unsigned subtraction from wrapping.
    if (buf->Len() > before) AddDownload(static_cast<int64_t>(buf->Len() - before));
    co_return r;
  }
  boost::asio::awaitable<Status> WriteBuffer(common::buf::Buffer buf) override {
    // The length has to be taken here, because the next statement moves the buffer away.
    AddUpload(static_cast<int64_t>(buf.Len()));
    auto writing = conn_->WriteBuffer(std::move(buf));
    auto out = co_await std::move(writing);
    co_return out;
  }
  void CountRead(size_t n) override { AddDownload(static_cast<int64_t>(n)); }
  void CountWrite(size_t n) override { AddUpload(static_cast<int64_t>(n)); }

  // Leaves the table first, so a connection being closed is no longer listed. Leave drops the
  // table's reference, so the caller must hold one of its own for the rest of the call.
  Status Close() override {
    manager_.Leave(*this);
    return conn_->Close();
  }
  net::Address LocalAddr() const override { return conn_->LocalAddr(); }
  net::Address RemoteAddr() const override { return conn_->RemoteAddr(); }
  Status SetDeadline(net::Deadline t) override { return conn_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
  boost::asio::any_io_executor Executor() const override { return conn_->Executor(); }
  // A non-owning pointer, valid as long as this tracker lives, since conn_ is never replaced.
  net::Endpoint* Upstream() const override { return conn_.get(); }
  // These two let a relay read from and write to the inner connection directly, which is sound for
  // the figures just because the counters above exist.
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

  void AppendToChains(const constant::ProxyAdapter& a) override { conn_->AppendToChains(a); }
  constant::Chain Chains() const override { return conn_->Chains(); }
  std::string RemoteDestination() const override { return conn_->RemoteDestination(); }
  // Also the key in the manager's table: Join stores under it and Leave deletes by it, so the UUID
  // must not change once the tracker has joined.
  std::string ID() const override { return info_->UUID.String(); }
  std::shared_ptr<TrackerInfo> Info() const override { return info_; }

 private:
  std::shared_ptr<constant::Conn> conn_;
};

// The packet counterpart. It offers no counter interface, so bytes count when they pass through
// ReadFrom, WaitReadFrom or WriteTo and in no other way.
class UdpTracker final : public constant::PacketConn, public Tracker, Counting {
 public:
  UdpTracker(std::shared_ptr<constant::PacketConn> conn, Manager& manager,
             std::shared_ptr<TrackerInfo> info, bool push)
      : Counting(manager, std::move(info), push), conn_(std::move(conn)) {}

  boost::asio::awaitable<Result<net::PacketInfo>> ReadFrom(std::span<std::byte> buf) override {
    auto reading = conn_->ReadFrom(buf);
    auto r = co_await std::move(reading);
    if (r) AddDownload(static_cast<int64_t>(r->size));
    co_return r;
  }
  boost::asio::awaitable<Result<net::packet::LentPacket>> WaitReadFrom() override {
    auto reading = conn_->WaitReadFrom();
    auto r = co_await std::move(reading);
    // Counts the payload while the lent packet is still held here, then passes the packet on to
    // the caller.
    if (r) AddDownload(static_cast<int64_t>(r->Data().size()));
    co_return r;
  }
  boost::asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> buf,
                                                  net::Address to) override {
    auto writing = conn_->WriteTo(buf, std::move(to));
    auto r = co_await std::move(writing);
    if (r) AddUpload(static_cast<int64_t>(*r));
    co_return r;
  }
  boost::asio::awaitable<Status> ResolveUDP(lib::runtime::Context ctx,
                                            std::shared_ptr<constant::Metadata> m) override {
    return conn_->ResolveUDP(std::move(ctx), std::move(m));
  }

  Status Close() override {
    manager_.Leave(*this);
    return conn_->Close();
  }
  net::Address LocalAddr() const override { return conn_->LocalAddr(); }
  Status SetDeadline(net::Deadline t) override { return conn_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
  boost::asio::any_io_executor Executor() const override { return conn_->Executor(); }
  net::Endpoint* Upstream() const override { return conn_.get(); }

  void AppendToChains(const constant::ProxyAdapter& a) override { conn_->AppendToChains(a); }
  constant::Chain Chains() const override { return conn_->Chains(); }
  std::string RemoteDestination() const override { return conn_->RemoteDestination(); }
  std::string ID() const override { return info_->UUID.String(); }
  std::shared_ptr<TrackerInfo> Info() const override { return info_; }

 private:
  std::shared_ptr<constant::PacketConn> conn_;
};

// Shared by both factories; T is the tracker class and C the connection interface. conn and
// metadata must not be null. The caller's own metadata record is changed: its RemoteDst is set
// from the connection.
template <typename T, typename C>
std::shared_ptr<T> Make(std::shared_ptr<C> conn, Manager& manager,
                        std::shared_ptr<constant::Metadata> metadata, const constant::Rule* rule,
                        int64_t up, int64_t down, bool push) {
  metadata->RemoteDst = conn->RemoteDestination();
  auto info = std::make_shared<TrackerInfo>();
  info->UUID = common::utils::NewUUIDV4();
  info->Metadata = std::move(metadata);
  info->UploadTotal.store(up);
  info->DownloadTotal.store(down);
  info->Start = std::chrono::system_clock::now();
  // Copied before conn is moved into the tracker and before the initial bytes are pushed, because
  // the push needs the chain to tell proxied from direct.
  info->Chain = conn->Chains();
  // The rule's type and payload are copied, so the pointer is needed during this call alone.
  // Without a rule both strings stay empty.
  if (rule != nullptr) {
    info->Rule = std::string(constant::String(rule->RuleType()));
    info->RulePayload = rule->Payload();
  }
  // The stores above set just the record, so bytes moved before tracking began are added to the
  // totals here: up = 3 over "node-a" raises both the overall and the proxied upload by 3.
  if (push) {
    if (up > 0) manager.PushUploaded(up, info->Chain);
    if (down > 0) manager.PushDownloaded(down, info->Chain);
  }
  auto t = std::make_shared<T>(std::move(conn), manager, std::move(info), push);
  // Must come last: Join shows the tracker to the hook and the table, where other threads can read
  // the record's plain fields without a lock.
  manager.Join(t);
  return t;
}

}  // namespace

boost::json::object TrackerInfo::ToJSON() const {
  boost::json::object o;
  o["id"] = UUID.String();
  o["metadata"] = Metadata ? Metadata->ToJSON() : boost::json::object();
  o["upload"] = UploadTotal.load();
  o["download"] = DownloadTotal.load();
  o["start"] = constant::detail::FormatRFC3339Nano(Start, LocalOffset(Start));
  boost::json::array chains;
  for (const auto& n : Chain.Names()) chains.emplace_back(n);
  o["chains"] = std::move(chains);
  o["rule"] = Rule;
  o["rulePayload"] = RulePayload;
  return o;
}

// Writes the text directly, without building an object, and must match the serialized ToJSON byte
// for byte. A new or reordered field has to be changed in both.
void TrackerInfo::AppendJSON(std::string& out) const {
  using common::utils::AppendJSONNumber;
  using common::utils::AppendJSONString;
  out.append("{\"id\":");
  AppendJSONString(out, UUID.String());
  out.append(",\"metadata\":");
  if (Metadata) {
    Metadata->AppendJSON(out);
  } else {
    out.append("{}");
  }
  out.append(",\"upload\":");
  AppendJSONNumber(out, int64_t{UploadTotal.load()});
  out.append(",\"download\":");
  AppendJSONNumber(out, int64_t{DownloadTotal.load()});
  out.append(",\"start\":");
  AppendJSONString(out, constant::detail::FormatRFC3339Nano(Start, LocalOffset(Start)));
  out.append(",\"chains\":[");
  // Puts a comma before each name but the first: two hops give ["node-a","Group"], and an empty
  // chain gives [].
  bool first = true;
  for (const auto& n : Chain.Names()) {
    if (!first) out.push_back(',');
    first = false;
    AppendJSONString(out, n);
  }
  out.append("],\"rule\":");
  AppendJSONString(out, Rule);
  out.append(",\"rulePayload\":");
  AppendJSONString(out, RulePayload);
  out.push_back('}');
}

std::shared_ptr<constant::Conn> NewTCPTracker(std::shared_ptr<constant::Conn> conn,
                                              Manager& manager,
                                              std::shared_ptr<constant::Metadata> metadata,
                                              const constant::Rule* rule, int64_t initial_upload,
                                              int64_t initial_download, bool push_to_manager) {
  return Make<TcpTracker>(std::move(conn), manager, std::move(metadata), rule, initial_upload,
                          initial_download, push_to_manager);
}

std::shared_ptr<constant::PacketConn> NewUDPTracker(std::shared_ptr<constant::PacketConn> conn,
                                                    Manager& manager,
                                                    std::shared_ptr<constant::Metadata> metadata,
                                                    const constant::Rule* rule,
                                                    int64_t initial_upload,
                                                    int64_t initial_download,
                                                    bool push_to_manager) {
  return Make<UdpTracker>(std::move(conn), manager, std::move(metadata), rule, initial_upload,
                          initial_download, push_to_manager);
}

}  // namespace tarvok::tunnel::statistic
