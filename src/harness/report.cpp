/*
 * Writes the events of a run to one stream in the chosen format. A listing needs only `list`; a
 * run goes through `run_started`, then the case events as they happen, then `run_ended` with the
 * collected reports. Pretty, terse and JSON output appears while the cases run, whereas JUnit
 * output is held back and written whole at the end. The terse column is the one piece of state
 * that changes between calls, and it tells whether a row of marks is still open.
 */
#include "harness/report.h"

#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <ostream>

namespace zun::harness {
namespace {

constexpr std::string_view kGreen = "32";
constexpr std::string_view kRed = "31";
constexpr std::string_view kYellow = "33";
// The number of case marks in one full terse row.
constexpr std::size_t kTerseWidth = 88;

// Fixed-point text, rounded to the given number of decimals: 0.1267 with 3 decimals gives "0.127".
// `snprintf` cuts off anything beyond the buffer instead of overrunning it.
std::string seconds_text(double seconds, int decimals) {
  std::array<char, 32> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "%.*f", decimals, seconds);
  return buffer.data();
}

// Text for an XML attribute or element; characters XML cannot hold become U+FFFD.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the `< 0x20` test
    // below, which would destroy every multi-byte UTF-8 character.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '\t':
      case '\n':
      case '\r':
        out.push_back(ch);
        break;
      default:
        // Tab, newline and carriage return, handled above, are the only characters below 0x20 that
        // XML 1.0 allows. The three bytes appended here are U+FFFD in UTF-8.
        if (c < 0x20) {
          out += "\xEF\xBF\xBD";
        } else {
          out.push_back(ch);
        }
    }
  }
  return out;
}

// Case output may hold any bytes; JSON needs valid UTF-8.
std::string json_line(const nlohmann::ordered_json& event) {
  // Indent -1 keeps the object on one line, which the line-per-event format depends on. The
  // `replace` handler puts U+FFFD in place of invalid bytes, where the default handler would
  // throw.
  return event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// These words are the "event" values of the JSON format, so changing one changes what consumers of
// the report read.
std::string_view verdict_word(Verdict verdict) {
  switch (verdict) {
    case Verdict::Ok:
      return "ok";
    case Verdict::Failed:
      return "failed";
    case Verdict::Ignored:
      return "ignored";
  }
  return "unknown";
}

}  // namespace

Reporter::Reporter(Format format, bool color, std::string_view suite_name, std::ostream& out)
    : format_(format), color_(color), suite_name_(suite_name), out_(out) {}

// With colour on, "ok" in green becomes ESC[32mok ESC[0m without the space; the closing reset
// keeps the colour from running into the text that follows.
std::string Reporter::paint(std::string_view text, std::string_view code) const {
  if (!color_) {
    return std::string(text);
  }
  return "\x1b[" + std::string(code) + "m" + std::string(text) + "\x1b[0m";
}

// JSON gets one object per case and a closing count. The other formats, JUnit included, share the
// plain "name: test" lines, and terse leaves out the count after them.
void Reporter::list(std::span<const CaseDescriptor* const> cases) {
  if (format_ == Format::Json) {
    for (const CaseDescriptor* c : cases) {
      out_ << json_line({{"type", "test"},
                         {"event", "discovered"},
                         {"name", c->name},
                         {"ignore", c->ignore},
                         {"ignore_message", c->ignore_message.value_or("")},
                         {"source_path", c->source_file},
                         {"start_line", c->start_line},
                         {"start_col", c->start_col},
                         {"end_line", c->end_line},
                         {"end_col", c->end_col}})
           << '\n';
    }
    out_ << json_line({{"type", "suite"}, {"event", "completed"}, {"tests", cases.size()}}) << '\n';
    return;
  }
  for (const CaseDescriptor* c : cases) {
    out_ << c->name << ": test\n";
  }
  if (format_ != Format::Terse) {
    out_ << '\n' << cases.size() << (cases.size() == 1 ? " test" : " tests") << ", 0 benchmarks\n";
  }
}

