// regfile/reg_file.cpp: reading and writing .reg files.
// A file is decoded to code points first (UTF-16LE or UTF-8 by their
// byte-order marks, otherwise Windows-1252 bytes), split into lines, and
// parsed completely into operations; nothing is applied here. In a "Windows
// Registry Editor Version 5.00" file the hex(1), hex(2) and hex(7) data are
// UTF-16LE text, in a "REGEDIT4" file ANSI bytes; both are stored as ANSI.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "SERVICES/Library/text_utils.h"
#include "platform/codepage.h"
#include "platform/registry.h"
#include "regfile/reg_file.h"

namespace {

const char kHeader5[] = "Windows Registry Editor Version 5.00";
const char kHeader4[] = "REGEDIT4";

struct CodePage {
  uint32_t toUnicode[256];
};

// The Windows-1252 table, taken once from the platform's conversion.
const CodePage& Table() {
  static const CodePage table = [] {
    CodePage t;
    for (int b = 0; b < 256; ++b) {
      char in[2] = {static_cast<char>(b), 0};
      unsigned char out[8] = {0};
      uint32_t cp = static_cast<uint32_t>(b);
      if (b != 0 && QxAnsiToUtf8(in, reinterpret_cast<char*>(out), sizeof out) > 0) {
        if (out[0] < 0x80) cp = out[0];
        else if ((out[0] & 0xE0) == 0xC0) cp = (out[0] & 0x1Fu) << 6 | (out[1] & 0x3Fu);
        else if ((out[0] & 0xF0) == 0xE0) cp = (out[0] & 0x0Fu) << 12 | (out[1] & 0x3Fu) << 6 | (out[2] & 0x3Fu);
      }
      t.toUnicode[b] = cp;
    }
    return t;
  }();
  return table;
}

// The ANSI byte of a code point, or -1 when the code page has none.
int ToAnsi(uint32_t cp) {
  const CodePage& t = Table();
  if (cp < 0x80) return static_cast<int>(cp);
  for (int b = 0x80; b < 256; ++b)
    if (t.toUnicode[b] == cp) return b;
  return -1;
}

bool IsSpace(uint32_t c) { return c == ' ' || c == '\t'; }

int HexDigit(uint32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

uint32_t Lower(uint32_t c) { return c < 0x80 ? FoldAsciiCase(static_cast<unsigned char>(c)) : c; }

typedef std::u32string Text;

bool Fail(QxRegFileError* error, int line, const std::string& message) {
  error->line = line;
  error->message = message;
  return false;
}

// Counts the lines up to a byte offset, for decoding errors.
int LineAt(const unsigned char* bytes, size_t offset, size_t unit) {
  int line = 1;
  for (size_t i = 0; i + unit <= offset; i += unit)
    if (bytes[i] == '\n' && (unit == 1 || bytes[i + 1] == 0)) ++line;
  return line;
}

bool Decode(const unsigned char* bytes, size_t size, Text* text, QxRegFileError* error) {
  text->clear();
  if (size >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF)
    return Fail(error, 1, "UTF-16 big-endian files are not supported; save the file as UTF-16LE");
  if (size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    if (size % 2 != 0) return Fail(error, LineAt(bytes, size, 2), "the file ends in half a UTF-16 character");
    for (size_t i = 2; i + 1 < size; i += 2) {
      uint32_t unit = bytes[i] | static_cast<uint32_t>(bytes[i + 1]) << 8;
      if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < size) {
        uint32_t low = bytes[i + 2] | static_cast<uint32_t>(bytes[i + 3]) << 8;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          text->push_back(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
          i += 2;
          continue;
        }
      }
      if (unit >= 0xD800 && unit <= 0xDFFF) return Fail(error, LineAt(bytes, i, 2), "broken UTF-16 character");
      text->push_back(unit);
    }
    return true;
  }
  if (size >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    for (size_t i = 3; i < size;) {
      unsigned char lead = bytes[i];
      size_t length = lead < 0x80 ? 1 : (lead >= 0xC2 && lead <= 0xDF) ? 2 : (lead >= 0xE0 && lead <= 0xEF) ? 3
                                                                         : (lead >= 0xF0 && lead <= 0xF4) ? 4 : 0;
      if (length == 0 || i + length > size) return Fail(error, LineAt(bytes, i, 1), "broken UTF-8 character");
      uint32_t cp = length == 1 ? lead : lead & (0x7Fu >> length);
      for (size_t k = 1; k < length; ++k) {
        if ((bytes[i + k] & 0xC0) != 0x80) return Fail(error, LineAt(bytes, i, 1), "broken UTF-8 character");
        cp = cp << 6 | (bytes[i + k] & 0x3Fu);
      }
      const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
      if (cp < least[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return Fail(error, LineAt(bytes, i, 1), "broken UTF-8 character");
      text->push_back(cp);
      i += length;
    }
    return true;
  }
  const CodePage& t = Table();
  text->reserve(size);
  for (size_t i = 0; i < size; ++i) text->push_back(t.toUnicode[bytes[i]]);
  return true;
}

void SplitLines(const Text& text, std::vector<Text>* lines) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(U'\n', start);
    if (end == Text::npos) end = text.size();
    Text line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines->push_back(line);
    start = end + 1;
  }
  // A final line feed does not start another line.
  if (!lines->empty() && lines->back().empty() && !text.empty() && text.back() == '\n') lines->pop_back();
}

bool ToAnsiText(const Text& in, std::string* out) {
  out->clear();
  for (uint32_t c : in) {
    int b = ToAnsi(c);
    if (b < 0) return false;
    out->push_back(static_cast<char>(b));
  }
  return true;
}

Text Trimmed(const Text& in) {
  size_t a = 0, b = in.size();
  while (a < b && IsSpace(in[a])) ++a;
  while (b > a && IsSpace(in[b - 1])) --b;
  return in.substr(a, b - a);
}

bool OnlySpaceFrom(const Text& line, size_t i) {
  for (; i < line.size(); ++i)
    if (!IsSpace(line[i])) return false;
  return true;
}

bool StartsWithNoCase(const Text& line, size_t i, const char* word) {
  for (size_t k = 0; word[k]; ++k)
    if (i + k >= line.size() || Lower(line[i + k]) != static_cast<uint32_t>(word[k])) return false;
  return true;
}

// A quoted text starting at line[i] == '"'; i ends after the closing quote.
bool ReadQuoted(const Text& line, size_t* i, Text* out, std::string* why) {
  out->clear();
  size_t k = *i + 1;
  while (k < line.size()) {
    uint32_t c = line[k];
    if (c == '"') {
      *i = k + 1;
      return true;
    }
    if (c == '\\') {
      if (k + 1 >= line.size()) break;
      uint32_t e = line[k + 1];
      if (e == '\\' || e == '"') out->push_back(e);
      else if (e == 'n') out->push_back('\n');
      else if (e == 'r') out->push_back('\r');
      else if (e == '0') out->push_back(0);
      else {
        *why = "unknown escape sequence in a quoted text (write \\\\ for a backslash)";
        return false;
      }
      k += 2;
      continue;
    }
    out->push_back(c);
    ++k;
  }
  *why = "the quoted text is not closed on this line";
  return false;
}

bool ParseHexBytes(const Text& list, std::vector<unsigned char>* data, std::string* why) {
  data->clear();
  size_t i = 0;
  Text all = Trimmed(list);
  if (all.empty()) return true;
  while (i <= all.size()) {
    size_t end = all.find(U',', i);
    if (end == Text::npos) end = all.size();
    Text token = Trimmed(all.substr(i, end - i));
    bool last = end == all.size();
    if (token.empty()) {
      if (last && !data->empty()) return true;  // a trailing comma
      *why = "empty byte in hex data";
      return false;
    }
    if (token.size() > 2 || HexDigit(token[0]) < 0 || (token.size() == 2 && HexDigit(token[1]) < 0)) {
      *why = "hex data must be two-digit hex bytes separated by commas";
      return false;
    }
    int value = HexDigit(token[0]);
    if (token.size() == 2) value = value * 16 + HexDigit(token[1]);
    data->push_back(static_cast<unsigned char>(value));
    if (last) return true;
    i = end + 1;
  }
  return true;
}

// UTF-16LE text data of a version 5 file into ANSI bytes.
bool Utf16DataToAnsi(std::vector<unsigned char>* data, std::string* why) {
  if (data->size() % 2 != 0) {
    *why = "text data in hex form must have an even number of bytes (UTF-16LE)";
    return false;
  }
  std::vector<unsigned char> out;
  for (size_t i = 0; i < data->size(); i += 2) {
    uint32_t unit = (*data)[i] | static_cast<uint32_t>((*data)[i + 1]) << 8;
    int b = ToAnsi(unit);
    if (b < 0) {
      *why = "text data holds a character that the ANSI code page (Windows-1252) cannot store";
      return false;
    }
    out.push_back(static_cast<unsigned char>(b));
  }
  data->swap(out);
  return true;
}

struct Parser {
  const std::vector<Text>& lines;
  std::vector<QxRegFileOp>* ops;
  QxRegFileError* error;
  bool version5;
  bool haveKey;
  bool keyDeleted;
  std::string key;
};

bool ParseKeyLine(Parser* p, const Text& line, int number) {
  size_t open = 0;
  while (IsSpace(line[open])) ++open;
  size_t close = line.rfind(U']');
  if (close == Text::npos || close < open || !OnlySpaceFrom(line, close + 1))
    return Fail(p->error, number, "a key line must end with ]");
  bool remove = close > open + 1 && line[open + 1] == '-';
  Text inner = line.substr(open + 1 + (remove ? 1 : 0), close - open - 1 - (remove ? 1 : 0));
  std::string full, path;
  if (!ToAnsiText(inner, &full))
    return Fail(p->error, number, "the key name holds a character that the ANSI code page cannot store");
  if (!QxRegSplitRoot(full, &path))
    return Fail(p->error, number, "only keys under HKEY_LOCAL_MACHINE can be imported");
  if (remove && path.empty()) return Fail(p->error, number, "HKEY_LOCAL_MACHINE itself cannot be deleted");
  QxRegFileOp op;
  op.kind = remove ? QxRegFileOp::DELETE_KEY : QxRegFileOp::CREATE_KEY;
  op.key = path;
  op.type = QX_REG_NONE;
  op.line = number;
  p->ops->push_back(op);
  p->haveKey = true;
  p->keyDeleted = remove;
  p->key = path;
  return true;
}

bool ParseValueLine(Parser* p, size_t* index) {
  const Text& line = p->lines[*index];
  int number = static_cast<int>(*index) + 1;
  if (!p->haveKey) return Fail(p->error, number, "a value comes before any [key] line");
  if (p->keyDeleted) return Fail(p->error, number, "a value follows a [-key] deletion");
  size_t i = 0;
  while (IsSpace(line[i])) ++i;
  Text nameText;
  std::string why;
  if (line[i] == '@') {
    ++i;
  } else if (!ReadQuoted(line, &i, &nameText, &why)) {
    return Fail(p->error, number, why);
  }
  while (i < line.size() && IsSpace(line[i])) ++i;
  if (i >= line.size() || line[i] != '=') return Fail(p->error, number, "expected = after the value name");
  ++i;
  while (i < line.size() && IsSpace(line[i])) ++i;
  QxRegFileOp op;
  op.key = p->key;
  op.line = number;
  op.type = QX_REG_NONE;
  if (!ToAnsiText(nameText, &op.name))
    return Fail(p->error, number, "the value name holds a character that the ANSI code page cannot store");
  if (i < line.size() && line[i] == '-' && OnlySpaceFrom(line, i + 1)) {
    op.kind = QxRegFileOp::DELETE_VALUE;
    p->ops->push_back(op);
    return true;
  }
  op.kind = QxRegFileOp::SET_VALUE;
  if (i < line.size() && line[i] == '"') {
    Text value;
    if (!ReadQuoted(line, &i, &value, &why)) return Fail(p->error, number, why);
    if (!OnlySpaceFrom(line, i)) return Fail(p->error, number, "unexpected text after the closing quote");
    std::string ansi;
    if (!ToAnsiText(value, &ansi))
      return Fail(p->error, number, "the text holds a character that the ANSI code page cannot store");
    op.type = QX_REG_SZ;
    op.data.assign(ansi.begin(), ansi.end());
    op.data.push_back(0);
    p->ops->push_back(op);
    return true;
  }
  if (StartsWithNoCase(line, i, "dword:")) {
    Text digits = Trimmed(line.substr(i + 6));
    uint32_t value = 0;
    if (digits.empty() || digits.size() > 8) return Fail(p->error, number, "dword data must be 1 to 8 hex digits");
    for (uint32_t c : digits) {
      if (HexDigit(c) < 0) return Fail(p->error, number, "dword data must be 1 to 8 hex digits");
      value = value << 4 | static_cast<uint32_t>(HexDigit(c));
    }
    op.type = QX_REG_DWORD;
    for (int k = 0; k < 4; ++k) op.data.push_back(static_cast<unsigned char>(value >> (8 * k)));
    p->ops->push_back(op);
    return true;
  }
  if (StartsWithNoCase(line, i, "hex")) {
    size_t k = i + 3;
    op.type = QX_REG_BINARY;
    if (k < line.size() && line[k] == '(') {
      size_t close = line.find(U')', k);
      if (close == Text::npos || close == k + 1 || close > k + 9)
        return Fail(p->error, number, "hex(N): needs a type number of 1 to 8 hex digits");
      uint32_t type = 0;
      for (size_t d = k + 1; d < close; ++d) {
        if (HexDigit(line[d]) < 0) return Fail(p->error, number, "hex(N): needs a type number in hex");
        type = type << 4 | static_cast<uint32_t>(HexDigit(line[d]));
      }
      op.type = type;
      k = close + 1;
    }
    if (k >= line.size() || line[k] != ':') return Fail(p->error, number, "expected : after hex");
    Text list;
    Text piece = Trimmed(line.substr(k + 1));
    // A backslash at the end of a line continues the data on the next one.
    while (!piece.empty() && piece.back() == '\\') {
      piece.pop_back();
      list += piece;
      if (*index + 1 >= p->lines.size())
        return Fail(p->error, number, "the hex data ends with \\ but no line follows");
      ++*index;
      piece = Trimmed(p->lines[*index]);
    }
    list += piece;
    if (!ParseHexBytes(list, &op.data, &why)) return Fail(p->error, number, why);
    bool text = op.type == QX_REG_SZ || op.type == QX_REG_EXPAND_SZ || op.type == QX_REG_MULTI_SZ;
    if (p->version5 && text && !Utf16DataToAnsi(&op.data, &why)) return Fail(p->error, number, why);
    p->ops->push_back(op);
    return true;
  }
  return Fail(p->error, number, "unknown value data (expected \"text\", dword:, hex:, hex(N): or -)");
}

void PutAscii(std::vector<uint16_t>* out, const char* text) {
  for (; *text; ++text) out->push_back(static_cast<unsigned char>(*text));
}

void PutAnsi(std::vector<uint16_t>* out, const std::string& text, bool escape) {
  const CodePage& t = Table();
  for (unsigned char c : text) {
    if (escape && (c == '\\' || c == '"')) out->push_back('\\');
    if (escape && c == '\n') {
      PutAscii(out, "\\n");
      continue;
    }
    if (escape && c == '\r') {
      PutAscii(out, "\\r");
      continue;
    }
    out->push_back(static_cast<uint16_t>(t.toUnicode[c]));
  }
}

// A REG_SZ that regedit can write as "text": one terminator at the end only.
bool IsPlainString(const std::vector<unsigned char>& data) {
  if (data.empty() || data.back() != 0) return false;
  for (size_t i = 0; i + 1 < data.size(); ++i)
    if (data[i] == 0 || data[i] == '\n' || data[i] == '\r') return false;
  return true;
}

void PutHexData(std::vector<uint16_t>* out, size_t lineStart, const std::vector<unsigned char>& bytes) {
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < bytes.size(); ++i) {
    out->push_back(static_cast<unsigned char>(digits[bytes[i] >> 4]));
    out->push_back(static_cast<unsigned char>(digits[bytes[i] & 15]));
    if (i + 1 == bytes.size()) break;
    out->push_back(',');
    if (out->size() - lineStart > 76) {
      PutAscii(out, "\\\r\n  ");
      lineStart = out->size() - 2;
    }
  }
}

}  // namespace

