/*
 * Checks an assets folder offline and reports what the service could not serve, together with a
 * table of the page each host and language gets. Run first goes through the folder entries and
 * collects languages, then asks PageLookup for each page as a request would, and last reads the
 * page files so found and looks up their /src/ references. The steps share report_ and served_, so
 * their order matters: the file checks cover just what the lookups have recorded. FormatReport
 * turns the result into text, and whyNeverMatches explains a file name that no request can reach.
 */
#include "cmd/maintenancectl/lint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "base/file_ops.h"
#include "base/filepath.h"
#include "base/result.h"
#include "base/text.h"
#include "cmd/maintenancectl/html_refs.h"
#include "maintenance/language.h"
#include "maintenance/page_lookup.h"
#include "maintenance/pages.h"
#include "maintenance/static_files.h"
#include "maintenance/upload_rules.h"

namespace maintenance::ctl {
namespace {

std::string joinNames(std::span<const std::string> names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// One directory entry, as the service's lookups would see it.
struct Entry {
  std::string name;
  bool is_link = false;   // the entry itself is a symbolic link
  bool is_dir = false;    // it is, or leads to, a directory
  bool dangling = false;  // a status query that follows links fails
};

// The entries of `folder` in name order, without "." and "..", or the listing's error.
web::Result<std::vector<Entry>> listFolder(const std::string& folder) {
  auto names = web::ListFolder(folder);
  if (!names) return web::Unexpected(names.error());
  std::vector<Entry> entries;
  entries.reserve(names->size());
  for (std::string& name : *names) {
    // The path has to be built before the next statement moves the name away.
    const std::string path = web::JoinFilePath({folder, name});
    Entry entry{.name = std::move(name)};
    // lstat describes the entry itself and stat what it leads to. A link to a folder gets is_link
    // and is_dir, a broken link is_link and dangling. An entry that vanished after the listing
    // fails both calls and counts as dangling.
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) entry.is_link = S_ISLNK(st.st_mode);
    if (::stat(path.c_str(), &st) == 0) {
      entry.is_dir = S_ISDIR(st.st_mode);
    } else {
      entry.dangling = true;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The part of the page file that is scanned for references, or the read's error.
web::Result<std::string> readPage(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return web::Unexpected(web::PathError("open", path, errno));
  // As much of it as the file holds now, up to the limit.
  struct stat st;
  // A file longer than the limit is cut, so references beyond it are not seen. When its size is
  // unknown, the buffer takes the full limit.
  const uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : kMaxScannedPage;
  std::string content(static_cast<size_t>(std::min<uint64_t>(size, kMaxScannedPage)), '\0');
  auto got = web::ReadFull(fd, content, path);
  ::close(fd);
  if (!got) return web::Unexpected(got.error());
  // Fewer bytes may come than the size promised, as when the file shrinks in between; without the
  // resize the page would end in null bytes.
  content.resize(*got);
  return content;
}

// Good for a single Run, which moves the report out of the object.
class Linter {
 public:
  Linter(const std::string& assets, std::span<const std::string> errorPageNames)
      : assets_(assets), pages_(assets, kStandardFolderName) {
    // The index page comes first, then the error pages as given. This order is also the order of
    // the cells in every row, so the names must not change once rows are added.
    report_.page_names.emplace_back(kIndexPage);
    report_.page_names.insert(report_.page_names.end(), errorPageNames.begin(),
                              errorPageNames.end());
  }

  LintReport Run() {
    auto entries = listFolder(assets_.empty() ? "." : assets_);
    if (!entries) {
      error("the assets folder cannot be read: " + entries.error().message);
      return std::move(report_);
    }
    // Two flags keep a missing standard folder apart from an entry of that name that is no folder,
    // so that just one of the two errors is reported.
    bool standard_seen = false;
    bool has_standard = false;
    std::vector<std::string> hosts;
    for (const Entry& entry : *entries) {
      if (entry.name.starts_with(".")) continue;
      if (entry.name == kStandardFolderName) {
        standard_seen = true;
        has_standard = entry.is_dir;
        if (!has_standard) {
          error("standard is not a folder; the service refuses to start without it");
        }
        continue;
      }
      // The lookup is asked, not entry.is_dir, because the two differ for a link to a folder:
      // is_dir is true there, yet the lookup does not take it for a host folder.
      auto is_host = pages_.HostFolderExists(entry.name);
      if (!is_host) {
        error("the assets folder cannot be read: " + is_host.error().message);
        return std::move(report_);
      }
      if (*is_host) {
        hosts.push_back(entry.name);
      } else if (entry.is_link) {
        warning(entry.name +
                " is a link; host folders are found by a listing that does not follow links, "
                "so no request uses it");
      } else {
        warning(entry.name + " is not a folder; no request uses it");
      }
    }
    if (!standard_seen) {
      error("the standard folder is missing; the service refuses to start without it");
    }

    std::set<std::string> standard_langs;
    if (has_standard) {
      // The standard folder is scanned before the hosts, since the checks of each host also need
      // its languages.
      standard_langs = scanPageFolder(std::string(kStandardFolderName));
      for (const auto& page : report_.page_names) {
        std::string name = PageFileName(page, {});
        struct stat st;
        // stat follows links, so a link to an existing page file counts as present.
        if (::stat(web::JoinFilePath({assets_, kStandardFolderName, name}).c_str(), &st) != 0) {
          error("standard/" + name + " is missing; the service refuses to start without it");
        }
      }
    }
    addRows(std::string(kStandardFolderName), standard_langs, {});

    for (const auto& host : hosts) {
      checkHostName(host);
      std::set<std::string> langs = scanPageFolder(host);
      // The flag describes the latest scanPageFolder call, so it must be read before another
      // folder is scanned.
      if (!has_servable_page_) {
        warning(host + " holds no page; every request for it gets the standard pages");
      }
      addRows(host, langs, standard_langs);
    }
    // Has to follow all the addRows calls, which fill the list that it works through.
    checkServedFiles();
    // A member is not moved implicitly on return, so without std::move the whole report would be
    // copied.
    return std::move(report_);
  }

 private:
  void error(std::string message) {
    report_.findings.push_back({Severity::kError, std::move(message)});
  }
  void warning(std::string message) {
    report_.findings.push_back({Severity::kWarning, std::move(message)});
  }

  std::string folderPath(const std::string& folder) const {
    return web::JoinFilePath({assets_, folder});
  }

  void checkHostName(const std::string& host) {
    // The rule tested is the one for uploads. A folder that breaks it can still be served, so this
    // gives a warning and not an error.
    if (isValidHost(host)) return;
    bool upper = std::any_of(host.begin(), host.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    if (upper) {
      warning(host +
              " has upper-case letters: it serves only a Host header spelled exactly so (browsers "
              "send host names in lower case), and uploads cannot address it");
    } else {
      warning(host +
              " is a name that uploads cannot address; it serves only requests whose Host is "
              "exactly \"" +
              host + "\"");
    }
  }

  // Reports what in a page folder can never be served; gives the languages of
  // its translated pages.
  std::set<std::string> scanPageFolder(const std::string& folder) {
    has_servable_page_ = false;
    std::set<std::string> langs;
    auto entries = listFolder(folderPath(folder));
    if (!entries) {
      error(folder + " cannot be read: " + entries.error().message);
      return langs;
    }
    for (const Entry& entry : *entries) {
      if (entry.name.starts_with(".")) continue;
      const std::string label = folder + "/" + entry.name;
      // The static folder has a name that no page rule accepts, so it must be dealt with before
      // them.
      if (entry.name == kStaticFolderName) {
        if (!entry.is_dir)
          warning(label + " is not a folder; no static resource is served from it");
        continue;
      }
      // The name is judged before the link's target: a broken link with an impossible name is
      // reported for its name. A folder named like a page file passes here and is reported later,
      // if a request gets it.
      auto why = internal::whyNeverMatches(entry.name, report_.page_names);
      if (why) {
        if (entry.is_dir) {
          warning(label + " is a folder that is never served: only the page files and src are");
        } else {
          warning(label + " never matches a request: " + *why);
        }
        continue;
      }
      if (entry.dangling) {
        warning(label + " is a link that leads nowhere; no request gets it");
        continue;
      }
      has_servable_page_ = true;
      // The name is known to end with the suffix here, or it would have been refused above.
      // "index.de.html" leaves "index.de" and adds "de"; "index.html" has no dot left and adds
      // nothing.
      std::string_view stem =
          std::string_view(entry.name).substr(0, entry.name.size() - kPageFileSuffix.size());
      if (size_t dot = stem.find('.'); dot != std::string_view::npos) {
        langs.insert(std::string(stem.substr(dot + 1)));
      }
    }
    return langs;
  }

  // Looks up every page for requests with `host` and `lang`, as the service
  // does; adds a table row when `show`, and remembers what is served for the
  // file checks.
  void addRequests(const std::string& host, const std::string& lang, bool show) {
    using Take = PageLookup::Take;
    ServedRow row{.host = host, .lang = lang, .pages = {}, .src = {}};
    // /src/ is served from the folder of the index page that the same
    // request would be given.
    auto index = pages_.Find(host, kIndexPage, lang, Take::kStatusOnly);
    if (!index) {
      error("the assets folder cannot be read: " + index.error().message);
      return;
    }
    // A host with an error page but no index page of its own is given the standard index, so its
    // /src/ comes from the standard folder, even for its own error page.
    const bool own_src = host == kStandardFolderName || !index->standard;
    row.src = own_src ? "src/" : "standard/src/";
    // The folder is used to look for files, the label to name it in messages relative to the
    // assets folder.
    const std::string src_folder = StaticFolder(pages_.FolderOf(*index));
    const std::string src_label = StaticFolder(own_src ? host : std::string(kStandardFolderName));
    for (const auto& page : report_.page_names) {
      auto found = pages_.Find(host, page, lang, Take::kStatusOnly);
      if (!found || found->page.empty()) {
        // An empty cell keeps the later pages under their own column heads; the table prints it as
        // "(none)".
        row.pages.emplace_back();
        continue;
      }
      const std::string name = found->page.substr(found->page.rfind('/') + 1);
      // A page from the standard folder shows as the folder's name in a host's row. In the
      // standard folder's own row that would say nothing, so the file name is shown there.
      const bool fallback = found->standard && host != kStandardFolderName;
      row.pages.push_back(fallback ? std::string(kStandardFolderName) : name);
      // Recorded even when the row is not shown, as the page is still served to somebody and has
      // to be checked.
      served_.push_back({found->page,
                         (fallback ? std::string(kStandardFolderName) : host) + "/" + name,
                         src_folder, src_label});
    }
    if (show) report_.rows.push_back(std::move(row));
  }

  // The table shows the languages of the host's own pages; the checks also
  // cover the languages of the standard pages, which a host falls back to.
  void addRows(const std::string& host, const std::set<std::string>& own_langs,
               const std::set<std::string>& standard_langs) {
    // The empty language stands for requests with no language or one that has no page.
    addRequests(host, "", true);
    // The set joins the two without duplicates. With own pages in "de" and standard pages in "de"
    // and "fr", "de" gets a row while "fr" is looked up for the checks alone.
    std::set<std::string> all = own_langs;
    all.insert(standard_langs.begin(), standard_langs.end());
    for (const auto& lang : all) addRequests(host, lang, own_langs.contains(lang));
  }

  // One page file can occur several times with different static folders: a standard page is
  // checked against the standard folder and against that of each host that falls back to it.
  struct Served {
    std::string path;        // the page file
    std::string label;       // its name relative to the assets folder
    std::string src_folder;  // the folder that serves /src/ to the requests that get it
    std::string src_label;
  };

  // Every page file that some request gets must be readable, and its
  // references to /src/ must lead to a file. A missing resource is reported
  // once, with the pages that refer to it.
  void checkServedFiles() {
    std::map<std::string, std::optional<std::vector<SrcReference>>> references;  // by page file
    struct Missing {
      std::string src_label;
      std::string reference;
      std::vector<std::string> pages;
    };
    std::vector<Missing> missing;
    for (const Served& served : served_) {
      auto [it, fresh] = references.try_emplace(served.path);
      // Each page file is read once, however many requests get it, so its findings are reported
      // once. An empty optional marks a file that could not be scanned, and its error is already
      // in the report.
      if (fresh) it->second = readReferences(served);
      if (!it->second) continue;
      for (const SrcReference& found : *it->second) {
        const std::string& reference = found.path;
        // A refused escape counts as missing without a look at the disk, since the service would
        // not look either.
        if (found.decodes && StaticFileExists(served.src_folder, reference)) continue;
        // The static folder is part of the key because the same reference can be found in one
        // host's folder and be missing from another's. The vector keeps the findings in the order
        // they turned up.
        auto known = std::find_if(missing.begin(), missing.end(), [&](const Missing& m) {
          return m.src_label == served.src_label && m.reference == reference;
        });
        if (known == missing.end()) {
          missing.push_back({served.src_label, reference, {}});
          // push_back may move the elements, so the iterator has to be taken anew.
          known = missing.end() - 1;
        }
        // A page can turn up again through another language or through a second use of the same
        // reference, and is named just once.
        if (std::find(known->pages.begin(), known->pages.end(), served.label) ==
            known->pages.end()) {
          known->pages.push_back(served.label);
        }
      }
    }
    constexpr size_t kNamed = 3;
    for (const Missing& m : missing) {
      std::string pages;
      bool from_elsewhere = false;
      // Takes "/src" off the label: "shop/src" gives "shop", which is compared with the folder of
      // each page.
      const std::string src_folder = m.src_label.substr(0, m.src_label.size() - 4);
      for (size_t i = 0; i < m.pages.size(); ++i) {
        // Looks at all the pages, also those beyond the three named, so the explanation is added
        // even when the page that needs it is not listed.
        from_elsewhere = from_elsewhere || !m.pages[i].starts_with(src_folder + "/");
        if (i < kNamed) pages += (i == 0 ? "" : ", ") + m.pages[i];
      }
      if (m.pages.size() > kNamed) {
        pages += " and " + std::to_string(m.pages.size() - kNamed) + " more pages";
      }
      // A reference begins with "/src/", so dropping 5 characters leaves the name within the
      // folder: "shop/src has no a.css, which shop/index.html refers to as /src/a.css".
      std::string message = m.src_label + " has no " + m.reference.substr(5) + ", which " + pages +
                            (m.pages.size() == 1 ? " refers to as " : " refer to as ") +
                            m.reference;
      if (from_elsewhere) {
        message += " (/src/ comes from the folder whose index page the same request gets)";
      }
      error(std::move(message));
    }
  }

  std::optional<std::vector<SrcReference>> readReferences(const Served& served) {
    struct stat st;
    // Opening a folder for reading succeeds on Linux and fails only at the read, so it is tested
    // first to give a clearer message.
    if (::stat(served.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      error(served.label + " is a folder: requests for it get an error reply");
      return std::nullopt;
    }
    auto content = readPage(served.path);
    if (!content) {
      std::string reason = web::SystemReason(content.error().code.value());
      error(served.label + " cannot be read (" + reason + "): requests for it get an error reply");
      return std::nullopt;
    }
    if (content->empty()) warning(served.label + " is empty: requests for it get an empty page");
    return SrcReferences(*content);
  }

  std::string assets_;
  PageLookup pages_;
  LintReport report_;
  std::vector<Served> served_;
  bool has_servable_page_ = false;
};

}  // namespace

int LintReport::Count(Severity severity) const {
  return static_cast<int>(std::count_if(findings.begin(), findings.end(),
                                        [&](const Finding& f) { return f.severity == severity; }));
}

// The names are copied into the report, so errorPageNames need not outlive the call.
LintReport Lint(const std::string& assets, std::span<const std::string> errorPageNames) {
  return Linter(assets, errorPageNames).Run();
}

std::string FormatReport(const LintReport& report) {
  std::string out;
  // There are no rows when the assets folder could not be listed; the findings and the totals are
  // still printed.
  if (!report.rows.empty()) {
    std::vector<std::vector<std::string>> table;
    std::vector<std::string> head{"HOST", "LANG"};
    head.insert(head.end(), report.page_names.begin(), report.page_names.end());
    head.push_back("/src/");
    table.push_back(std::move(head));
    for (const auto& row : report.rows) {
      std::vector<std::string> line{row.host, row.lang.empty() ? "*" : row.lang};
      for (const auto& page : row.pages) line.push_back(page.empty() ? "(none)" : page);
      line.push_back(row.src);
      table.push_back(std::move(line));
    }
    // The head sets the number of columns. A line may not have more cells than it, which holds
    // because addRequests adds one cell for each page name.
    std::vector<size_t> widths(table.front().size(), 0);
    for (const auto& line : table) {
      for (size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], line[i].size());
    }
    for (const auto& line : table) {
      std::string text;
      for (size_t i = 0; i < line.size(); ++i) {
        text += line[i];
        // Two blanks separate the widest cell from the next column: in a column 8 wide, a cell of
        // 4 gets 6. The last cell is not padded, so lines do not end in blanks.
        if (i + 1 < line.size()) text += std::string(widths[i] - line[i].size() + 2, ' ');
      }
      out += text + "\n";
    }
    out +=
        "(LANG * is any other language, or none; \"standard\" is the standard folder's page "
        "for that language)\n\n";
  }
  for (const auto& finding : report.findings) {
    out +=
        (finding.severity == Severity::kError ? "error: " : "warning: ") + finding.message + "\n";
  }
  int errors = report.Count(Severity::kError);
  int warnings = report.Count(Severity::kWarning);
  out += std::to_string(errors) + (errors == 1 ? " error, " : " errors, ") +
         std::to_string(warnings) + (warnings == 1 ? " warning\n" : " warnings\n");
  return out;
}

namespace internal {

// Tests the suffix, the page and the language in that order and explains the first that fails;
// nullopt means that the name can match a request. It goes by the name alone, so the caller has to
// look at what the entry is.
std::optional<std::string> whyNeverMatches(std::string_view name,
                                           std::span<const std::string> pageNames) {
  auto isPage = [&](std::string_view text) { return isInArray(text, pageNames); };
  if (!name.ends_with(kPageFileSuffix)) {
    return "only <page>.html and <page>.<lang>.html files are served, with pages " +
           joinNames(pageNames);
  }
  std::string_view stem = name.substr(0, name.size() - kPageFileSuffix.size());
  // The first dot ends the page name, so "index.de.at.html" has the language "de.at", which is
  // refused. Without a dot, substr takes the whole stem as the page.
  size_t dot = stem.find('.');
  std::string_view page = stem.substr(0, dot);
  if (!isPage(page)) {
    std::string why = "\"" + std::string(page) + "\" is not a page name (" + joinNames(pageNames) +
                      "; letter case counts)";
    // The hint is given just when lower case alone makes it a page name: for "INDEX.html" it is
    // "index.html would match".
    if (std::string lower = web::LowerAscii(page); lower != page && isPage(lower)) {
      why += "; " + lower + std::string(name.substr(page.size())) + " would match";
    }
    return why;
  }
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view lang = stem.substr(dot + 1);
  if (isValidLanguage(lang)) return std::nullopt;
  std::string why =
      "\"" + std::string(lang) + "\" is not a language: languages are two lower-case letters";
  if (lang.find('-') != std::string_view::npos) {
    why += ", and requests take the language only up to its first \"-\"";
  }
  // The guess is the part before the first "-" in lower case, or all of it when there is none.
  // "index.DE-at.html" leads to "de" and so to "index.de.html would match", while
  // "index.german.html" gets no hint.
  if (std::string guess = web::LowerAscii(lang.substr(0, lang.find('-'))); isValidLanguage(guess)) {
    why += "; " + PageFileName(page, guess) + " would match";
  }
  return why;
}

}  // namespace internal
}  // namespace maintenance::ctl
