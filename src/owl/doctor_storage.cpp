// The doctor's checks of what lives in the owlery: stale perches, the registry, spool capacity.
#include <array>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/clock.h"
#include "common/db.h"
#include "common/history.h"
#include "common/owlery.h"
#include "common/path_text.h"
#include "common/perch_record.h"
#include "common/process.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/text.h"
#include "owl/doctor.h"
#include "owl/tcp.h"

namespace zun {
namespace {

struct Agent {
  std::string id;
  std::string address;
  std::uint32_t pid = 0;
};

db::DbResult<Agent> read_agent(const db::Row& row) {
  auto id = row.get_text(0);
  if (!id.has_value()) {
    return id.error();
  }
  auto address = row.get_text(1);
  if (!address.has_value()) {
    return address.error();
  }
  auto pid = row.get_u32(2);
  if (!pid.has_value()) {
    return pid.error();
  }
  return Agent{std::move(id).value(), std::move(address).value(), pid.value()};
}

CheckResult registry_row(CheckStatus status, std::string detail) {
  return {"registry", status, std::move(detail)};
}

// Whether the perch's spool holds at most the message limit and fewer bytes, in all its pages
// less the bodies its history keeps, than the length limit: then neither limit can be passed.
// False when that cannot be told.
bool small_spool(const std::filesystem::path& perch) {
  auto spool = open_perch_spool(perch);
  if (!spool.has_value()) {
    return false;
  }
  const auto number = [&](std::string_view sql) {
    return db::query_row(
        spool.value(), sql, {},
        [](const db::Row& row) -> db::DbResult<std::int64_t> { return row.get_i64(0); });
  };
  const auto count = number("SELECT COUNT(*) FROM messages");
  const auto pages = number("PRAGMA page_count");
  const auto page_size = number("PRAGMA page_size");
  const auto history = history_bytes(spool.value());
  return count.has_value() && pages.has_value() && page_size.has_value() && history.has_value() &&
         static_cast<std::uint64_t>(count.value()) <= kSpoolMessageLimit &&
         pages.value() * page_size.value() - history.value() <=
             static_cast<std::int64_t>(kSpoolLengthLimit);
}

}  // namespace

std::vector<CheckResult> check_perches(bool fix) {
  const std::optional<std::vector<OwleryFolder>> folders = owlery_folders(owlery_dir());
  if (!folders) {
    return {{"stale perches", CheckStatus::Warn, "could not read owlery directory"}};
  }
  std::vector<CheckResult> rows;
  std::uint64_t active = 0;
  for (const OwleryFolder& folder : *folders) {
    const std::filesystem::path ready = folder.path / "ready";
    std::error_code error;
    if (!std::filesystem::exists(ready, error)) {
      continue;
    }
    const std::optional<InfoJson> record = read_info(folder.path);
    const auto* pid = record ? std::get_if<std::uint32_t>(&record->pid) : nullptr;
    const bool owl_alive = pid != nullptr && process_alive(*pid);
    const bool parent_alive = record && record->parent_pid && process_alive(*record->parent_pid);
    if (owl_alive || parent_alive) {
      ++active;
      continue;
    }
    std::string detail = "stale (pid + parent_pid dead)";
    if (fix) {
      std::filesystem::remove(ready, error);
      detail = "stale -- removed ready file";
    }
    rows.push_back({"perch:" + folder.name, CheckStatus::Warn, std::move(detail)});
  }
  if (rows.empty()) {
    rows.push_back(
        {"stale perches", CheckStatus::Pass, std::to_string(active) + " active, 0 stale"});
  }
  return rows;
}

CheckResult check_registry(bool fix) {
  const std::filesystem::path owlery = owlery_dir();
  const std::filesystem::path path = owlery / ".registry";
  std::error_code error;
  if (!std::filesystem::exists(path, error)) {
    return registry_row(CheckStatus::Pass, "no registry database (normal if never used TCP)");
  }
  auto connection = db::open(path);
  if (!connection.has_value()) {
    return registry_row(CheckStatus::Fail,
                        "cannot open registry: " + db::to_string(connection.error()));
  }
  std::vector<Agent> agents;
  {
    auto rows =
        db::query_rows(connection.value(), "SELECT id, address, pid FROM agents", {}, read_agent);
    if (!rows.has_value()) {
      return registry_row(CheckStatus::Pass, "empty registry (no agents table)");
    }
    while (auto agent = rows.value().next()) {
      if (agent->has_value()) {
        agents.push_back(std::move(*agent).value());
      }  // an unreadable row is skipped; a failed step has already ended the sequence
    }
  }
  if (agents.empty()) {
    return registry_row(CheckStatus::Pass, "no entries");
  }

  // Every entry is probed at once, each with its own deadline; an address that does not parse
  // is probed as "127.0.0.1:0", which never opens.
  std::vector<SocketAddress> addresses;
  addresses.reserve(agents.size());
  for (const Agent& agent : agents) {
    addresses.push_back(
        parse_socket_address(agent.address).value_or(SocketAddress{"127.0.0.1", 0, false}));
  }
  const std::vector<bool> opened = probe_tcp(addresses, kRegistryProbeTimeout);
  std::uint64_t healthy = 0;
  std::uint64_t stale = 0;
  for (std::size_t i = 0; i < agents.size(); ++i) {
    if (opened[i] && process_alive(agents[i].pid)) {
      ++healthy;
    } else {
      ++stale;
    }
  }
  if (stale == 0) {
    return registry_row(CheckStatus::Pass, std::to_string(healthy) + " entries, all healthy");
  }
  std::string detail = std::to_string(healthy) + " alive, " + std::to_string(stale) + " stale";
  if (fix) {
    (void)prune_dead_agents(owlery);
    detail += " -- cleaned";
  }
  return registry_row(CheckStatus::Warn, std::move(detail));
}

std::vector<CheckResult> check_spools() {
  const std::optional<std::vector<OwleryFolder>> folders = owlery_folders(owlery_dir());
  if (!folders) {
    return {};
  }
  std::vector<CheckResult> rows;
  for (const OwleryFolder& folder : *folders) {
    // The folder's own spool, whatever its name: one that is not valid Unicode still has one.
    // A spool of few messages whose pages hold fewer bytes than the length limit cannot pass
    // it, and is not read row by row.
    if (small_spool(folder.path)) {
      continue;
    }
    const db::DbResult<SpoolStats> stats = perch_spool_stats(folder.path);
    if (!stats.has_value()) {
      continue;
    }
    const auto count = static_cast<std::uint64_t>(stats.value().message_count);
    const auto length = static_cast<std::uint64_t>(stats.value().body_length);
    if (count > kSpoolMessageLimit || length > kSpoolLengthLimit) {
      rows.push_back({"spool:" + folder.name, CheckStatus::Warn,
                      std::to_string(count) + " messages, " +
                          std::to_string(spool_kilobytes(length)) + "KB -- consider draining"});
    }
  }
  if (rows.empty()) {
    rows.push_back({"spool capacity", CheckStatus::Pass, "all spools within limits"});
  }
  return rows;
}

namespace {

// Why the database file cannot be read; nothing when it can (or is only busy).
std::optional<std::string> unreadable(const std::filesystem::path& path) {
  auto connection = db::open(path, db::PathRule::NativeBytes);
  if (!connection.has_value()) {
    return db::to_string(connection.error());
  }
  const auto read =
      db::prepare_and_step(connection.value(), "SELECT count(*) FROM sqlite_master", {});
  if (!read.has_value() && !db::is_busy(read.error())) {
    return db::to_string(read.error());
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> spool_advice(const DoctorOutcome& outcome) {
  constexpr std::string_view kSpoolRow = "spool:";
  std::vector<std::string> lines;
  const std::filesystem::path owlery = owlery_dir();
  for (const DoctorCheck& check : outcome.checks) {
    if (!check.name.starts_with(kSpoolRow)) {
      continue;
    }
    const std::string id = check.name.substr(kSpoolRow.size());
    const auto counted = pending_count(owlery, id);
    if (!counted.has_value()) {
      continue;
    }
    const std::int64_t pending = counted.value();
    if (pending == 0) {
      lines.push_back("no message waits for " + id +
                      ": its spool keeps the last delivered messages, and trims them by itself");
      continue;
    }
    std::string line = std::to_string(pending);
    line += pending == 1 ? " message waits for " : " messages wait for ";
    line += id;
    line += is_new_owl_id(id) ? " (zun inbox " + shell_word(id) : std::string(" (zun inbox");
    line += pending == 1 ? " takes it)" : " takes them)";
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<UnreadableStore> unreadable_stores() {
  std::vector<UnreadableStore> stores;
  const std::filesystem::path owlery = owlery_dir();
  std::error_code error;
  for (const OwleryFolder& folder : owlery_folders(owlery).value_or(std::vector<OwleryFolder>{})) {
    const std::filesystem::path spool = folder.path / "spool.db";
    if (std::filesystem::is_regular_file(spool, error)) {
      if (auto why = unreadable(spool)) {
        stores.push_back({spool, std::move(*why), true});
      }
    }
  }
  const std::filesystem::path registry = owlery / ".registry";
  if (std::filesystem::is_regular_file(registry, error)) {
    if (auto why = unreadable(registry)) {
      stores.push_back({registry, std::move(*why), false});
    }
  }
  return stores;
}

Result<std::filesystem::path> set_aside(const UnreadableStore& store) {
  const std::filesystem::path& spool = store.path;
  std::filesystem::path aside = spool;
  aside += ".broken-" + std::to_string(unix_seconds_now());
  std::error_code error;
  std::filesystem::rename(spool, aside, error);
  if (error) {
    return Error{"cannot set " + path_to_utf8(spool) + " aside: " + to_display_string(error)};
  }
  for (const char* log : {"-wal", "-shm"}) {
    std::filesystem::path from = spool;
    from += log;
    std::filesystem::path to = aside;
    to += log;
    if (std::filesystem::exists(from, error)) {
      std::filesystem::rename(from, to, error);
    }
  }
  if (!store.spool) {
    return aside;
  }
  if (auto made = open_perch_spool(spool.parent_path()); !made.has_value()) {
    return Error{"set " + path_to_utf8(spool) +
                 " aside, but cannot make a new one: " + db::to_string(made.error())};
  }
  return aside;
}

}  // namespace zun
