// The registry as a text file, so that a host keeps what the driver wrote across
// restarts and a test can preset any value.
//
//   [\Registry\Machine\System\CurrentControlSet\Services\KXCAP\Parameters\B5E2]
//   "ENABLE_PS"=dword:00000001
//   "Ident"=sz:"10.0"
//   @=multi_sz:"one","two"
//   "Blob"=binary:01,02,ff
//   "Odd"=hex(1):41,00          (data that no typed form would give back exactly)
//
// Strings are UTF-8 between quotes with \\ \" \n \r \t and \uXXXX (one UTF-16 code
// unit) escapes. Blank lines and lines starting with # are skipped.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>

#include "platform/kernel/kx_files.h"
#include "platform/kernel/kx_text.h"
#include "platform/kernel/registry_tree.h"

namespace {

using kx::registry::Value;
using kx::registry::tree::Key;

const char kHex[] = "0123456789abcdef";

using kx::registry::tree::BytesOf;
using kx::registry::tree::UnitsOf;

// Builds a quoted string in the form Quoted reads back. Ordinary units collect in `run` and go
// through Utf16ToUtf8 in one piece, so a surrogate pair is joined into one four-byte sequence and
// a lone surrogate is written in three-byte form. Each escape first flushes the run, so the output
// keeps the input's order.
std::string Quote(std::u16string_view text) {
  std::string out = "\"";
  std::u16string run;
  auto flush = [&] {
    out += kx::Utf16ToUtf8(run);
    run.clear();
  };
  for (char16_t c : text) {
    const char* escape = c == u'\\' ? "\\\\" : c == u'"' ? "\\\"" : c == u'\n' ? "\\n" : c == u'\r' ? "\\r"
                       : c == u'\t' ? "\\t" : nullptr;
    if (escape) {
      flush();
      out += escape;
    } else if (c < 0x20 || c == 0x7F) {
      flush();
      char code[8];
      std::snprintf(code, sizeof(code), "\\u%04X", static_cast<unsigned>(c));
      out += code;
    } else {
      run += c;
    }
  }
  flush();
  return out + "\"";
}

// Two lower-case hex digits per byte, separated by commas with none after the last: {0x01, 0x02,
// 0xFF} gives 01,02,ff. Empty data gives an empty string, which Bytes reads back as empty data.
std::string HexBytes(const std::vector<uint8_t>& data) {
  std::string out;
  for (size_t i = 0; i < data.size(); ++i) {
    if (i) out += ',';
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 0xF];
  }
  return out;
}

// Picks a typed form only when reading it back gives the same type and bytes. Anything else falls
// out of the switch to hex(type): with the raw bytes, so a save and a load lose no value.
std::string DataText(const Value& v) {
  char number[24];
  switch (v.type) {
    case REG_DWORD:
      // dword: always reads back as 4 bytes, so a REG_DWORD of any other length breaks out to the
      // hex form.
      if (v.data.size() == 4) {
        uint32_t d;
        memcpy(&d, v.data.data(), 4);
        std::snprintf(number, sizeof(number), "%08x", d);
        return std::string("dword:") + number;
      }
      break;
    case REG_QWORD:
      if (v.data.size() == 8) {
        unsigned long long q;
        memcpy(&q, v.data.data(), 8);
        std::snprintf(number, sizeof(number), "%016llx", q);
        return std::string("qword:") + number;
      }
      break;
    case REG_SZ:
    case REG_EXPAND_SZ: {
      std::u16string units = UnitsOf(v.data);
      // The sz form adds one terminator when read back, so it fits only even-length data with
      // exactly one null, at the end. Example: "10.0" stored as 10 bytes gives units 1,0,.,0,\0;
      // the first null is at 4, which is size - 1, so it is written as sz:"10.0". The same text
      // without its null goes to hex(1).
      if (v.data.size() % 2 == 0 && !units.empty() && units.find(u'\0') == units.size() - 1)
        return (v.type == REG_SZ ? "sz:" : "expand_sz:") + Quote(units.substr(0, units.size() - 1));
      break;
    }
    case REG_MULTI_SZ: {
      std::vector<std::u16string> strings;
      // SplitList reports whether JoinList of the strings gives the data back exactly; only then
      // is the multi_sz form used.
      if (!kx::registry::tree::SplitList(v.data, &strings)) break;
      std::string out = "multi_sz:";
      for (size_t i = 0; i < strings.size(); ++i) out += (i ? "," : "") + Quote(strings[i]);
      return out;
    }
    case REG_BINARY:
      return "binary:" + HexBytes(v.data);
  }
  // The type is written in lower-case hex, e.g. a 3-byte REG_DWORD as hex(4):01,02,03.
  std::snprintf(number, sizeof(number), "hex(%x):", static_cast<unsigned>(v.type));
  return number + HexBytes(v.data);
}

