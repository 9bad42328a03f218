// The agent registry: ".registry" in the owlery, where owls that listen over TCP are entered.
//
// Rows are written elsewhere; this module looks them up and deletes them. An id is only ever a
// bound parameter, never part of a path or of statement text. Every call opens its own
// connection (creating the file and table when missing, never the owlery folder) and closes it
// before returning. Lookups give nothing for every failure, a missing or unreadable row included.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/db.h"

namespace zun {

inline constexpr std::string_view kRegistrySchema =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";

db::DbResult<db::Connection> open_registry(const std::filesystem::path& owlery);

std::optional<std::uint32_t> registry_pid(const std::filesystem::path& owlery, std::string_view id);
std::optional<std::string> registry_address(const std::filesystem::path& owlery,
                                            std::string_view id);

// Deleting an id that has no row succeeds.
db::DbStatus registry_remove(const std::filesystem::path& owlery, std::string_view id);

// Deletes every readable row whose pid is not a live process. Unreadable rows stay; a failure
// while walking the rows ends the walk early without an error.
db::DbStatus prune_dead_agents(const std::filesystem::path& owlery);

}  // namespace zun
