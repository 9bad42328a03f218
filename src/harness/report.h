// The harness's report in its four formats: pretty (a line per case and a summary), terse (a
// character per case), json (one JSON object per event per line) and junit (one XML document
// at the end, as CI systems read it).
#pragma once

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "harness/harness.h"
#include "harness/options.h"

namespace zun::harness {

enum class Verdict { Ok, Failed, Ignored };

struct CaseReport {
  const CaseDescriptor* descriptor = nullptr;
  Verdict verdict = Verdict::Ok;
  std::string output;  // what the case wrote, its failure message included
  double seconds = 0;
};

struct Summary {
  std::size_t passed = 0;
  std::size_t failed = 0;
  std::size_t ignored = 0;
  std::size_t measured = 0;
  std::size_t filtered_out = 0;
  double seconds = 0;
};

// Writes one run's report to `out`. Only the thread that owns it calls it.
class Reporter {
 public:
  Reporter(Format format, bool color, std::string_view suite_name, std::ostream& out);

  void list(std::span<const CaseDescriptor* const> cases);
  void run_started(std::size_t count);
  void case_started(const CaseDescriptor& descriptor);
  void case_running_long(const CaseDescriptor& descriptor, unsigned seconds);
  void case_ended(const CaseReport& report);
  // `reports` holds every case of the run, in name order.
  void run_ended(std::span<const CaseReport> reports, const Summary& summary, bool show_output);

 private:
  void write_output_blocks(std::span<const CaseReport> reports, Verdict verdict,
                           std::string_view heading);
  std::string paint(std::string_view text, std::string_view code) const;

  Format format_;
  bool color_;
  std::string suite_name_;
  std::ostream& out_;
  std::size_t terse_column_ = 0;
};

}  // namespace zun::harness