// The tree below `root`, keys in name order, each before its subkeys. A key without
// values gets a line only when nothing below it would bring it back. A stack of its
// own, not recursion, so that no depth of the tree can exhaust the thread's.
void WriteTree(std::ostream& out, const Key& root, const std::string& rootPath) {
  // One entry per key on the current path. It holds the iterator to that key's next subkey and the
  // length of `path` for that key, so a sibling's path is rebuilt by cutting back to it.
  struct Level {
    const Key* key;
    std::map<std::u16string, std::shared_ptr<Key>>::const_iterator next;  // the subkey to write next
    size_t pathLength;
  };
  std::string path = rootPath;
  std::vector<Level> levels;
  auto write = [&](const Key& key) {
    // A key with values, or with no subkeys, needs its own line. A key with only subkeys is
    // recreated by Load's kCreateAll when a descendant's line is read.
    if (!key.values.empty() || key.subkeys.empty()) out << '[' << path << "]\n";
    for (const auto& v : key.values) out << (v.name.empty() ? "@" : Quote(v.name)) << '=' << DataText(v) << '\n';
    levels.push_back({&key, key.subkeys.begin(), path.size()});
  };
  write(root);
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.key->subkeys.end()) {
      levels.pop_back();
      continue;
    }
    // The iterator is advanced before write(), whose push_back may move the vector. `level` is not
    // touched after that call.
    const Key& sub = *level.next->second;
    ++level.next;
    // Cutting `path` back to the parent's length drops the previous sibling's name before this
    // subkey's name is appended.
    path.resize(level.pathLength);
    path += '\\';
    path += kx::Utf16ToUtf8(sub.name);
    write(sub);
  }
}

// ---- reading ----------------------------------------------------------------------------

// One line of the file; each reader returns false with `error` set.
struct LineReader {
  // `text` is not owned, so the caller's line must outlive the reader. `at` is the next unread
  // position.
  explicit LineReader(std::string_view line) : text(line) {}
  std::string_view text;
  size_t at = 0;
  std::string error;

  bool Fail(const std::string& what) {
    error = what;
    return false;
  }
  bool AtEnd() const { return at == text.size(); }
  bool Eat(char c) {
    if (at < text.size() && text[at] == c) return ++at, true;
    return false;
  }
  int HexDigit() {
    if (at >= text.size()) return -1;
    char c = text[at];
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v >= 0) ++at;
    return v;
  }
  // Reads one to maxDigits hex digits, in either case. A further digit fails rather than being
  // left for the next reader. With maxDigits 8, dword:1 gives 1 while dword:123456789 fails as too
  // long.
  bool Number(int maxDigits, uint64_t* out) {
    *out = 0;
    int n = 0;
    for (int d; n < maxDigits && (d = HexDigit()) >= 0; ++n) *out = *out << 4 | static_cast<uint64_t>(d);
    if (n == 0) return Fail("expected a hex number");
    if (HexDigit() >= 0) return Fail("hex number too long");
    return true;
  }
  bool Quoted(std::u16string* out) {
    out->clear();
    if (!Eat('"')) return Fail("expected '\"'");
    std::string run;
    auto flush = [&] {
      *out += kx::Utf8ToUtf16(run);
      run.clear();
    };
    while (at < text.size()) {
      char c = text[at++];
      if (c == '"') {
        flush();
        return true;
      }
      if (c != '\\') {
        run += c;
        continue;
      }
      if (at >= text.size()) break;
      char e = text[at++];
      flush();
      if (e == '\\' || e == '"') {
        *out += static_cast<char16_t>(e);
      } else if (e == 'n' || e == 'r' || e == 't') {
        *out += e == 'n' ? u'\n' : e == 'r' ? u'\r' : u'\t';
      } else if (e == 'u') {
        uint64_t unit = 0;
        for (int i = 0; i < 4; ++i) {
          int d = HexDigit();
          if (d < 0) return Fail("\\u needs four hex digits");
          unit = unit << 4 | static_cast<uint64_t>(d);
        }
        *out += static_cast<char16_t>(unit);
      } else {
        return Fail(std::string("unknown escape \\") + e);
      }
    }
    return Fail("unterminated string");
  }
  // An empty remainder is empty data. Otherwise each byte is two hex digits, with commas between
  // bytes: 01,02,ff gives three bytes, while 1,02 or a trailing comma fails.
  bool Bytes(std::vector<uint8_t>* out) {
    out->clear();
    if (AtEnd()) return true;
    do {
      int high = HexDigit(), low = high < 0 ? -1 : HexDigit();
      if (low < 0) return Fail("expected a byte as two hex digits");
      out->push_back(static_cast<uint8_t>(high << 4 | low));
    } while (Eat(','));
    return true;
  }
};

