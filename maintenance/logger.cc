#include "maintenance/logger.h"

#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <utility>

#include "maintenance/logger_internal.h"

namespace maintenance {

namespace {

// ---------------------------------------------------------------------------
// UTF-8

constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t rune;
  size_t size;  // 0 when the bytes do not start a valid sequence
};

// Strict decoding: overlong forms, surrogates and values above U+10FFFF are
// invalid, so that every byte of a bad sequence is reported on its own.
Decoded decodeRune(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(at);
  if (first < 0x80) return {first, 1};
  size_t size = 0;
  char32_t rune = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (first >= 0xC2 && first <= 0xDF) {
    size = 2;
    rune = first & 0x1F;
  } else if (first >= 0xE0 && first <= 0xEF) {
    size = 3;
    rune = first & 0x0F;
    if (first == 0xE0) low = 0xA0;
    if (first == 0xED) high = 0x9F;
  } else if (first >= 0xF0 && first <= 0xF4) {
    size = 4;
    rune = first & 0x07;
    if (first == 0xF0) low = 0x90;
    if (first == 0xF4) high = 0x8F;
  } else {
    return {kReplacement, 0};
  }
  if (text.size() - at < size) return {kReplacement, 0};
  for (size_t i = 1; i < size; ++i) {
    const unsigned char next = byte(at + i);
    if (next < low || next > high) return {kReplacement, 0};
    low = 0x80;
    high = 0xBF;
    rune = (rune << 6) | (next & 0x3F);
  }
  return {rune, size};
}

void appendRune(std::string& out, char32_t rune) {
  utf8proc_uint8_t buffer[4];
  const auto size = utf8proc_encode_char(static_cast<utf8proc_int32_t>(rune), buffer);
  out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(size));
}

// Calls `each(rune, bytes)` for every character of `text`; an invalid byte
// comes as U+FFFD with the one byte it replaces.
template <class F>
void forEachRune(std::string_view text, F&& each) {
  for (size_t at = 0; at < text.size();) {
    const Decoded decoded = decodeRune(text, at);
    const size_t size = decoded.size == 0 ? 1 : decoded.size;
    each(decoded, text.substr(at, size));
    at += size;
  }
}

std::string toValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  forEachRune(text, [&](Decoded decoded, std::string_view bytes) {
    if (decoded.size == 0) {
      appendRune(out, kReplacement);
    } else {
      out.append(bytes);
    }
  });
  return out;
}

std::string toLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  forEachRune(text, [&](Decoded decoded, std::string_view) {
    appendRune(
        out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(decoded.rune))));
  });
  return out;
}

size_t runeCount(std::string_view text) {
  size_t count = 0;
  forEachRune(text, [&](Decoded, std::string_view) { ++count; });
  return count;
}

// The leading `count` characters of `text`.
std::string_view leadingRunes(std::string_view text, size_t count) {
  size_t at = 0;
  for (; at < text.size() && count > 0; --count) {
    const Decoded decoded = decodeRune(text, at);
    at += decoded.size == 0 ? 1 : decoded.size;
  }
  return text.substr(0, at);
}

// Letters, marks, numbers, punctuation and symbols print; so does the ASCII
// space, but no other space, control, format or unassigned character.
bool isPrintable(char32_t rune) {
  if (rune < 0x80) return rune >= 0x20 && rune < 0x7F;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(rune))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

void appendHex(std::string& out, std::uint64_t value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kDigits[(value >> shift) & 0xF]);
  }
}

void toUpperAscii(std::string& text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
}

