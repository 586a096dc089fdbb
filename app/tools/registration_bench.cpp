// Times registrations of new devices in a full table of the real size, with
// the records of given-away devices at their bound: what each holds the
// database lock for (the whole registration but the identity's own checks,
// which run before the lock is taken and are timed apart). Two kinds:
//   refused: the device that would give way is within its grace, so the
//            newcomer is refused, as a flood's devices are but one a grace;
//   give-way: the grace is over, so the youngest unused device gives way and
//            one record of a device stored the shortest time is dropped.
// The table holds 900 devices the user wrote to (50 of them with 5,000
// stored transfers between them) and 100 that nothing keeps; the records
// are those of devices stored a minute each.
//
// Usage: registration-bench [runs]   (2000 by default)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/store.hpp"
#include "bench_folder.hpp"
#include "network/identity.hpp"
#include "network/identity_detail.hpp"
#include "storage/storage.hpp"
#include "util/x509.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int default_runs = 2000;
constexpr int stored_transfers = 5000;

using bench::Folder;

void exec(model::Runtime& rt, const std::string& sql) {
  auto db = rt.db.lock();
  if (auto r = db->exec(sql); !r) throw std::runtime_error(r.error());
}

// The full table and the records at their bound, as a long flood leaves them.
void fill(model::Runtime& rt, std::int64_t now) {
  const std::string n = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<";
  exec(rt, "BEGIN");
  exec(rt, n + "900) INSERT INTO peers(id,name,host,port,certificate,pinned) SELECT printf('used-%d',i),'n',"
               "printf('10.0.%d.%d',i/250,i%250),1,x'01'," + std::to_string(now - 86400 * 3) + " FROM n");
  exec(rt, n + "900) INSERT INTO messages(id,peer,outgoing,text,time,status) SELECT printf('m%d',i),"
               "printf('used-%d',i),1,'hi',1,'delivered' FROM n");
  // A user's years of files with some colleagues: the records every
  // registration in a full table asks about.
  exec(rt, n + std::to_string(stored_transfers) +
               ") INSERT INTO transfers(id,json) SELECT printf('t%d',i),json_object('id',printf('t%d',i),'peerId',"
               "printf('used-%d',i%50+1),'status','completed','files',json_array(json_object('name','a.txt',"
               "'size',1))) FROM n");
  exec(rt, n + "100) INSERT INTO peers(id,name,host,port,certificate,pinned) SELECT "
               "printf('%08x-0000-4000-8000-000000000000',i),'n',printf('10.1.%d.%d',i/250,i%250),1,x'02',"
               + std::to_string(now - 7200) + "+i FROM n");
  exec(rt, n + std::to_string(identity::max_given_away_records) +
               ") INSERT INTO given_away(uuid,fingerprint,host,pinned,left_at) SELECT printf('%032x',i),'f',"
               "printf('10.2.%d.%d',i/250%250,i%250)," + std::to_string(now - 3600) + "+i," + std::to_string(now - 3540) +
               "+i FROM n");
  exec(rt, "COMMIT");
}

struct Figures {
  std::vector<double> held_ms;
  int outcomes_ok = 0;
  int outcomes_refused = 0;
};

void print(const char* name, Figures& f) {
  std::ranges::sort(f.held_ms);
  const auto at = [&](double q) { return f.held_ms[static_cast<std::size_t>(q * static_cast<double>(f.held_ms.size() - 1))]; };
  std::printf("%-9s %5zu runs (%d entered, %d refused): under the db lock median %.3f ms, p95 %.3f ms, max %.3f ms\n",
              name, f.held_ms.size(), f.outcomes_ok, f.outcomes_refused, at(0.5), at(0.95), f.held_ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::stoi(argv[1]) : default_runs;
  Folder folder;
  auto opened = storage::open(folder.sub("config"), folder.sub("data"));
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().c_str());
    return 1;
  }
  model::Runtime& rt = **opened;
  const auto today = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto made = util::x509::make_self_signed({.common_name = "bench",
                                            .dns_name = "bench",
                                            .not_before = today - std::chrono::days(1),
                                            .not_after = today + std::chrono::days(1)});
  if (!made) return 1;
  const auto cert = made->certificate;
  const auto wall = static_cast<std::int64_t>(model::now());
  fill(rt, wall);

  Clock::duration shift{};
  {
    auto registrations = rt.registrations.lock();
    *registrations = std::make_shared<identity::Registrations>();
    (*registrations)->steady_clock = [&shift] { return Clock::now() + shift; };
  }
  const auto one = [&](Figures& f, int i) {
    model::PublicIdentity who{model::id(), "bench", model::Presence::online, cert, identity::fingerprint(cert)};
    const auto began = Clock::now();
    (void)identity::validate_public(who);
    const auto checked = Clock::now();
    const auto r = identity::register_authenticated(rt, who, "10.3." + std::to_string(i / 250 % 250) + "." +
                                                              std::to_string(i % 250), 1);
    const auto ended = Clock::now();
    f.held_ms.push_back(std::chrono::duration<double, std::milli>((ended - checked) - (checked - began)).count());
    (r ? f.outcomes_ok : f.outcomes_refused) += 1;
  };
  // Each address enters its share and no more: one address a registration.
  Figures give_way, refused;
  for (int i = 0; i < runs; ++i) {
    shift += identity::newcomer_grace;
    one(give_way, i);
    one(refused, runs + i);
  }
  print("give-way", give_way);
  print("refused", refused);
  return 0;
}
