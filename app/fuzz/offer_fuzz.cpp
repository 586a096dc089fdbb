// A peer's "offer" and "transfer_status" requests on arbitrary text, read into
// a runtime of their own: whatever is admitted must be an entry the receiver
// can rely on.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/store.hpp"
#include "scratch_folder.hpp"
#include "storage/storage.hpp"
#include "features/transfer/transfer_detail.hpp"
#include "util/decimal.hpp"
#include "util/json.hpp"
#include "util/uuid.hpp"

namespace {

const std::string peer = "6f1c8a64-0b55-4c5e-9b3a-4f1d2f0c9e11";
const std::string source = "192.0.2.1";
model::Runtime* runtime = nullptr;
void check_entry(const model::Pending& entry) {
  const model::Transfer& t = entry.transfer;
  if (t.outgoing || t.status != "offered" || t.peerId != peer || entry.token || entry.destination) std::abort();
  if (!util::uuid::parse(t.transferId)) std::abort();
  if (t.files.empty() || t.files.size() > transfer::max_files) std::abort();
  std::uint64_t sum = 0;
  for (const model::FileSpec& f : t.files) {
    if (!transfer::valid_name(f.name)) std::abort();
    // Compared as lower-case text once the file has arrived.
    if (f.sha256.size() != 64 || f.sha256.find_first_not_of("0123456789abcdef") != std::string::npos) std::abort();
    const auto size = util::decimal::parse_u64(f.size);
    if (!size || *size > transfer::max_file_size) std::abort();
    sum += *size;
  }
  if (t.total != std::to_string(sum)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& folder = fuzz::make_scratch_folder("/tmp", "tlm-offer-fuzz");
  auto opened = storage::open(folder + "/config", folder + "/data");
  if (!opened) std::abort();
  // Kept for the life of the process.
  runtime = opened->release();
  // Offers are taken only from a stored device.
  const store::Bytes certificate(peer.begin(), peer.end());
  if (!store::upsert_peer(*runtime->db.lock(), peer, "peer", source, 24250, certificate)) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto body = util::json::parse(text);
  if (!body || !body->is_object()) return 0;
  runtime->transfers.lock()->clear();

  const auto offered = transfer::receive_offer(*runtime, peer, source, *body);
  if (offered) {
    auto map = runtime->transfers.lock();
    if (map->size() != 1) std::abort();
    check_entry(map->begin()->second);
    if (util::json::dump(*offered) != R"({"status":"offered"})") std::abort();
  } else if (offered.error().empty() || !runtime->transfers.lock()->empty()) {
    std::abort();
  }

  const auto polled = transfer::query(*runtime, peer, *body);
  if (polled) {
    if (!offered || polled->size() != 4 || !(*polled)["token"].is_null()) std::abort();
    if ((*polled)["status"] != "offered") std::abort();
  } else if (polled.error().empty()) {
    std::abort();
  }
  // Another device never learns anything about the entry.
  const auto foreign = transfer::query(*runtime, "7a2d4e10-55c1-4a0e-8f7e-0c3b9d6a1f22", *body);
  if (foreign && offered) std::abort();
  return 0;
}