// The escaped form of one character inside `quote` quotes.
void appendEscaped(std::string& out, Decoded decoded, std::string_view bytes, char quote) {
  if (decoded.size == 0) {
    out += "\\x";
    appendHex(out, static_cast<unsigned char>(bytes[0]), 2);
    return;
  }
  const char32_t rune = decoded.rune;
  if (rune == static_cast<char32_t>(quote) || rune == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(rune));
    return;
  }
  if (isPrintable(rune)) {
    out.append(bytes);
    return;
  }
  switch (rune) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
  }
  if (rune < 0x80) {
    out += "\\x";
    appendHex(out, rune, 2);
  } else if (rune < 0x10000) {
    out += "\\u";
    appendHex(out, rune, 4);
  } else {
    out += "\\U";
    appendHex(out, rune, 8);
  }
}

// ---------------------------------------------------------------------------
// Printf-style formatting

struct Spec {
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  std::optional<size_t> width;
  std::optional<size_t> precision;
  std::string_view verb;
};

std::string_view typeName(const FormatArg& arg) {
  switch (arg.kind()) {
    case FormatArg::Kind::kString:
      return "string";
    case FormatArg::Kind::kInt:
      return "int";
    case FormatArg::Kind::kUint:
      return "uint";
    case FormatArg::Kind::kFloat:
      return "float";
    case FormatArg::Kind::kBool:
      return "bool";
    case FormatArg::Kind::kChar:
      return "char";
    case FormatArg::Kind::kNil:
      return "nil";
  }
  return "?";
}

// The shortest text that reads back as the same value.
std::string floatNatural(double value, bool single) {
  char buffer[64];
  const auto result = single
                          ? std::to_chars(buffer, buffer + sizeof buffer, static_cast<float>(value))
                          : std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::string naturalForm(const FormatArg& arg) {
  switch (arg.kind()) {
    case FormatArg::Kind::kString:
      return std::string(arg.string());
    case FormatArg::Kind::kInt:
      return std::to_string(arg.int_value());
    case FormatArg::Kind::kUint:
      return std::to_string(arg.uint_value());
    case FormatArg::Kind::kFloat:
      return floatNatural(arg.float_value(), arg.single());
    case FormatArg::Kind::kBool:
      return arg.bool_value() ? "true" : "false";
    case FormatArg::Kind::kChar:
      return std::string(1, arg.char_value());
    case FormatArg::Kind::kNil:
      return "<nil>";
  }
  return {};
}

std::string quoteRune(char32_t rune) {
  std::string out = "'";
  std::string bytes;
  appendRune(bytes, rune);
  appendEscaped(out, {rune, bytes.size()}, bytes, '\'');
  out.push_back('\'');
  return out;
}

// Digits of `magnitude` in `base`, at least `min_digits` of them.
std::string digits(std::uint64_t magnitude, unsigned base, bool upper, size_t min_digits) {
  char buffer[80];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, magnitude, static_cast<int>(base));
  std::string text(buffer, result.ptr);
  if (upper) toUpperAscii(text);
  if (text.size() < min_digits) text.insert(0, min_digits - text.size(), '0');
  // A zero precision with a zero value prints no digits at all.
  if (min_digits == 0 && magnitude == 0) text.clear();
  return text;
}

// Pads `body` to the width: spaces on the left, or on the right with "-";
// zeros after the sign and prefix when "0" is given for a number.
std::string pad(const Spec& spec, std::string sign, std::string body, bool numeric) {
  const size_t length = runeCount(sign) + runeCount(body);
  if (!spec.width || *spec.width <= length) return sign + body;
  const size_t fill = *spec.width - length;
  if (spec.minus) return sign + body + std::string(fill, ' ');
  if (spec.zero && numeric) return sign + std::string(fill, '0') + body;
  return std::string(fill, ' ') + sign + body;
}

