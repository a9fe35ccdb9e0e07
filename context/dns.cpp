/*
 * Takes over the caller's context and gives the request a fresh id.
 */
#include "context/dns.h"

#include "common/utils/uuid.h"

namespace tarvok::context {

DNSContext::DNSContext(lib::runtime::Context ctx)
    : ctx_(std::move(ctx)), id_(common::utils::NewUUIDV4().String()) {}

}  // namespace tarvok::context