// The type is the text up to the first colon after '=', and every branch must consume the rest of
// the line. Numbers are stored least significant byte first: dword:00000102 gives bytes 02 01 00
// 00.
bool ReadData(LineReader& r, Value* v) {
  size_t colon = r.text.find(':', r.at);
  if (colon == std::string_view::npos) return r.Fail("expected type:data after '='");
  std::string type(r.text.substr(r.at, colon - r.at));
  r.at = colon + 1;
  uint64_t number = 0;
  if (type == "dword" || type == "qword") {
    bool dword = type == "dword";
    if (!r.Number(dword ? 8 : 16, &number)) return false;
    v->type = dword ? REG_DWORD : REG_QWORD;
    v->data.resize(dword ? 4 : 8);
    for (size_t i = 0; i < v->data.size(); ++i) v->data[i] = static_cast<uint8_t>(number >> (8 * i));
  } else if (type == "sz" || type == "expand_sz") {
    std::u16string text;
    if (!r.Quoted(&text)) return false;
    v->type = type == "sz" ? REG_SZ : REG_EXPAND_SZ;
    v->data = BytesOf(text + u'\0');
  } else if (type == "multi_sz") {
    std::vector<std::u16string> strings;
    if (!r.AtEnd()) {
      do {
        if (!r.Quoted(&strings.emplace_back())) return false;
        // An empty string would end the list early and a null would split it, so neither would
        // read back as the same strings.
        if (strings.back().empty() || strings.back().find(u'\0') != std::u16string::npos)
          return r.Fail("a multi_sz string can be neither empty nor hold a null");
      } while (r.Eat(','));
    }
    v->type = REG_MULTI_SZ;
    v->data = kx::registry::tree::JoinList(strings);
  } else if (type == "binary") {
    v->type = REG_BINARY;
    if (!r.Bytes(&v->data)) return false;
  } else if (type.size() > 5 && type.compare(0, 4, "hex(") == 0 && type.back() == ')') {
    // The text between "hex(" and ")" is parsed by a reader of its own, so it must be one to eight
    // hex digits and nothing else: hex(1) gives type 1, while hex(1x) fails.
    LineReader inner(std::string_view(type).substr(4, type.size() - 5));
    if (!inner.Number(8, &number) || !inner.AtEnd()) return r.Fail("bad type in '" + type + "'");
    v->type = static_cast<ULONG>(number);
    if (!r.Bytes(&v->data)) return false;
  } else {
    return r.Fail("unknown value type '" + type + "'");
  }
  if (!r.AtEnd()) return r.Fail("unexpected text after the value");
  return true;
}

// The deepest key a file may hold, in levels below \Registry, as the system's
// registry allows.
constexpr size_t kMaxKeyDepth = 512;

// The largest registry file taken: far more than a host's registry holds.
constexpr size_t kMaxFileBytes = 64u << 20;

// A key line and the values that follow it, held until the whole file has parsed.
struct StagedKey {
  std::vector<std::u16string> parts;
  std::vector<Value> values;
};

// Strips a trailing CR too, so files with CRLF line ends read the same.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

