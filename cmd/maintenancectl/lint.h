// The offline check of an assets folder: what the service would serve from
// it, and what in it can never be served or is broken. Reads the folder only;
// one call at a time per folder is enough, nothing is shared between calls.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace maintenance::ctl {

enum class Severity { kWarning, kError };

struct Finding {
  Severity severity;
  std::string message;  // names files relative to the assets folder
};

// What requests with one Host and one language get.
struct ServedRow {
  std::string host;  // a host folder's name, or "standard" for every other host
  // "" for requests in any other language or none; the table shows the
  // languages of the folder's own translations.
  std::string lang;
  // Per page, in the order of LintReport::page_names: the name of the host's
  // own file that is sent ("index.it.html"), "standard" when the request falls
  // back to the standard folder, or "" when no page is found.
  std::vector<std::string> pages;
  // The folder that serves /src/ for these requests: "src/" (the host's own) or "standard/src/".
  std::string src;
};

struct LintReport {
  std::vector<std::string> page_names;  // "index" and then the error pages
  std::vector<ServedRow> rows;          // standard first, then host folders by name
  std::vector<Finding> findings;        // in the order they were found
  int Count(Severity severity) const;
};

// Checks the assets folder `assets` for a service whose error pages are
// `errorPageNames`. Never fails: an unreadable folder is an error finding.
LintReport Lint(const std::string& assets, std::span<const std::string> errorPageNames);

// The report as printed: the table of served pages, one line per finding
// ("error: ..." or "warning: ...") and a closing count.
std::string FormatReport(const LintReport& report);

namespace internal {

// Why a file of a page folder named `name` can never be sent, or nothing when
// it is "<page>.html" or "<page>.<lang>.html" with a page of `pageNames` and a
// valid language.
std::optional<std::string> whyNeverMatches(std::string_view name,
                                           std::span<const std::string> pageNames);

}  // namespace internal
}  // namespace maintenance::ctl
