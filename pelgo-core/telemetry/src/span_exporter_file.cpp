/*
 * Turns finished spans into compact JSON lines and appends them to a file. An export opens the
 * file, converts the whole batch through spans_to_json and span_to_json, writes one line per span,
 * then closes the file again, so no descriptor outlives a call. The status text takes an extra
 * step: span_status_text quotes an error description with its own escapes before the result
 * becomes a JSON string. Exports are refused once the shutdown flag is set; that flag, the path
 * and the resource are the only state kept between calls.
 */
#include "span_exporter_file.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>

#include "file_append.hpp"
#include "json_text.hpp"

namespace telemetry {

namespace {

using json_text::append_string;

// Decodes one UTF-8 code point; malformed input gives U+FFFD for one byte.
char32_t next_code_point(std::string_view s, size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length; a continuation byte such as 0x80 matches no pattern
  // and gives 0.
  size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  // The size test must come before the bytes are read. Moving on by a single byte lets decoding
  // resume at the next one: a text ending in the cut-off pair E2 82 gives two U+FFFD.
  if (len == 0 || i + len > s.size() || !sdk::valid_utf8(s.substr(i, len))) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

struct Range {
  char32_t first, last;
};

// Combining marks (Grapheme_Extend): the blocks that hold them.
constexpr Range kGraphemeExtend[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF},   {0x05C1, 0x05C2},   {0x05C4, 0x05C5},
    {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670},   {0x06D6, 0x06DC},   {0x06DF, 0x06E4},
    {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0900, 0x0902}, {0x093A, 0x093A},   {0x093C, 0x093C},   {0x0941, 0x0948},
    {0x094D, 0x094D}, {0x0951, 0x0957}, {0x0962, 0x0963}, {0x0E31, 0x0E31},   {0x0E34, 0x0E3A},   {0x0E47, 0x0E4E},
    {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200C, 0x200C}, {0x20D0, 0x20F0},   {0x302A, 0x302F},   {0x3099, 0x309A},
    {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFF9E, 0xFF9F}, {0x1F3FB, 0x1F3FF}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF},
};

// Format characters, separators and non-characters that print as nothing.
constexpr Range kNotPrintable[] = {
    {0x007F, 0x009F}, {0x00AD, 0x00AD}, {0x061C, 0x061C},   {0x180E, 0x180E},    {0x200B, 0x200B},
    {0x200D, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x206F},   {0xD800, 0xDFFF},    {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB}, {0xFFFE, 0xFFFF}, {0xE0000, 0xE001F}, {0xF0000, 0x10FFFF},
};

template <size_t N>
bool in(const Range (&ranges)[N], char32_t cp) {
  for (const auto& r : ranges)
    if (cp >= r.first && cp <= r.last) return true;
  return false;
}

std::string escaped_description(std::string_view text) {
  // Walks the text by code point, not by byte, so the range tables can be consulted. A `continue`
  // inside the switch goes on to the next code point; only the default case reaches the checks
  // below it.
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    const size_t begin = i;
    const char32_t cp = next_code_point(text, i);
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    if (cp < 0x20 || in(kNotPrintable, cp) || in(kGraphemeExtend, cp)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
    } else if (cp == 0xFFFD && i - begin == 1) {
      // One consumed byte marks malformed input, since a real U+FFFD takes three and is copied by
      // the branch below. Copying the bad byte instead would leave invalid UTF-8 in the line.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(begin, i - begin));
    }
  }
  out.push_back('"');
  return out;
}

const char* kind_text(sdk::SpanKind kind) {
  switch (kind) {
    case sdk::SpanKind::Client:
      return "Client";
    case sdk::SpanKind::Server:
      return "Server";
    case sdk::SpanKind::Producer:
      return "Producer";
    case sdk::SpanKind::Consumer:
      return "Consumer";
    case sdk::SpanKind::Internal:
      break;
  }
  return "Internal";
}

void append_attributes(std::string& out, const sdk::Attributes& attributes) {
  // An array of one-member objects keeps the order and any repeated keys; two attributes give
  // [{"a":"x"},{"b":"y"}] and none gives [].
  out.push_back('[');
  bool first = true;
  for (const auto& kv : attributes) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('{');
    append_string(out, kv.key);
    out.push_back(':');
    append_string(out, json_text::attribute_value_text(kv.value));
    out.push_back('}');
  }
  out.push_back(']');
}