std::string formatInteger(const Spec& spec, bool negative, std::uint64_t magnitude) {
  const char verb = spec.verb[0];
  unsigned base = 10;
  std::string prefix;
  if (verb == 'x' || verb == 'X') {
    base = 16;
    if (spec.sharp) prefix = verb == 'x' ? "0x" : "0X";
  } else if (verb == 'o') {
    base = 8;
    if (spec.sharp) prefix = "0";
  } else if (verb == 'b') {
    base = 2;
  }
  std::string sign = negative ? "-" : spec.plus ? "+" : spec.space ? " " : "";
  std::string body = digits(magnitude, base, verb == 'X', spec.precision.value_or(1));
  // A precision turns off zero padding, as in C.
  Spec padding = spec;
  if (spec.precision) padding.zero = false;
  return pad(padding, sign + prefix, body, true);
}

std::string formatFloat(const Spec& spec, double value, bool single) {
  char verb = spec.verb[0];
  if (verb == 'v') verb = 'g';
  std::string text;
  if ((verb == 'g' || verb == 'G') && !spec.precision) {
    text = floatNatural(value, single);
    if (verb == 'G') toUpperAscii(text);
  } else {
    const std::string format = std::string("%.*") + verb;
    // The precision is at most the cap of readNumber, so the int holds it.
    const int precision = static_cast<int>(spec.precision.value_or(6));
    const int size = std::snprintf(nullptr, 0, format.c_str(), precision, value);
    if (size > 0) {
      text.resize(static_cast<size_t>(size) + 1);
      std::snprintf(text.data(), text.size(), format.c_str(), precision, value);
      text.resize(static_cast<size_t>(size));
    }
  }
  std::string sign;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    sign = text.substr(0, 1);
    text.erase(0, 1);
  } else if (spec.plus) {
    sign = "+";
  } else if (spec.space) {
    sign = " ";
  }
  return pad(spec, sign, text, text.find_first_of("0123456789") != std::string::npos);
}

std::string hexOfBytes(std::string_view bytes, bool upper) {
  std::string out;
  for (unsigned char byte : bytes) appendHex(out, byte, 2);
  if (upper) toUpperAscii(out);
  return out;
}

std::string badVerb(const Spec& spec, const FormatArg& arg) {
  std::string out = "%!";
  out.append(spec.verb).append("(").append(typeName(arg));
  if (arg.kind() != FormatArg::Kind::kNil) out.append("=").append(naturalForm(arg));
  return out + ")";
}

std::string formatArg(const Spec& spec, const FormatArg& arg) {
  const std::string_view verb = spec.verb;
  const auto is = [&](std::string_view verbs) {
    return verb.size() == 1 && verbs.find(verb[0]) != std::string_view::npos;
  };
  switch (arg.kind()) {
    case FormatArg::Kind::kString: {
      std::string_view text = arg.string();
      if (is("svq") && spec.precision) text = leadingRunes(text, *spec.precision);
      if (is("sv")) return pad(spec, "", std::string(text), false);
      if (is("q")) return pad(spec, "", internal::Quote(text), false);
      if (is("xX")) return pad(spec, "", hexOfBytes(text, verb == "X"), false);
      return badVerb(spec, arg);
    }
    case FormatArg::Kind::kInt:
    case FormatArg::Kind::kUint:
    case FormatArg::Kind::kChar: {
      bool negative = false;
      std::uint64_t magnitude = 0;
      if (arg.kind() == FormatArg::Kind::kInt) {
        negative = arg.int_value() < 0;
        magnitude = negative ? 0 - static_cast<std::uint64_t>(arg.int_value())
                             : static_cast<std::uint64_t>(arg.int_value());
      } else if (arg.kind() == FormatArg::Kind::kUint) {
        magnitude = arg.uint_value();
      } else {
        magnitude = static_cast<unsigned char>(arg.char_value());
      }
      // A char stands for itself; other integers for their number.
      if (arg.kind() == FormatArg::Kind::kChar && is("sv")) {
        return pad(spec, "", std::string(1, arg.char_value()), false);
      }
      if (is("dvxXob")) {
        Spec number = spec;
        if (verb == "v") number.verb = "d";
        return formatInteger(number, negative, magnitude);
      }
      if (is("cq")) {
        const char32_t rune =
            negative || magnitude > 0x10FFFF || (magnitude >= 0xD800 && magnitude <= 0xDFFF)
                ? kReplacement
                : static_cast<char32_t>(magnitude);
        if (verb == "q") return pad(spec, "", quoteRune(rune), false);
        std::string text;
        appendRune(text, rune);
        return pad(spec, "", text, false);
      }
      return badVerb(spec, arg);
    }
    case FormatArg::Kind::kFloat:
      if (is("veEfFgG")) return formatFloat(spec, arg.float_value(), arg.single());
      return badVerb(spec, arg);
    case FormatArg::Kind::kBool:
      if (is("tv")) return pad(spec, "", naturalForm(arg), false);
      return badVerb(spec, arg);
    case FormatArg::Kind::kNil:
      if (is("svpq")) return pad(spec, "", "<nil>", false);
      return badVerb(spec, arg);
  }
  return badVerb(spec, arg);
}

