// The cases of result_variants. Each case is defined with ZUN_CASE at the start of a line, so
// that its name stands at column kNameColumn of the line the case table records.
#include "suite/result_variants.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/files.h"
#include "common/owlery.h"
#include "harness/check.h"
#include "owl/doctor.h"
#include "owl/list.h"
#include "owl/outcome.h"
#include "owl/send.h"
#include "owl/stop.h"

namespace zun::suite {
namespace {

constexpr std::string_view kSourceFile = "suite/result_variants.cpp";
constexpr unsigned kNameColumn = 10;  // just past "ZUN_CASE("

#define ZUN_CASE(fn)                       \
  constexpr unsigned fn##_line = __LINE__; \
  void fn()

// JSON text as the serialization cases search it.
struct JsonText {
  std::string text;

  bool contains(std::string_view needle) const { return text.find(needle) != std::string::npos; }
};

ZUN_CASE(test_send_outcome_serializes) {
  const SendOutcome outcome{.target = "test", .status = SendStatus::NoPerch, .queued = false};
  const JsonText json{to_json(outcome)};
  ZUN_CHECK(json.contains("\"target\":\"test\""));
  ZUN_CHECK(json.contains("\"status\":\"no_perch\""));
  ZUN_CHECK(json.contains("\"queued\":false"));
}

ZUN_CASE(test_ring_outcome_serializes) {
  const RingOutcome outcome{.target = "target", .status = RingStatus::Queued, .reply = {}};
  const JsonText json{to_json(outcome)};
  ZUN_CHECK(json.contains("\"status\":\"queued\""));
  ZUN_CHECK(json.contains("\"reply\":null"));
}

ZUN_CASE(test_whoami_outcome_serializes) {
  const WhoamiOutcome outcome{.owl_id = "test-agent", .is_live = true};
  const JsonText json{to_json(outcome)};
  ZUN_CHECK(json.contains("\"owl_id\":\"test-agent\""));
  ZUN_CHECK(json.contains("\"is_live\":true"));
}

ZUN_CASE(test_list_outcome_serializes) {
  const ListOutcome outcome{
      .online =
          {{.id = "agent1", .pending = 3, .state = "listener", .online = true, .is_live = false}},
      .offline = {}};
  const JsonText json{to_json(outcome)};
  ZUN_CHECK(json.contains("\"id\":\"agent1\""));
  ZUN_CHECK(json.contains("\"pending\":3"));
}

ZUN_CASE(test_stop_outcome_serializes) {
  const StopOutcome outcome{.stopped = {"agent1"}, .mode = StopMode::Single};
  const JsonText json{to_json(outcome)};
  ZUN_CHECK(json.contains("\"stopped\":[\"agent1\"]"));
  ZUN_CHECK(json.contains("\"mode\":\"single\""));
}

ZUN_CASE(test_doctor_outcome_serializes) {
  const DoctorOutcome outcome{
      .checks = {{.name = "test-check", .status = "pass", .detail = "all good"}},
      .pass_count = 1,
      .warn_count = 0,
      .fail_count = 0};
  const JsonText json{to_json(outcome)};
  ZUN_CHECK(json.contains("\"name\":\"test-check\""));
  ZUN_CHECK(json.contains("\"pass_count\":1"));
}

ZUN_CASE(test_send_result_no_perch) {
  const SendOutcome outcome =
      ZUN_REQUIRE_VALUE(send_result("nonexistent-test-perch-xyz", "test-from", "hello"));
  ZUN_CHECK(outcome.status == SendStatus::NoPerch);
  ZUN_CHECK(!outcome.queued);
}

ZUN_CASE(test_send_result_empty_body) {
  const std::optional<std::filesystem::path> perch = perch_dir("test-empty-body-perch");
  std::error_code ignored;
  if (perch) {
    std::filesystem::create_directories(*perch, ignored);
  }
  const Result<SendOutcome> result = send_result("test-empty-body-perch", "test-from", "   ");
  if (perch) {
    remove_folder_tree(*perch);
  }
  const SendOutcome outcome = ZUN_REQUIRE_VALUE(result);
  ZUN_CHECK(outcome.status == SendStatus::EmptyMessage);
}

ZUN_CASE(test_list_result_returns_outcome) {
  const ListOutcome outcome = list_result(false, false, false);
  static_cast<void>(outcome);
}

ZUN_CASE(test_list_result_online_only) {
  const ListOutcome outcome = list_result(true, false, false);
  for (const ListEntry& info : outcome.online) {
    ZUN_CHECK(info.online);
  }
  if (!outcome.offline.empty()) {
    ZUN_FAIL("assertion failed: outcome.offline.is_empty()");
  }
}

ZUN_CASE(test_doctor_result_has_checks) {
  const DoctorOutcome outcome = doctor_result(false);
  if (outcome.checks.empty()) {
    ZUN_FAIL("doctor should have at least 1 check");
  }
  const std::uint32_t total = outcome.pass_count + outcome.warn_count + outcome.fail_count;
  ZUN_CHECK_EQ(total, static_cast<std::uint32_t>(outcome.checks.size()));
}

ZUN_CASE(test_doctor_result_valid_statuses) {
  const DoctorOutcome outcome = doctor_result(false);
  for (const DoctorCheck& check : outcome.checks) {
    if (check.status != "pass" && check.status != "warn" && check.status != "fail") {
      ZUN_FAIL("unexpected status: " + check.status);
    }
  }
}

ZUN_CASE(test_stop_result_no_args) {
  const Result<StopOutcome> result = stop_result(std::nullopt, false);
  if (result.has_value()) {
    ZUN_FAIL("assertion failed: result.is_err()");
  }
}

#undef ZUN_CASE

#define ZUN_CASE_ROW(fn)                                                                  \
  harness::CaseDescriptor {                                                               \
    .name = #fn, .ignore = false, .ignore_message = std::nullopt, .expected_failure = {}, \
    .source_file = kSourceFile, .start_line = fn##_line, .start_col = kNameColumn,        \
    .end_line = fn##_line,                                                                \
    .end_col = kNameColumn + static_cast<unsigned>(std::string_view(#fn).size()),         \
    .kind = harness::CaseKind::Integration, .run = (fn)                                   \
  }

// clang-format off
constexpr std::array kCases = {
    ZUN_CASE_ROW(test_doctor_outcome_serializes),
    ZUN_CASE_ROW(test_doctor_result_has_checks),
    ZUN_CASE_ROW(test_doctor_result_valid_statuses),
    ZUN_CASE_ROW(test_list_outcome_serializes),
    ZUN_CASE_ROW(test_list_result_online_only),
    ZUN_CASE_ROW(test_list_result_returns_outcome),
    ZUN_CASE_ROW(test_ring_outcome_serializes),
    ZUN_CASE_ROW(test_send_outcome_serializes),
    ZUN_CASE_ROW(test_send_result_empty_body),
    ZUN_CASE_ROW(test_send_result_no_perch),
    ZUN_CASE_ROW(test_stop_outcome_serializes),
    ZUN_CASE_ROW(test_stop_result_no_args),
    ZUN_CASE_ROW(test_whoami_outcome_serializes),
};
// clang-format on

#undef ZUN_CASE_ROW

}  // namespace

std::span<const harness::CaseDescriptor> result_variants_cases() {
  return kCases;
}

}  // namespace zun::suite