// Writes the comma, key and colon, leaving the value to the caller. The first member of each
// object must pass `first`, or the object would open with a comma.
void append_member(std::string& out, std::string_view key, bool first = false) {
  if (!first) out.push_back(',');
  append_string(out, key);
  out.push_back(':');
}

// Members in ascending byte order of their keys.
std::string span_to_json(const sdk::SpanData& span) {
  // The sort order is kept by hand, so a new member has to go in at its sorted place: end_time
  // precedes events because 'n' sorts before 'v'.
  std::string out = "{";
  append_member(out, "end_time", true);
  append_string(out, fmt::format("{}", json_text::unix_micros(span.end_time)));
  append_member(out, "events");
  out.push_back('[');
  for (size_t i = 0; i < span.events.size(); ++i) {
    const auto& event = span.events[i];
    if (i > 0) out.push_back(',');
    out.push_back('{');
    append_member(out, "event_attributes", true);
    append_attributes(out, event.attributes);
    append_member(out, "name");
    append_string(out, event.name);
    append_member(out, "timestamp");
    append_string(out, json_text::utc_datetime_micros(event.time));
    out.push_back('}');
  }
  out.push_back(']');
  append_member(out, "kind");
  append_string(out, kind_text(span.kind));
  append_member(out, "links");
  out.push_back('[');
  for (size_t i = 0; i < span.links.size(); ++i) {
    const auto& link = span.links[i].context;
    if (i > 0) out.push_back(',');
    out.push_back('{');
    append_member(out, "span_id", true);
    append_string(out, json_text::hex_u64(link.span_id));
    append_member(out, "trace_id");
    append_string(out, json_text::hex_u128(link.trace_id.high, link.trace_id.low));
    out.push_back('}');
  }
  out.push_back(']');
  append_member(out, "name");
  append_string(out, span.name);
  append_member(out, "parent_span_id");
  append_string(out, json_text::hex_u64(span.parent_span_id));
  // An absent schema URL or version leaves out its member instead of writing null.
  if (span.scope.schema_url) {
    append_member(out, "schema_url");
    append_string(out, *span.scope.schema_url);
  }
  append_member(out, "scope");
  append_string(out, span.scope.name);
  append_member(out, "scope_attributes");
  append_attributes(out, span.scope.attributes);
  append_member(out, "span_attributes");
  append_attributes(out, span.attributes);
  append_member(out, "span_id");
  append_string(out, json_text::hex_u64(span.context.span_id));
  append_member(out, "start_time");
  append_string(out, fmt::format("{}", json_text::unix_micros(span.start_time)));
  append_member(out, "status");
  append_string(out, span_status_text(span.status));
  append_member(out, "trace_id");
  append_string(out, json_text::hex_u128(span.context.trace_id.high, span.context.trace_id.low));
  if (span.scope.version) {
    append_member(out, "version");
    append_string(out, *span.scope.version);
  }
  out.push_back('}');
  return out;
}

}  // namespace

std::string span_status_text(const sdk::Status& status) {
  switch (status.code) {
    case sdk::StatusCode::Unset:
      return "Unset";
    case sdk::StatusCode::Ok:
      return "Ok";
    case sdk::StatusCode::Error:
      break;
  }
  return "Error { description: " + escaped_description(status.description) + " }";
}

std::vector<std::string> spans_to_json(std::vector<sdk::SpanData> batch) {
  std::vector<std::string> out;
  out.reserve(batch.size());
  for (const auto& span : batch) out.push_back(span_to_json(span));
  return out;
}

SpanExporterFile::SpanExporterFile(std::string path, std::shared_ptr<const sdk::Resource> resource)
    : path_(std::move(path)), resource_(std::move(resource)) {}

sdk::ExportResult SpanExporterFile::export_spans_to_file(std::vector<sdk::SpanData> batch) {
  if (shut_down_.load()) return sdk::ExportResult::failure("Exporter is shutdown");
  const int fd = file_append::open_for_append(path_);
  if (fd < 0) return sdk::ExportResult::failure("Unable to open exporter file: " + path_ + " for append.");
  auto lines = spans_to_json(std::move(batch));
  sdk::ExportResult result;
  for (auto& line : lines) {
    line.push_back('\n');
    std::string error;
    if (!file_append::write_line(fd, line, error)) {
      // Lines written before the failure stay in the file and the rest are not tried, so sending
      // the same batch again would repeat the earlier ones. Leaving by `break` still reaches the
      // close.
      result = sdk::ExportResult::failure("File write error. " + error);
      break;
    }
  }
  ::close(fd);
  return result;
}

}  // namespace telemetry