bool QxRegSplitRoot(const std::string& full, std::string* path) {
  static const char* const roots[] = {"hkey_local_machine", "hklm"};  // compared folded
  for (const char* root : roots) {
    size_t n = strlen(root);
    if (full.size() < n) continue;
    bool same = true;
    for (size_t k = 0; k < n && same; ++k) same = Lower(static_cast<unsigned char>(full[k])) == static_cast<uint32_t>(root[k]);
    if (!same) continue;
    if (full.size() > n && full[n] != '\\') continue;
    std::string rest = full.size() > n ? full.substr(n + 1) : std::string();
    while (!rest.empty() && rest.back() == '\\') rest.pop_back();
    *path = rest;
    return true;
  }
  return false;
}

bool QxParseRegFile(const unsigned char* bytes, size_t size, std::vector<QxRegFileOp>* ops,
                    QxRegFileError* error) {
  ops->clear();
  error->line = 0;
  error->message.clear();
  Text text;
  if (!Decode(bytes, size, &text, error)) return false;
  std::vector<Text> lines;
  SplitLines(text, &lines);
  Parser p{lines, ops, error, false, false, false, std::string()};
  size_t i = 0;
  while (i < lines.size() && Trimmed(lines[i]).empty()) ++i;
  std::string header;
  if (i >= lines.size() || !ToAnsiText(Trimmed(lines[i]), &header) ||
      (header != kHeader5 && header != kHeader4)) {
    return Fail(error, static_cast<int>(i < lines.size() ? i + 1 : 1),
                "not a registry file: the first line must be \"Windows Registry Editor Version 5.00\" or "
                "\"REGEDIT4\"");
  }
  p.version5 = header == kHeader5;
  bool ok = true;
  for (++i; ok && i < lines.size(); ++i) {
    const Text& line = lines[i];
    size_t s = 0;
    while (s < line.size() && IsSpace(line[s])) ++s;
    if (s == line.size() || line[s] == ';') continue;
    if (line[s] == '[') ok = ParseKeyLine(&p, line, static_cast<int>(i) + 1);
    else if (line[s] == '"' || line[s] == '@') ok = ParseValueLine(&p, &i);
    else ok = Fail(error, static_cast<int>(i) + 1, "not a [key] line, a value line or a ; comment");
  }
  if (!ok) ops->clear();
  return ok;
}

