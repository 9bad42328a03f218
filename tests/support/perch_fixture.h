// Perches, registry rows and spool contents written and read by tests, in a real owlery.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zun::testing {

// An info.json record; `pid` is JSON text (a number, or a quoted text). Its `started` is now,
// unless given, as when an owl writes its record.
std::string info_record(std::string_view owl_id, std::string_view pid, std::string_view state,
                        std::optional<std::uint32_t> parent_pid = std::nullopt,
                        const std::optional<std::string>& started = std::nullopt);

// Creates the perch folder, with the record when given and the "ready" marker when asked.
void make_perch(const std::filesystem::path& perch, const std::optional<std::string>& record,
                bool ready);

// Enters a row in the owlery's ".registry", creating the file and table when missing.
void register_agent(const std::filesystem::path& owlery, const std::string& id,
                    const std::string& address, std::uint32_t pid);
bool registered(const std::filesystem::path& owlery, const std::string& id);

struct SpoolRow {
  std::string from;
  std::string body;
  friend bool operator==(const SpoolRow&, const SpoolRow&) = default;
};

// Every message of the perch's spool in insertion order; empty when there is no spool.
std::vector<SpoolRow> spool_rows(const std::filesystem::path& perch);

// The names in a folder, sorted; empty when it cannot be listed.
std::vector<std::string> folder_names(const std::filesystem::path& folder);

}  // namespace zun::testing