bool Report(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

// A new file beside `file` that nothing else had: created, never opened, and never a
// link followed. Its descriptor, or -1 with errno set.
int CreateTemporary(const std::string& file, std::string* name) {
  // The counter makes tags differ within the process even if random_device repeats a value.
  static std::atomic<uint64_t> counter{0};
  std::random_device random;
  for (int attempt = 0; attempt < 64; ++attempt) {
    uint64_t tag = (static_cast<uint64_t>(random()) << 32 | random()) ^ counter++;
    char suffix[32];
    std::snprintf(suffix, sizeof(suffix), ".tmp-%016llx", static_cast<unsigned long long>(tag));
    *name = file + suffix;
    // O_CREAT with O_EXCL fails on any existing name, a symbolic link included, and O_NOFOLLOW
    // keeps a link from being opened. Only EEXIST leads to another name; other errors return at
    // once. After 64 taken names it returns -1 with errno left at EEXIST.
    int fd = ::open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Loops over short writes and retries EINTR. A write of 0 bytes counts as failure, so the loop
// cannot spin.
bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

namespace kx::registry {

// The text is built in memory under TreeLock and written after the lock is released, so file I/O
// never holds up registry calls. The file is a snapshot of one moment.
bool Save(const std::string& file, std::string* error) {
  std::ostringstream text;
  text << "# kernel layer registry\n";
  {
    std::lock_guard<std::mutex> guard(tree::TreeLock());
    WriteTree(text, *tree::Root(), "\\" + Utf16ToUtf8(tree::Root()->name));
  }
  // Written aside and renamed, so that a crash never leaves half a registry. The
  // temporary file is a new one of its own beside the file: whatever another user
  // planted there (a link to a file of theirs or of ours) is never written through.
  std::string temporary;
  int fd = CreateTemporary(file, &temporary);
  if (fd < 0) return Report(error, "cannot create a file beside " + file + ": " + std::strerror(errno));
  const std::string bytes = text.str();
  bool written = WriteAll(fd, bytes);
  // A failing close counts as a failed write, since buffered data may not have reached the file.
  if (::close(fd) != 0) written = false;
  if (!written) {
    ::unlink(temporary.c_str());
    return Report(error, "cannot write " + temporary);
  }
  // rename replaces the file in one step, so a reader sees either the old registry or the new one.
  if (std::rename(temporary.c_str(), file.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return Report(error, "cannot replace " + file);
  }
  return true;
}

// Every line is parsed before TreeLock is taken, so a syntax error reports file:line and leaves
// the tree unchanged. Loaded keys and values are added to the tree as it stands; keys absent from
// the file remain.
bool Load(const std::string& file, std::string* error) {
  std::string contents, why;
  if (!files::ReadRegularFile(file, kMaxFileBytes, &contents, &why)) return Report(error, why);
  std::istringstream in(contents);
  std::vector<StagedKey> staged;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::string_view text = Trim(line);
    // A UTF-8 byte order mark is skipped, on the first line only.
    if (number == 1 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    if (text.empty() || text[0] == '#') continue;
    LineReader r(text);
    auto fail = [&](const std::string& what) { return Report(error, file + ":" + std::to_string(number) + ": " + what); };
    if (text[0] == '[') {
      if (text.back() != ']') return fail("a key line ends with ']'");
      StagedKey key;
      // The text between the brackets must be an absolute \Registry path that SplitAbsolute
      // accepts.
      if (!NT_SUCCESS(tree::SplitAbsolute(Utf8ToUtf16(text.substr(1, text.size() - 2)), &key.parts)))
        return fail("bad key path (it starts with \\Registry and has no empty part)");
      if (key.parts.size() > kMaxKeyDepth)
        return fail("the key is " + std::to_string(key.parts.size()) + " levels deep; the registry allows " +
                    std::to_string(kMaxKeyDepth));
      staged.push_back(std::move(key));
      continue;
    }
    if (staged.empty()) return fail("a value before the first key line");
    Value v;
    // @ names the default value, which is kept with an empty name.
    if (!r.Eat('@') && !r.Quoted(&v.name)) return fail("a value line starts with @ or a quoted name: " + r.error);
    if (!r.Eat('=')) return fail("expected '=' after the value name");
    if (!ReadData(r, &v)) return fail(r.error);
    staged.back().values.push_back(std::move(v));
  }
  std::lock_guard<std::mutex> guard(tree::TreeLock());
  for (auto& key : staged) {
    std::shared_ptr<Key> target;
    // kCreateAll makes every missing key on the path, so key lines work in any order.
    tree::WalkLocked(tree::Root(), key.parts, tree::Walk::kCreateAll, &target);
    for (auto& v : key.values) tree::SetValueLocked(*target, v.name, v.type, std::move(v.data));
  }
  return true;
}

}  // namespace kx::registry