void Reporter::run_started(std::size_t count) {
  switch (format_) {
    case Format::Pretty:
    case Format::Terse:
      out_ << "\nrunning " << count << (count == 1 ? " test" : " tests") << '\n';
      break;
    case Format::Json:
      out_ << json_line({{"type", "suite"}, {"event", "started"}, {"test_count", count}}) << '\n';
      break;
    // Nothing can go out yet: the suite's opening tag holds totals that are known only at the end.
    case Format::Junit:
      break;
  }
  // Flushing after each event lets a reader of a pipe or file follow the run while it is still
  // going.
  out_.flush();
}

void Reporter::case_started(const CaseDescriptor& descriptor) {
  if (format_ == Format::Json) {
    out_ << json_line({{"type", "test"}, {"event", "started"}, {"name", descriptor.name}}) << '\n';
    out_.flush();
  }
}

void Reporter::case_running_long(const CaseDescriptor& descriptor, unsigned seconds) {
  switch (format_) {
    case Format::Pretty:
    case Format::Terse:
      // An open row of marks is ended first so that the notice gets a line of its own; the next
      // mark then starts a fresh row.
      if (format_ == Format::Terse && terse_column_ != 0) {
        out_ << '\n';
        terse_column_ = 0;
      }
      out_ << "test " << descriptor.name << " has been running for over " << seconds
           << " seconds\n";
      break;
    case Format::Json:
      out_ << json_line({{"type", "test"}, {"event", "timeout"}, {"name", descriptor.name}})
           << '\n';
      break;
    case Format::Junit:
      break;
  }
  out_.flush();
}

// The report must have its descriptor set, because it is dereferenced before the format is looked
// at.
void Reporter::case_ended(const CaseReport& report) {
  const CaseDescriptor& c = *report.descriptor;
  switch (format_) {
    case Format::Pretty:
      out_ << "test " << c.name << " ... ";
      switch (report.verdict) {
        case Verdict::Ok:
          out_ << paint("ok", kGreen);
          break;
        case Verdict::Failed:
          out_ << paint("FAILED", kRed);
          break;
        case Verdict::Ignored:
          out_ << paint("ignored", kYellow);
          if (c.ignore_message) {
            out_ << ", " << *c.ignore_message;
          }
          break;
      }
      out_ << '\n';
      break;
    case Format::Terse:
      switch (report.verdict) {
        case Verdict::Ok:
          out_ << paint(".", kGreen);
          break;
        case Verdict::Failed:
          out_ << paint("F", kRed);
          break;
        case Verdict::Ignored:
          out_ << paint("i", kYellow);
          break;
      }
      // Cases are counted rather than characters, so the escape codes from `paint` do not shorten
      // a coloured row. The 88th mark closes the row and the count restarts at 0.
      if (++terse_column_ == kTerseWidth) {
        out_ << '\n';
        terse_column_ = 0;
      }
      break;
    case Format::Json: {
      nlohmann::ordered_json event = {{"type", "test"},
                                      {"name", c.name},
                                      {"event", verdict_word(report.verdict)},
                                      {"exec_time", report.seconds}};
      // A failed case has a "stdout" field even when its output is empty; other cases have one
      // only when there is something to show.
      if (report.verdict == Verdict::Failed || !report.output.empty()) {
        event["stdout"] = report.output;
      }
      if (report.verdict == Verdict::Ignored && c.ignore_message) {
        event["message"] = *c.ignore_message;
      }
      out_ << json_line(event) << '\n';
      break;
    }
    case Format::Junit:
      break;
  }
  out_.flush();
}

// Makes two passes over the reports: first the output blocks, then a plain list of names. A
// passing case that wrote nothing gets no block but is still named. With a silent "a" and a
// talkative "b" both passing, only "b" has a block, while the list shows both.
void Reporter::write_output_blocks(std::span<const CaseReport> reports, Verdict verdict,
                                   std::string_view heading) {
  out_ << '\n' << heading << ":\n\n";
  for (const CaseReport& r : reports) {
    if (r.verdict != verdict || (verdict == Verdict::Ok && r.output.empty())) {
      continue;
    }
    out_ << "---- " << r.descriptor->name << " stdout ----\n" << r.output;
    // Output that ends in the middle of a line gets a newline, so that the blank line and the next
    // block's header stay separate from it.
    if (!r.output.empty() && r.output.back() != '\n') {
      out_ << '\n';
    }
    out_ << '\n';
  }
  out_ << '\n' << heading << ":\n";
  for (const CaseReport& r : reports) {
    if (r.verdict == verdict) {
      out_ << "    " << r.descriptor->name << '\n';
    }
  }
}

