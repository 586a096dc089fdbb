#pragma once
// A device's identity as first start makes one (a self-signed certificate
// for the fixed server name, valid from yesterday for ten years), and the
// public part of it that a hello carries.
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/model.hpp"
#include "base/settings.hpp"
#include "network/identity.hpp"
#include "util/x509.hpp"

namespace test {

inline model::Identity make_identity(std::string device_id = model::id(),
                                     std::string dns_name = std::string(settings::identity_server_name)) {
  const auto today = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto made = util::x509::make_self_signed({
      .common_name = "Tovik LAN Messenger device",
      .dns_name = std::move(dns_name),
      .not_before = today - std::chrono::days(1),
      .not_after = today + std::chrono::days(3650),
  });
  if (!made) throw std::runtime_error(made.error());
  return {std::move(device_id), std::move(made->certificate), std::move(made->key)};
}

inline model::PublicIdentity public_of(const model::Identity& id, std::string name = "peer") {
  return {id.device_id, std::move(name), model::Presence::online, id.certificate,
          identity::fingerprint(id.certificate)};
}

}  // namespace test
