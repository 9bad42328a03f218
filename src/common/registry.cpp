#include "common/registry.h"

#include <array>
#include <vector>

#include "common/process.h"

namespace zun {
namespace {

constexpr std::string_view kDelete = "DELETE FROM agents WHERE id = ?1";

template <typename T, typename Reader>
std::optional<T> look_up(const std::filesystem::path& owlery, std::string_view sql,
                         std::string_view id, Reader read) {
  auto registry = open_registry(owlery);
  if (!registry.has_value()) {
    return std::nullopt;
  }
  const std::array<db::Param, 1> params = {id};
  auto value = db::query_row(registry.value(), sql, params, read);
  if (!value.has_value()) {
    return std::nullopt;
  }
  return std::move(value).value();
}

}  // namespace

db::DbResult<db::Connection> open_registry(const std::filesystem::path& owlery) {
  return db::open_shared(owlery / ".registry", kRegistrySchema);
}

std::optional<std::uint32_t> registry_pid(const std::filesystem::path& owlery,
                                          std::string_view id) {
  return look_up<std::uint32_t>(owlery, "SELECT pid FROM agents WHERE id = ?1", id,
                                [](const db::Row& row) { return row.get_u32(0); });
}

std::optional<std::string> registry_address(const std::filesystem::path& owlery,
                                            std::string_view id) {
  return look_up<std::string>(owlery, "SELECT address FROM agents WHERE id = ?1", id,
                              [](const db::Row& row) { return row.get_text(0); });
}

db::DbStatus registry_remove(const std::filesystem::path& owlery, std::string_view id) {
  auto registry = open_registry(owlery);
  if (!registry.has_value()) {
    return registry.error();
  }
  const std::array<db::Param, 1> params = {id};
  if (auto deleted = db::execute(registry.value(), kDelete, params); !deleted.has_value()) {
    return deleted.error();
  }
  return std::monostate{};
}

db::DbStatus prune_dead_agents(const std::filesystem::path& owlery) {
  auto registry = open_registry(owlery);
  if (!registry.has_value()) {
    return registry.error();
  }
  struct Agent {
    std::string id;
    std::uint32_t pid = 0;
  };
  const auto read_agent = [](const db::Row& row) -> db::DbResult<Agent> {
    auto id = row.get_text(0);
    if (!id.has_value()) {
      return id.error();
    }
    auto pid = row.get_u32(1);
    if (!pid.has_value()) {
      return pid.error();
    }
    return Agent{std::move(id).value(), pid.value()};
  };

  std::vector<std::string> dead;
  {
    auto rows = db::query_rows(registry.value(), "SELECT id, pid FROM agents", {}, read_agent);
    if (!rows.has_value()) {
      return rows.error();
    }
    while (auto agent = rows.value().next()) {
      if (!agent->has_value()) {
        // An unreadable row is skipped; a stepping failure has already ended the sequence.
        continue;
      }
      if (!process_alive(agent->value().pid)) {
        dead.push_back(agent->value().id);
      }
    }
  }  // the query's statement is finalized before the deletions
  for (const std::string& id : dead) {
    const std::array<db::Param, 1> params = {std::string_view(id)};
    if (auto deleted = db::execute(registry.value(), kDelete, params); !deleted.has_value()) {
      return deleted.error();
    }
  }
  return std::monostate{};
}

}  // namespace zun