// Closes the report. JSON and JUnit return early with their own forms; pretty and terse share the
// text summary at the end.
void Reporter::run_ended(std::span<const CaseReport> reports, const Summary& summary,
                         bool show_output) {
  const bool ok = summary.failed == 0;
  if (format_ == Format::Json) {
    out_ << json_line({{"type", "suite"},
                       {"event", ok ? "ok" : "failed"},
                       {"passed", summary.passed},
                       {"failed", summary.failed},
                       {"ignored", summary.ignored},
                       {"measured", summary.measured},
                       {"filtered_out", summary.filtered_out},
                       {"exec_time", summary.seconds}})
         << '\n';
    out_.flush();
    return;
  }
  if (format_ == Format::Junit) {
    // "tests" counts every report, the ignored ones too, so with 5 passed, 1 failed and 2 ignored
    // it is 8, next to failures 1 and skipped 2.
    out_ << R"(<?xml version="1.0" encoding="UTF-8"?>)" << '\n'
         << "<testsuites><testsuite name=\"" << xml_escape(suite_name_) << "\" package=\""
         << xml_escape(suite_name_) << "\" id=\"0\" errors=\"0\" failures=\"" << summary.failed
         << "\" tests=\"" << reports.size() << "\" skipped=\"" << summary.ignored << "\" time=\""
         << seconds_text(summary.seconds, 3) << "\">";
    for (const CaseReport& r : reports) {
      const CaseDescriptor& c = *r.descriptor;
      out_ << "<testcase classname=\"" << xml_escape(c.source_file) << "\" name=\""
           << xml_escape(c.name) << "\" time=\"" << seconds_text(r.seconds, 3) << "\"";
      switch (r.verdict) {
        case Verdict::Ok:
          // Output of a passing case appears only on request, while a failed case below always
          // includes its output, because the failure message is part of it.
          if (show_output && !r.output.empty()) {
            out_ << "><system-out>" << xml_escape(r.output) << "</system-out></testcase>";
          } else {
            out_ << "/>";
          }
          break;
        case Verdict::Failed:
          out_ << "><failure type=\"assert\"/><system-out>" << xml_escape(r.output)
               << "</system-out></testcase>";
          break;
        case Verdict::Ignored:
          out_ << "><skipped/></testcase>";
          break;
      }
    }
    out_ << "<system-out/><system-err/></testsuite></testsuites>\n";
    out_.flush();
    return;
  }

  // A row that was filled exactly has already been ended by `case_ended`, so only a partly filled
  // one needs a newline here.
  if (format_ == Format::Terse && terse_column_ != 0) {
    out_ << '\n';
    terse_column_ = 0;
  }
  // The "successes" section is left out when no passing case has output, even with `show_output`
  // set; otherwise it would be a bare list of names.
  if (show_output) {
    bool any = false;
    for (const CaseReport& r : reports) {
      any = any || (r.verdict == Verdict::Ok && !r.output.empty());
    }
    if (any) {
      write_output_blocks(reports, Verdict::Ok, "successes");
    }
  }
  if (!ok) {
    write_output_blocks(reports, Verdict::Failed, "failures");
  }
  out_ << "\ntest result: " << (ok ? paint("ok", kGreen) : paint("FAILED", kRed)) << ". "
       << summary.passed << " passed; " << summary.failed << " failed; " << summary.ignored
       << " ignored; " << summary.measured << " measured; " << summary.filtered_out
       << " filtered out; finished in " << seconds_text(summary.seconds, 2) << "s\n\n";
  out_.flush();
}

}  // namespace zun::harness
