/*
 * Provides the two sources a fetcher can read from, a local file and an HTTP address, and the file
 * replacement both use for writing. Blocking file and cache work is handed to the runtime's
 * blocking pool so that the coroutines do not hold up a worker. An HTTP read can be conditional:
 * the process-wide switch, the caller's known hash and the tag stored in the cache file together
 * decide whether the server may answer that nothing changed.
 */
#include "component/resource/vehicle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

#include "component/profile/cachefile/cachefile.h"
#include "lib/runtime/runtime.h"

namespace tarvok::component::resource {

namespace {

using lib::runtime::Error;
using lib::runtime::Errorf;
using lib::runtime::Fail;

// The static is created on first use and shared by the whole process; it is off until SetETag
// turns it on.
std::atomic<bool>& ETagSwitch() {
  static std::atomic<bool> on{false};
  return on;
}

// "p.yaml" gives ".", "/p.yaml" gives "/" and "/a/p.yaml" gives "/a".
std::string DirName(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The error number is passed in because a cleanup call such as close can overwrite errno before
// the message is built.
Error PathError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, Error::FromErrno(err));
}

// mkdir -p with mode 0700 for every directory it creates.
Status MakeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", dir, ENOTDIR));
  }
  if (errno != ENOENT) return Fail(PathError("stat", dir, errno));
  auto parent = DirName(dir);
  // DirName returns "." and "/" unchanged, which ends the recursion at the top of a path.
  if (parent != dir) {
    if (auto s = MakeDirs(parent); !s) return s;
  }
  // EEXIST is accepted because another task may create the directory between the stat and this
  // call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(PathError("mkdir", dir, errno));
  return {};
}

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  std::string out;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(PathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

void SetETag(bool enabled) { ETagSwitch().store(enabled); }
bool ETag() { return ETagSwitch().load(); }

const Error& ErrBodyTooLarge() {
  static const auto e = Error::Sentinel("response body is larger than the size limit");
  return e;
}

// Writes a temporary file and renames it over the target, so a reader finds either the old content
// or the new, never a part. The target ends up with the temporary file's mode, 0600.
Status SafeWrite(const std::string& path, std::string_view bytes) {
  const std::string dir = DirName(path);
  if (auto st = MakeDirs(dir); !st) return st;
  // The temporary file sits in the target's own directory because rename cannot cross file
  // systems. For "/a/p.yaml" the template is "/a/.p.yaml.XXXXXX".
  std::string tmp = dir + "/." + BaseName(path) + ".XXXXXX";
  // mkostemp creates the file with mode 0600 whatever the umask.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", tmp, errno));
  auto fail = [&](std::string_view op, int err) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(PathError(op, path, err));
  };
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    // A write may take fewer bytes than asked, so the loop goes on from the new offset.
    off += static_cast<size_t>(n);
  }
  // Synced before the rename, so that after a crash the final name does not point to data that
  // never reached the disk.
  if (::fsync(fd) != 0) return fail("sync", errno);
  // The fail helper is not used here because it would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(PathError("close", path, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(PathError("rename", path, err));
  }
  return {};
}

boost::asio::awaitable<Result<VehicleContent>> FileVehicle::Read(Context,
                                                                 common::utils::HashType) {
  // Awaited operands are named: g++ 12 destroys temporaries of a co_await
  // expression twice.
  auto reading = lib::runtime::Offload([path = path_] { return ReadWholeFile(path); });
  auto content = co_await std::move(reading);
  if (!content) co_return Fail(content.error());
  VehicleContent out;
  // Hashed before the next line moves the content away.
  out.hash = common::utils::MakeHash(*content);
  out.bytes = std::move(*content);
  co_return out;
}

boost::asio::awaitable<Status> FileVehicle::Write(std::string bytes) {
  auto writing =
      lib::runtime::Offload([path = path_, bytes = std::move(bytes)] { return SafeWrite(path, bytes); });
  co_return co_await std::move(writing);
}

std::shared_ptr<FileVehicle> NewFileVehicle(std::string path) {
  return std::make_shared<FileVehicle>(std::move(path));
}