// Reads a run of decimal digits at `at`, capped so that a huge width cannot
// make a huge string.
std::optional<size_t> readNumber(std::string_view format, size_t& at) {
  if (at >= format.size() || format[at] < '0' || format[at] > '9') return std::nullopt;
  size_t value = 0;
  for (; at < format.size() && format[at] >= '0' && format[at] <= '9'; ++at) {
    value = std::min<size_t>(value * 10 + static_cast<size_t>(format[at] - '0'), 1 << 16);
  }
  return value;
}

// ---------------------------------------------------------------------------
// Console rendering

constexpr std::string_view kReset = "\x1b[0m";

std::string colorize(std::string_view text, int code) {
  std::string out = "\x1b[" + std::to_string(code) + "m";
  out.append(text).append(kReset);
  return out;
}

bool needsQuotes(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x21 || byte > 0x7E || c == '"' || c == '\\';
  });
}

// The project's own formatters: the plain value in `code`, then the whole
// text lower-cased; the escape sequences have no capitals to lose.
std::string lowerColoured(const std::optional<std::string>& value, int code) {
  return toLower(colorize(value ? std::string_view(*value) : "<nil>", code));
}

std::string levelPart(const std::optional<std::string>& level) {
  struct Entry {
    std::string_view text;
    std::string_view shown;
    int code;
    bool bold;
  };
  static constexpr Entry kTable[] = {
      {"trace", "TRC", 35, false}, {"debug", "DBG", 33, false}, {"info", "INF", 32, false},
      {"warn", "WRN", 31, false},  {"error", "ERR", 31, true},  {"fatal", "FTL", 31, true},
      {"panic", "PNC", 31, true},
  };
  for (const Entry& entry : kTable) {
    if (level && *level == entry.text) {
      const std::string coloured = colorize(entry.shown, entry.code);
      return entry.bold ? colorize(coloured, 1) : coloured;
    }
  }
  return colorize("???", 1);
}

}  // namespace

