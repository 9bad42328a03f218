// The doctor: zun's health check, the operation behind the doctor command.
//
// `doctor_result` runs six checks in a fixed order (home layout, environment, stale perches,
// registry, psyche wrapper pid files, spool capacity) and reports one row per finding with a
// status of pass, warn or fail, and the count of each. It has no failure result: every problem
// becomes a row or is passed over. With `fix`, three checks also delete what dead processes left
// behind (ready markers of stale perches, registry rows of dead processes, wrapper pid files of
// dead wrappers), and the missing folders of the home's layout are created after the layout row
// has said what it found; without it nothing is deleted. Missing standing folders and spools are
// created, as every caller of the owlery does.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "owl/outcome.h"

namespace zun {

enum class CheckStatus { Pass, Warn, Fail };

// "pass", "warn", "fail".
std::string_view to_string(CheckStatus status);

struct CheckResult {
  std::string name;
  CheckStatus status = CheckStatus::Pass;
  std::string detail;

  friend bool operator==(const CheckResult&, const CheckResult&) = default;
};

inline constexpr std::chrono::milliseconds kRegistryProbeTimeout{200};
inline constexpr std::uint64_t kSpoolMessageLimit = 100;
inline constexpr std::uint64_t kSpoolLengthLimit = 512000;

DoctorOutcome doctor_result(bool fix);

// The checks that need no database.
CheckResult check_layout();
CheckResult check_env_vars();
std::vector<CheckResult> check_wrapper_pids(bool fix);

// The checks of what lives in the owlery.
std::vector<CheckResult> check_perches(bool fix);
CheckResult check_registry(bool fix);
std::vector<CheckResult> check_spools();

// For each spool that the report warns of ("spool:" rows), one sentence for people on what waits
// in it and which command helps: "3 messages wait for box (zun inbox box takes them)". Not a
// row: the rows keep their texts.
std::vector<std::string> spool_advice(const DoctorOutcome& outcome);

// A spool or the registry that is there but cannot be read as a database ("file is not a
// database"). Not a row of the report: the report's rows are relied on as they are.
struct UnreadableStore {
  std::filesystem::path path;
  std::string why;
  bool spool = false;  // else the registry
};
std::vector<UnreadableStore> unreadable_stores();

// Renames a broken store aside, never deleting it (its name, ".broken-" and the time in seconds,
// with its log files), and makes a new, empty spool in its place (a new registry is made by the
// next listener); returns where the old one went.
Result<std::filesystem::path> set_aside(const UnreadableStore& store);

// The folders of the zun home that other accounts can reach (the home, its owlery and status
// folders, and every perch), in that order; empty where that cannot be told. Not a row of the
// report: the report's rows are relied on as they are.
std::vector<std::filesystem::path> exposed_folders();

// Makes the folders owner-only; returns those that could not be.
std::vector<std::filesystem::path> make_private(const std::vector<std::filesystem::path>& folders);

// A wrapper pid file's text as a pid: trimmed of white space, one optional "+", ASCII digits, no
// overflow of 32 bits; nothing for anything else ("-1", "4294967296", "", white space alone).
std::optional<std::uint32_t> parse_wrapper_pid(std::string_view text);

// A total body length in KB as the spool row prints it: length / 1024, rounded to the nearest
// whole number with ties to even (512512 characters, a quotient of 500.5, give 500).
std::uint64_t spool_kilobytes(std::uint64_t body_length);

}  // namespace zun
