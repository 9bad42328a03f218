#include "support/perch_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "common/clock.h"
#include "common/db.h"
#include "common/path_text.h"
#include "common/registry.h"
#include "support/temp_dir.h"

namespace zun::testing {

std::string info_record(std::string_view owl_id, std::string_view pid, std::string_view state,
                        std::optional<std::uint32_t> parent_pid,
                        const std::optional<std::string>& started) {
  const std::string when = started.value_or(rfc3339_utc(std::chrono::system_clock::now()));
  std::string text = R"({"owl_id":")" + std::string(owl_id) + R"(","started":")" + when +
                     R"(","mode":"test","pid":)" + std::string(pid) +
                     R"(,"session_id":"s","state":")" + std::string(state) + "\"";
  if (parent_pid) {
    text += ",\"parent_pid\":" + std::to_string(*parent_pid);
  }
  return text + "}";
}

void make_perch(const std::filesystem::path& perch, const std::optional<std::string>& record,
                bool ready) {
  std::filesystem::create_directories(perch);
  if (record) {
    write_file(perch / "info.json", *record);
  }
  if (ready) {
    write_file(perch / "ready", "");
  }
}

void register_agent(const std::filesystem::path& owlery, const std::string& id,
                    const std::string& address, std::uint32_t pid) {
  auto registry = open_registry(owlery);
  ASSERT_TRUE(registry.has_value());
  const std::array<db::Param, 4> params = {std::string_view(id), std::string_view(address),
                                           std::int64_t{pid}, std::string_view("now")};
  ASSERT_TRUE(db::execute(registry.value(),
                          "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, "
                          "?2, ?3, ?4)",
                          params)
                  .has_value());
}

bool registered(const std::filesystem::path& owlery, const std::string& id) {
  return registry_address(owlery, id).has_value();
}

std::vector<SpoolRow> spool_rows(const std::filesystem::path& perch) {
  std::vector<SpoolRow> rows;
  std::error_code error;
  if (!std::filesystem::is_regular_file(perch / "spool.db", error)) {
    return rows;
  }
  auto spool = db::open(perch / "spool.db");
  if (!spool.has_value()) {
    return rows;
  }
  auto query = db::query_rows(spool.value(), "SELECT from_id, body FROM messages ORDER BY id", {},
                              [](const db::Row& row) -> db::DbResult<SpoolRow> {
                                return SpoolRow{row.get_text(0).value(), row.get_text(1).value()};
                              });
  if (!query.has_value()) {
    return rows;
  }
  while (auto row = query.value().next()) {
    if (row->has_value()) {
      rows.push_back(row->value());
    }
  }
  return rows;
}

std::vector<std::string> folder_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    names.push_back(path_to_utf8(it->path().filename()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace zun::testing