void QxFormatRegFile(const std::vector<QxRegExportKey>& keys, std::vector<unsigned char>* out) {
  std::vector<uint16_t> text;
  text.push_back(0xFEFF);
  PutAscii(&text, kHeader5);
  PutAscii(&text, "\r\n");
  for (const QxRegExportKey& key : keys) {
    PutAscii(&text, "\r\n[HKEY_LOCAL_MACHINE");
    if (!key.path.empty()) {
      text.push_back('\\');
      PutAnsi(&text, key.path, false);
    }
    PutAscii(&text, "]\r\n");
    for (const QxRegValueRecord& value : key.values) {
      size_t lineStart = text.size();
      if (value.name.empty()) {
        text.push_back('@');
      } else {
        text.push_back('"');
        PutAnsi(&text, value.name, true);
        text.push_back('"');
      }
      text.push_back('=');
      if (value.type == QX_REG_SZ && IsPlainString(value.data)) {
        text.push_back('"');
        PutAnsi(&text, std::string(value.data.begin(), value.data.end() - 1), true);
        text.push_back('"');
      } else if (value.type == QX_REG_DWORD && value.data.size() == 4) {
        char dword[24];
        uint32_t v = value.data[0] | value.data[1] << 8 | value.data[2] << 16 |
                     static_cast<uint32_t>(value.data[3]) << 24;
        snprintf(dword, sizeof dword, "dword:%08x", v);
        PutAscii(&text, dword);
      } else {
        char prefix[24];
        if (value.type == QX_REG_BINARY) snprintf(prefix, sizeof prefix, "hex:");
        else snprintf(prefix, sizeof prefix, "hex(%x):", value.type);
        PutAscii(&text, prefix);
        bool isText = value.type == QX_REG_SZ || value.type == QX_REG_EXPAND_SZ || value.type == QX_REG_MULTI_SZ;
        std::vector<unsigned char> bytes;
        if (isText) {
          const CodePage& t = Table();
          for (unsigned char c : value.data) {
            uint32_t unit = t.toUnicode[c];
            bytes.push_back(static_cast<unsigned char>(unit & 0xFF));
            bytes.push_back(static_cast<unsigned char>(unit >> 8));
          }
        } else {
          bytes = value.data;
        }
        PutHexData(&text, lineStart, bytes);
      }
      PutAscii(&text, "\r\n");
    }
  }
  PutAscii(&text, "\r\n");
  out->clear();
  out->reserve(text.size() * 2);
  for (uint16_t unit : text) {
    out->push_back(static_cast<unsigned char>(unit & 0xFF));
    out->push_back(static_cast<unsigned char>(unit >> 8));
  }
}