boost::asio::awaitable<Result<VehicleContent>> HTTPVehicle::Read(Context ctx,
                                                                 common::utils::HashType known) {
  lib::runtime::CancelFunc cancel;
  if (timeout_.count() > 0) std::tie(ctx, cancel) = lib::runtime::WithTimeout(ctx, timeout_);
  struct Release {
    lib::runtime::CancelFunc& c;
    ~Release() { c(); }
  } release{cancel};

  // Read once, so a switch changed during the request cannot make the lookup and the store
  // disagree.
  const bool etag = ETag();
  // A copy, because the conditional header belongs to this request only and header_ serves later
  // reads.
  http::HeaderMap header = header_;
  bool conditional = false;
  if (etag && known.IsValid()) {
    auto lookup =
        lib::runtime::Offload([url = url_] { return profile::cachefile::Cache().GetETagWithHash(url); });
    auto rec = co_await std::move(lookup);
    // The tag is sent only if it was stored for the content the caller holds. With any other hash,
    // a 304 would confirm content the caller does not have.
    if (rec.Hash == known && !rec.ETag.empty()) {
      header["If-None-Match"] = {rec.ETag};
      conditional = true;
    }
  }

  auto request = http::HttpRequest(ctx, url_, "GET", std::move(header), std::nullopt,
                                   {http::WithSpecialProxy(proxy_)});
  auto resp = co_await std::move(request);
  if (!resp) co_return Fail(resp.error());
  std::shared_ptr<http::Response> r = *resp;
  struct Closer {
    std::shared_ptr<http::Response>& r;
    ~Closer() { r->Close(); }
  } closer{r};
  // Runs before the status check, so the hook also sees error responses.
  if (in_read_) in_read_(*r);

  const int code = r->StatusCode();
  if (code >= 200 && code <= 299) {
    std::string body;
    std::array<std::byte, 32 * 1024> buf;
    for (;;) {
      auto read = r->Read(buf);
      auto n = co_await std::move(read);
      if (!n) {
        if (Is(n.error(), lib::runtime::ErrEOF())) break;
        co_return Fail(n.error());
      }
      // The limit is checked after each chunk, so at most one buffer of 32 KiB beyond it is held.
      // A body of exactly the limit passes.
      body.append(reinterpret_cast<const char*>(buf.data()), *n);
      // Content cut at the limit would be taken as a complete payload.
      if (size_limit_ > 0 && body.size() > static_cast<uint64_t>(size_limit_)) {
        co_return Fail(Errorf("{} of {} bytes", ErrBodyTooLarge(), size_limit_));
      }
    }
    VehicleContent out;
    out.hash = common::utils::MakeHash(body);
    out.bytes = std::move(body);
    if (etag) {
      // The tag is stored with the hash of the body it came with, which is the pair the lookup
      // compares on the next read.
      auto store = lib::runtime::Offload([url = url_, hash = out.hash, tag = r->Header().Get("ETag")] {
        profile::cachefile::Cache().SetETagWithHash(url, hash, tag, std::chrono::system_clock::now());
      });
      co_await std::move(store);
    }
    co_return out;
  }
  // A 304 counts only as the answer to a conditional request; otherwise it ends as an error with
  // the response's status. Returning the known hash marked absent lets the fetcher treat the
  // content as unchanged.
  if (code == 304 && conditional) {
    VehicleContent out;
    out.hash = known;
    out.absent = true;
    co_return out;
  }
  co_return Fail(r->Status());
}

boost::asio::awaitable<Status> HTTPVehicle::Write(std::string bytes) {
  auto writing =
      lib::runtime::Offload([path = path_, bytes = std::move(bytes)] { return SafeWrite(path, bytes); });
  co_return co_await std::move(writing);
}

std::shared_ptr<HTTPVehicle> NewHTTPVehicle(std::string url, std::string path, std::string proxy,
                                            http::HeaderMap header,
                                            std::chrono::nanoseconds timeout, int64_t size_limit) {
  return std::make_shared<HTTPVehicle>(std::move(url), std::move(path), std::move(proxy),
                                       std::move(header), timeout, size_limit);
}

}  // namespace tarvok::component::resource
