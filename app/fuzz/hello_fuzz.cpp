// The hello and PublicIdentity readers and the identity checks on arbitrary
// text, as a peer would send it in a handshake frame.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "network/identity.hpp"
#include "util/json.hpp"

namespace {

void check_identity(const model::PublicIdentity& identity) {
  const auto valid = identity::validate_public(identity);
  if (!valid) {
    // A refusal always says why.
    if (valid.error().empty()) std::abort();
    return;
  }
  // What passes is what the handshake relies on.
  if (identity.certificate.empty() || identity.certificate.size() > identity::max_certificate_bytes) std::abort();
  if (identity::fingerprint(identity.certificate) != identity.fingerprint) std::abort();
  if (identity.displayName.empty() || identity.displayName.size() > model::max_display_name_bytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = util::json::parse(text);
  if (!value) return 0;

  if (const auto identity = model::read_public_identity(*value)) check_identity(*identity);

  const auto hello = identity::read_hello(*value);
  if (!hello) return 0;
  check_identity(hello->identity);
  // Written compactly and read back, a hello is the same record: the copy sent
  // inside TLS is compared with the plain one field by field.
  const auto again = util::json::parse(identity::to_text(*hello));
  if (!again) std::abort();
  const auto reread = identity::read_hello(*again);
  if (!reread || *reread != *hello) std::abort();
  return 0;
}