std::string VSprintf(std::string_view format, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next_arg = 0;
  for (size_t at = 0; at < format.size();) {
    const size_t percent = format.find('%', at);
    out.append(format.substr(at, percent - at));
    if (percent == std::string_view::npos) break;
    at = percent + 1;

    Spec spec;
    for (; at < format.size(); ++at) {
      const char flag = format[at];
      if (flag == '-') {
        spec.minus = true;
      } else if (flag == '+') {
        spec.plus = true;
      } else if (flag == '#') {
        spec.sharp = true;
      } else if (flag == ' ') {
        spec.space = true;
      } else if (flag == '0') {
        spec.zero = true;
      } else {
        break;
      }
    }
    spec.width = readNumber(format, at);
    if (at < format.size() && format[at] == '.') {
      ++at;
      spec.precision = readNumber(format, at).value_or(0);
    }
    if (at >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // A verb is one character, which may take several bytes.
    const Decoded decoded = decodeRune(format, at);
    const size_t verb_size = decoded.size == 0 ? 1 : decoded.size;
    spec.verb = format.substr(at, verb_size);
    at += verb_size;

    if (spec.verb == "%") {
      out.push_back('%');
    } else if (next_arg >= args.size()) {
      out.append("%!").append(spec.verb).append("(MISSING)");
    } else {
      out += formatArg(spec, args[next_arg++]);
    }
  }
  if (next_arg < args.size()) {
    out += "%!(EXTRA ";
    for (size_t i = next_arg; i < args.size(); ++i) {
      if (i > next_arg) out += ", ";
      out.append(typeName(args[i]));
      if (args[i].kind() != FormatArg::Kind::kNil) out.append("=").append(naturalForm(args[i]));
    }
    out += ")";
  }
  return out;
}

namespace internal {

namespace {

std::atomic<Level> minimum_level{Level::kTrace};

// Renders each finished event and writes it; when a line cannot be written,
// writes a notice in its place, once, and goes on.
class ConsoleWriter {
 public:
  explicit ConsoleWriter(Sink sink) : sink_(std::move(sink)) {}

  void Write(const Event& event) const {
    const std::string line = RenderConsoleLine(event);
    if (auto written = sink_(line); !written) {
      (void)sink_("log line not written: " + written.error().message + "\n");
    }
  }

 private:
  Sink sink_;
};

using Hook = std::function<void(Event&)>;

// A levelled logger with bound fields and hooks; copies share the writer.
class StructuredLogger {
 public:
  StructuredLogger(std::shared_ptr<const ConsoleWriter> writer, Level level)
      : writer_(std::move(writer)), level_(level) {}

  StructuredLogger With(std::string name, std::string value) const {
    StructuredLogger copy = *this;
    copy.fields_.push_back(Field{std::move(name), std::move(value)});
    return copy;
  }

  StructuredLogger WithHook(Hook hook) const {
    StructuredLogger copy = *this;
    copy.hooks_.push_back(std::move(hook));
    return copy;
  }

  // Drops the event when `level` lies below this logger's minimum or the
  // process's, unless `always` is set.
  void Log(Level level, std::string_view message, bool always) const {
    if (!always && (level < level_ || level < minimum_level.load())) return;
    Event event;
    event.fields.reserve(fields_.size() + 2);
    event.fields.push_back(Field{"level", std::string(LevelText(level))});
    event.fields.insert(event.fields.end(), fields_.begin(), fields_.end());
    for (const Hook& hook : hooks_) hook(event);
    if (!message.empty()) event.fields.push_back(Field{"message", std::string(message)});
    writer_->Write(event);
  }

 private:
  std::shared_ptr<const ConsoleWriter> writer_;
  Level level_;
  std::vector<Field> fields_;
  std::vector<Hook> hooks_;
};

class zeroLogger final : public Logger {
 public:
  zeroLogger(StructuredLogger log, bool debug, std::shared_ptr<const zeroLogger> parent,
             std::vector<std::string> context)
      : log_(std::move(log)),
        debug_(debug),
        parent_(std::move(parent)),
        context_(std::move(context)) {}

  void Error(const web::Error& error) const override { Write(Level::kError, error.message); }

  std::shared_ptr<const Logger> GetLog(std::string_view component) const override {
    auto parent = std::make_shared<const zeroLogger>(*this);
    std::vector<std::string> context = context_;
    context.emplace_back(component);
    std::string text = "[";
    for (size_t i = 0; i < context.size(); ++i) {
      if (i > 0) text += "] [";
      text += context[i];
    }
    text += "]";
    return std::make_shared<const zeroLogger>(log_.With("component", std::move(text)), debug_,
                                              std::move(parent), std::move(context));
  }

 protected:
  void Write(Level level, std::string_view message) const override {
    log_.Log(level, message, level == Level::kFatal);
  }

 private:
  const StructuredLogger log_;
  const bool debug_;
  // Not read: holding it keeps the copy of the parent alive as long as the child.
  [[maybe_unused]] const std::shared_ptr<const zeroLogger> parent_;
  const std::vector<std::string> context_;
};

}  // namespace

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::kTrace:
      return "trace";
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kFatal:
      return "fatal";
    case Level::kPanic:
      return "panic";
  }
  return "";
}

