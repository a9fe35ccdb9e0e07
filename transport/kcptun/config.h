// The kcptun settings record shared by the client, the server and the
// option records that feed them, with its defaults, the key and cipher
// derivation and the multiplexer settings it implies.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "lib/kcp/crypt.h"
#include "lib/kcp/kcp.h"
#include "lib/mux/smux/smux.h"
#include "common/structure/record.h"
#include "lib/runtime/error.h"

namespace tarvok::transport::kcptun {

using lib::runtime::Error;
using lib::runtime::Result;
using lib::runtime::Status;

struct Config {
  std::string Key;
  std::string Crypt;
  std::string Mode;
  int64_t Conn = 0;
  int64_t AutoExpire = 0;
  int64_t ScavengeTTL = 0;
  int64_t MTU = 0;
  int64_t SndWnd = 0;
  int64_t RcvWnd = 0;
  int64_t DataShard = 0;
  int64_t ParityShard = 0;
  int64_t DSCP = 0;
  bool NoComp = false;
  bool AckNodelay = false;
  int64_t NoDelay = 0;
  int64_t Interval = 0;
  int64_t Resend = 0;
  int64_t NoCongestion = 0;
  int64_t SockBuf = 0;
  int64_t SmuxVer = 0;
  int64_t SmuxBuf = 0;
  int64_t StreamBuf = 0;
  int64_t KeepAlive = 0;

  // Fills the defaults of empty fields, applies the mode preset and logs the
  // warnings about the multiplexer version and the expiry times.
  void FillDefaults();
  // Refuses what no session can run with: "conn" outside 1 to 65535 and
  // negative windows, MTU, shard counts, buffers, times or keep-alive. Run
  // after FillDefaults.
  Status Check() const;
};
// The keys of the record (the "kcptun" plug-in options use them too); what is
// left out stays zero and takes its default.
TARVOK_RECORD(Config, (Key, "key,omitempty"), (Crypt, "crypt,omitempty"), (Mode, "mode,omitempty"),
              (Conn, "conn,omitempty"), (AutoExpire, "autoexpire,omitempty"),
              (ScavengeTTL, "scavengettl,omitempty"), (MTU, "mtu,omitempty"), (SndWnd, "sndwnd,omitempty"),
              (RcvWnd, "rcvwnd,omitempty"), (DataShard, "datashard,omitempty"),
              (ParityShard, "parityshard,omitempty"), (DSCP, "dscp,omitempty"), (NoComp, "nocomp,omitempty"),
              (AckNodelay, "acknodelay,omitempty"), (NoDelay, "nodelay,omitempty"),
              (Interval, "interval,omitempty"), (Resend, "resend,omitempty"), (NoCongestion, "nc,omitempty"),
              (SockBuf, "sockbuf,omitempty"), (SmuxVer, "smuxver,omitempty"), (SmuxBuf, "smuxbuf,omitempty"),
              (StreamBuf, "streambuf,omitempty"), (KeepAlive, "keepalive,omitempty"))

// The per-datagram cipher the record names, or none for "null". Rewrites
// Crypt to "aes" for names outside the table.
struct Block {
  std::shared_ptr<lib::kcp::DatagramCipher> cipher;
};
Result<Block> NewBlock(Config& config);

// The KCP engine settings of every session (the layers below reserve their
// header room on top).
lib::kcp::Settings KcpSettings(const Config& config, uint32_t reserved);

// The multiplexer's settings: its defaults overridden by the record.
struct MuxSettings {
  int64_t version = 1;
  std::chrono::seconds keepalive_interval{10};
  std::chrono::seconds keepalive_timeout{30};
  int64_t max_frame = 32768;
  int64_t max_receive_buffer = 4194304;
  int64_t max_stream_buffer = 65536;
};
MuxSettings MuxSettingsOf(const Config& config);
// The multiplexer's refusal of settings, with its own messages.
Status VerifyMuxSettings(const MuxSettings& s);
// The smux session configuration for one side.
lib::mux::smux::Config SmuxConfig(const MuxSettings& s, bool client);

}  // namespace tarvok::transport::kcptun
