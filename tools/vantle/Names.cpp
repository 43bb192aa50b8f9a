/*
 * Turns byte strings of any content into text fit for a terminal, a shell or JSON. Apart from the
 * hex dump, the work rests on decode(), which takes one character or one bad byte at a time, so a
 * loop over a name moves forward whatever the bytes are. Quoting takes two passes: the first picks
 * the form, the second writes it. Character classes and widths come from one shared locale object,
 * made at first use.
 */
#include "Names.h"

#include <locale.h>
#include <wchar.h>
#include <wctype.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace vantle::cli {
namespace {

// One character of the name: a decoded code point, or one byte that does not
// start a valid UTF-8 sequence (`valid` false).
struct Character {
  uint32_t code;
  size_t length;
  bool valid;
};

// Needs at < text.size(). A failed sequence uses up one byte only, so the next byte is tried as a
// new start. For C3 A9 the mask 0x7F >> 2 leaves 3, and (3 << 6) | 0x29 gives U+00E9.
Character decode(const std::string& text, size_t at) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char first = byte(at);
  if (first < 0x80) return {first, 1, true};
  // Continuation bytes, and C0 and C1, which could only start overlong forms, get length 0.
  size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC2 ? 2 : 0;
  if (length == 0 || first > 0xF4 || at + length > text.size()) return {first, 1, false};
  uint32_t code = first & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {first, 1, false};
    code = (code << 6) | (byte(at + i) & 0x3F);
  }
  // Indexed by length: E0 80 80 decodes to 0, below 0x800, and is refused as overlong.
  static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kLeast[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
    return {first, 1, false};
  return {code, length, true};
}

// The character classes and widths of a UTF-8 locale, whatever the user's.
class Utf8 {
 public:
  Utf8() : locale_(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {}
  ~Utf8() {
    if (locale_ != static_cast<locale_t>(0)) freelocale(locale_);
  }
  bool printable(uint32_t code) const {
    if (code < 0x80) return code >= 0x20 && code < 0x7F;
    // Without the locale, the C1 controls 80 to 9F still count as unprintable.
    if (locale_ == static_cast<locale_t>(0)) return code >= 0xA0;
    return iswprint_l(static_cast<wint_t>(code), locale_) != 0;
  }
  size_t width(uint32_t code) const {
    if (code < 0x80 || locale_ == static_cast<locale_t>(0)) return 1;
    // wcwidth reads the calling thread's locale, so that is switched for this one call and put
    // back.
    locale_t previous = uselocale(locale_);
    int columns = wcwidth(static_cast<wchar_t>(code));
    uselocale(previous);
    return columns < 0 ? 1 : static_cast<size_t>(columns);
  }

 private:
  locale_t locale_;
};

const Utf8& utf8() {
  static const Utf8 instance;
  return instance;
}

// Shell characters that make a name need quotes; those after the bar also
// rule out double quotes, inside which they would still act.
constexpr const char* kQuoteCompatible = " '";
constexpr const char* kShellSpecial = "!\"$&()*;<=>?[\\^`|";

std::string escape(const Character& c, const std::string& text, size_t at) {
  // 0x100 matches no case, which sends an undecodable byte to the octal form below.
  switch (c.valid ? c.code : 0x100) {
    case '\a': return "\\a";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\v': return "\\v";
    default: break;
  }
  std::string out;
  for (size_t i = 0; i < c.length; ++i) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned char>(text[at + i]));
    out += octal;
  }
  return out;
}

}  // namespace

std::string quoteName(const std::string& name) {
  if (name.empty()) return "''";
  bool needsQuotes = false;
  bool doubleQuotable = true;  // the only trouble is a single quote or a space
  bool hasSingleQuote = false;
  for (size_t at = 0; at < name.size();) {
    Character c = decode(name, at);
    if (!c.valid || !utf8().printable(c.code)) {
      needsQuotes = true;
      doubleQuotable = false;
    } else if (c.code < 0x80) {
      char ch = static_cast<char>(c.code);
      // A brace matters to a shell here only as the whole name, # and ~ only in first place.
      bool lone = name.size() == 1 && (ch == '{' || ch == '}');
      bool leading = at == 0 && (ch == '#' || ch == '~');
      if (ch == '\'') hasSingleQuote = true;
      // strchr would also match a NUL with the list's terminator, but NUL is unprintable and took
      // the branch above.
      if (std::strchr(kQuoteCompatible, ch) != nullptr || lone || leading) {
        needsQuotes = true;
      } else if (std::strchr(kShellSpecial, ch) != nullptr) {
        needsQuotes = true;
        doubleQuotable = false;
      }
    }
    at += c.length;
  }
  if (!needsQuotes) return name;
  if (hasSingleQuote && doubleQuotable) return "\"" + name + "\"";

  std::string out = "'";
  bool inEscape = false;  // inside $'...'
  for (size_t at = 0; at < name.size();) {
    Character c = decode(name, at);
    bool plain = c.valid && utf8().printable(c.code);
    if (!plain) {
      // Closes the plain quotes and opens $'...'; the '' below does the reverse. A newline between
      // a and b gives 'a'$'\n''b'.
      if (!inEscape) out += "'$'";
      inEscape = true;
      out += escape(c, name, at);
    } else {
      if (inEscape) out += "''";
      inEscape = false;
      if (c.code == '\'')
        out += "'\\''";
      else
        out.append(name, at, c.length);
    }
    at += c.length;
  }
  // One quote closes whichever form is open.
  out += "'";
  return out;
}

std::string nameInWords(const std::string& name) {
  std::string shown = quoteName(name);
  // Quoting adds characters, so an equal result means no quotes were put on.
  return shown == name ? "'" + name + "'" : shown;
}

bool isUtf8(const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    Character c = decode(text, at);
    if (!c.valid) return false;
    at += c.length;
  }
  return true;
}

std::string replaceInvalidUtf8(const std::string& text) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    Character c = decode(text, at);
    if (c.valid)
      out.append(text, at, c.length);
    else
      out += "\xEF\xBF\xBD";  // U+FFFD REPLACEMENT CHARACTER
    at += c.length;
  }
  return out;
}

std::string hexBytes(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so that a byte from 0x80 on cannot give a negative index.
  for (unsigned char byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xF];
  }
  return out;
}

size_t displayWidth(const std::string& text) {
  size_t columns = 0;
  for (size_t at = 0; at < text.size();) {
    Character c = decode(text, at);
    columns += c.valid ? utf8().width(c.code) : 1;
    at += c.length;
  }
  return columns;
}

}  // namespace vantle::cli