std::string FormatTime(std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  const auto clock = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (localtime_r(&clock, &local) == nullptr) return "<invalid time>";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string out = buffer;
  const long offset_minutes = local.tm_gmtoff / 60;
  if (offset_minutes == 0) return out + "Z";
  const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  std::snprintf(buffer, sizeof buffer, "%c%02ld:%02ld", offset_minutes < 0 ? '-' : '+',
                magnitude / 60, magnitude % 60);
  return out + buffer;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  forEachRune(text, [&](Decoded decoded, std::string_view bytes) {
    appendEscaped(out, decoded, bytes, '"');
  });
  out.push_back('"');
  return out;
}

std::string RenderConsoleLine(const Event& event) {
  // The later of two fields with one name counts; the map also gives the
  // trailing fields in byte order.
  std::map<std::string, std::string, std::less<>> fields;
  // Names are made valid too: the whole line is promised to be UTF-8.
  for (const Field& field : event.fields) {
    fields[toValidUtf8(field.name)] = toValidUtf8(field.value);
  }
  const auto find = [&](std::string_view name) -> std::optional<std::string> {
    const auto it = fields.find(name);
    if (it == fields.end()) return std::nullopt;
    return it->second;
  };

  std::string line;
  const auto append_part = [&](const std::string& part) {
    if (part.empty()) return;
    if (!line.empty()) line.push_back(' ');
    line += part;
  };
  append_part(colorize(event.time ? FormatTime(*event.time) : "<nil>", 90));
  append_part(levelPart(find("level")));
  append_part(lowerColoured(find("component"), 36));
  append_part(find("caller").value_or(""));
  append_part(lowerColoured(find("message"), 89));

  std::vector<std::string_view> names;
  for (const auto& [name, value] : fields) {
    if (name == "level" || name == "time" || name == "message" || name == "caller") continue;
    if (name == "error") {
      names.insert(names.begin(), name);
    } else {
      names.push_back(name);
    }
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0 || !line.empty()) line.push_back(' ');
    const std::string& value = fields.find(names[i])->second;
    const std::string shown = needsQuotes(value) ? Quote(value) : value;
    line += colorize(std::string(names[i]) + "=", 36);
    line += names[i] == "error" ? colorize(shown, 31) : lowerColoured(shown, 36);
  }
  line.push_back('\n');
  return line;
}

web::Result<void> WriteStderr(std::string_view line) {
  // One write normally takes the whole line; the loop only finishes a line
  // that the system took in part, so that no bytes are lost.
  while (!line.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(web::PathError("write", "/dev/stderr", errno));
    }
    if (written == 0) return web::Fail("write /dev/stderr: nothing written");
    line.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

Level MinimumLevel() { return minimum_level.load(); }

std::shared_ptr<const Logger> GetZeroLog(bool debug, Clock clock, Sink sink) {
  minimum_level.exchange(Level::kInfo);
  if (debug) minimum_level.exchange(Level::kDebug);
  StructuredLogger log =
      StructuredLogger(std::make_shared<const ConsoleWriter>(std::move(sink)), Level::kTrace)
          .WithHook([clock = std::move(clock)](Event& event) { event.time = clock(); })
          .With("component", "");
  return std::make_shared<const zeroLogger>(std::move(log), debug, nullptr,
                                            std::vector<std::string>{});
}

}  // namespace internal

std::shared_ptr<const Logger> GetZeroLog(bool debug) {
  return internal::GetZeroLog(
      debug, [] { return std::chrono::system_clock::now(); }, internal::WriteStderr);
}

}  // namespace maintenance
