/*
 * Encodes D-Bus method calls (Hello and the org.gtk.Application CommandLine call) and frames and
 * checks incoming messages. Writer appends little-endian values with zero padding and back-patches
 * array lengths. method_call puts the fixed header and the header-field array in front of a
 * separately written body. message_length reads only the 16-byte fixed header to get a message's
 * total size. read_message then parses the header fields of exactly one whole message with Reader,
 * which bounds every read by an explicit end, requires zero padding, and skips values by their
 * signature, following at most kMaxDepth levels of nesting. Only the reply serial, error name,
 * signature and an int32 body are kept.
 */
#include "platform/dbus_wire.h"

#include <cstring>

#include "util/text.h"

namespace glimwade::platform::dbus_wire {
namespace {

// Header field codes.
enum Field : uint8_t {
  // Header field codes; each doubles as the index into seen and kTypes in read_message.
  kPath = 1,
  kInterface = 2,
  kMember = 3,
  kErrorName = 4,
  kReplySerial = 5,
  kDestination = 6,
  kSender = 7,
  kSignature = 8,
  kUnixFds = 9,
};

// Endianness, type, flags and version bytes, then body length, serial and the field array length,
// 4 bytes each: 16 bytes.
constexpr size_t kFixedHeader = 16;  // up to and with the header fields' array length
// Limits the recursion in skip and skip_type, so deeply nested signatures cannot exhaust the
// stack.
constexpr int kMaxDepth = 32;        // nesting of containers the reader follows

// Rounds n up to a multiple of to. Example: padded(13, 8) is 16, and padded(16, 8) stays 16.
size_t padded(size_t n, size_t to) { return (n + to - 1) / to * to; }

// Example: "/" and "/a/b_1" pass; "/a//b", "/a/" and "/a-b" fail.
bool valid_object_path(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p.size() == 1) return true;
  if (p.back() == '/') return false;
  char prev = '/';
  for (size_t i = 1; i < p.size(); ++i) {
    char c = p[i];
    if (c == '/') {
      if (prev == '/') return false;
    } else if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
    prev = c;
  }
  return true;
}

bool valid_string(std::string_view s) { return s.find('\0') == std::string_view::npos && is_valid_utf8(s); }

// ---- writing (little-endian; alignment counts from the start of the buffer) ----

class Writer {
 public:
  // Alignment counts from the buffer's own start. That holds for a body written in its own Writer
  // only because method_call starts the body at an 8-aligned offset.
  void align(size_t to) { out_.resize(padded(out_.size(), to), '\0'); }
  void byte(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u32(uint32_t v) {
    align(4);
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  // Overwrites bytes already written, little-endian; used to back-patch array lengths.
  void put_u32_at(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out_[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  }
  // s and o: length, bytes, NUL.
  void str(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    out_.append(s);
    out_.push_back('\0');
  }
  // g: one-byte length, bytes, NUL.
  void sig(std::string_view s) {
    byte(static_cast<uint8_t>(s.size()));
    out_.append(s);
    out_.push_back('\0');
  }
  // An array: its length, then the padding to its elements' alignment (not
  // counted in the length), then the elements; close() writes the length.
  size_t open_array(size_t element_alignment) {
    // Writes a zero length as a placeholder and records its offset for close_array.
    u32(0);
    size_t at = out_.size() - 4;
    align(element_alignment);
    // starts_ works as a stack, so nested arrays must be closed in the reverse order of opening.
    starts_.push_back(out_.size());
    return at;
  }
  bool close_array(size_t length_at) {
    // The length counts from the first element, so padding after the length field is excluded.
    // Example: length at 4..7 and elements aligned to 8 make the elements start at 8.
    size_t n = out_.size() - starts_.back();
    starts_.pop_back();
    if (n > kMaxArray) return false;
    put_u32_at(length_at, static_cast<uint32_t>(n));
    return true;
  }
  // Writes no NUL after the bytes; callers include the NUL in the view when it is wanted.
  void bytes(std::string_view b) {  // ay
    u32(static_cast<uint32_t>(b.size()));
    out_.append(b);
  }
  size_t size() const { return out_.size(); }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  std::vector<size_t> starts_;
};

struct HeaderFields {
  std::string_view path, interface, member, destination, signature;
};

Result<std::string> method_call(uint32_t serial, uint8_t flags, const HeaderFields& h, std::string_view body) {
  if (body.size() > kMaxMessage) return Err("the message is too large");
  Writer w;
  w.byte('l');
  w.byte(static_cast<uint8_t>(MessageType::MethodCall));
  w.byte(flags);
  w.byte(1);  // protocol version
  w.u32(static_cast<uint32_t>(body.size()));
  w.u32(serial);
  size_t fields = w.open_array(8);
  // Each header field is a (yv) struct: it is 8-aligned, then comes the code byte, a one-character
  // variant signature, and the value.
  auto field = [&](uint8_t code, char type, std::string_view value) {
    w.align(8);
    w.byte(code);
    w.sig(std::string_view(&type, 1));
    if (type == 'g') w.sig(value);
    else w.str(value);
  };
  // Path and member are always written; interface, destination and signature only when non-empty.
  field(kPath, 'o', h.path);
  if (!h.interface.empty()) field(kInterface, 's', h.interface);
  field(kMember, 's', h.member);
  if (!h.destination.empty()) field(kDestination, 's', h.destination);
  if (!h.signature.empty()) field(kSignature, 'g', h.signature);
  if (!w.close_array(fields)) return Err("the message is too large");
  // The body must start 8-aligned, so the header is padded even when the body is empty.
  w.align(8);
  if (w.size() + body.size() > kMaxMessage) return Err("the message is too large");
  std::string out = w.take();
  out.append(body);
  return out;
}

// ---- reading ----

class Reader {
 public:
  Reader(std::string_view data, bool big_endian) : d_(data), big_(big_endian) {}
  size_t pos() const { return pos_; }
  // Moves to the next multiple of `to`; padding must be zero.
  bool align(size_t to, size_t end) {
    size_t next = padded(pos_, to);
    if (next > end) return false;
    for (; pos_ < next; ++pos_)
      if (d_[pos_] != '\0') return false;
    return true;
  }
  bool byte(uint8_t& v, size_t end) {
    if (pos_ + 1 > end) return false;
    v = static_cast<uint8_t>(d_[pos_++]);
    return true;
  }
  bool u32(uint32_t& v, size_t end) {
    // The room check comes after align, because aligning may already use up the bytes before end.
    if (!align(4, end) || end - pos_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      uint32_t b = static_cast<uint8_t>(d_[pos_ + i]);
      v |= big_ ? b << (8 * (3 - i)) : b << (8 * i);
    }
    pos_ += 4;
    return true;
  }
  // s and o: length, bytes, NUL; valid text without NUL inside.
  bool str(std::string& v, size_t end) {
    uint32_t n = 0;
    // n > end - pos_ is tested before end - pos_ - n, so the subtraction cannot wrap. The byte
    // after the text must be its NUL.
    if (!u32(n, end) || n > end - pos_ || end - pos_ - n < 1 || d_[pos_ + n] != '\0') return false;
    v.assign(d_.substr(pos_, n));
    pos_ += size_t{n} + 1;
    return valid_string(v);
  }
  bool sig(std::string& v, size_t end) {
    uint8_t n = 0;
    if (!byte(n, end) || n > end - pos_ || end - pos_ - n < 1 || d_[pos_ + n] != '\0') return false;
    v.assign(d_.substr(pos_, n));
    pos_ += size_t{n} + 1;
    return v.find('\0') == std::string::npos;
  }
  // Skips one value of the complete type starting at sig[at]; `at` moves past it.
  bool skip(std::string_view s, size_t& at, size_t end, int depth) {
    if (at >= s.size() || depth > kMaxDepth) return false;
    char c = s[at++];
    switch (c) {
      case 'y': return skip_fixed(1, end);
      case 'n': case 'q': return skip_fixed(2, end);
      case 'b': case 'i': case 'u': case 'h': return skip_fixed(4, end);
      case 'x': case 't': case 'd': return skip_fixed(8, end);
      case 's': case 'o': {
        std::string v;
        // An 'o' value must also be a valid object path.
        return str(v, end) && (c == 's' || valid_object_path(v));
      }
      case 'g': {
        std::string v;
        return sig(v, end);
      }
      case 'v': {
        std::string inner;
        size_t i = 0;
        // The variant's signature must hold exactly one complete type. Example: "ii" fails,
        // because skipping stops after the first 'i'.
        if (!sig(inner, end) || !skip(inner, i, end, depth + 1)) return false;
        return i == inner.size();
      }
      case 'a': {
        uint32_t n = 0;
        // The array length is read, at moves past the element type, and the data aligns to that
        // element's alignment (this padding is not counted in n). The elements are then skipped up
        // to array_end. An element that consumes nothing would loop forever, so it fails.
        if (!u32(n, end) || n > kMaxArray) return false;
        size_t element = at;
        if (!skip_type(s, at, depth + 1)) return false;
        if (!align(alignment(s[element]), end) || n > end - pos_) return false;
        const size_t array_end = pos_ + n;
        while (pos_ < array_end) {
          size_t i = element, before = pos_;
          if (!skip(s, i, array_end, depth + 1) || pos_ == before) return false;
        }
        return true;
      }
      case '(': case '{': {
        const char close = c == '(' ? ')' : '}';
        // Structs and dict entries are 8-aligned, and an empty struct is rejected.
        if (at >= s.size() || s[at] == close || !align(8, end)) return false;  // no empty structs
        while (at < s.size() && s[at] != close)
          if (!skip(s, at, end, depth + 1)) return false;
        if (at >= s.size()) return false;
        ++at;
        return true;
      }
      default: return false;
    }
  }

 private:
  static size_t alignment(char c) {
    switch (c) {
      // Types not listed (b, i, u, h, s, o, a) align to 4.
      case 'y': case 'g': case 'v': return 1;
      case 'n': case 'q': return 2;
      case 'x': case 't': case 'd': case '(': case '{': return 8;
      default: return 4;
    }
  }
  bool skip_fixed(size_t n, size_t end) {
    if (!align(n, end) || end - pos_ < n) return false;
    pos_ += n;
    return true;
  }
  // Moves `at` past one complete type in the signature, without data.
  static bool skip_type(std::string_view s, size_t& at, int depth) {
    if (at >= s.size() || depth > kMaxDepth) return false;
    char c = s[at++];
    if (c == 'a') return skip_type(s, at, depth + 1);
    if (c == '(' || c == '{') {
      const char close = c == '(' ? ')' : '}';
      if (at < s.size() && s[at] == close) return false;
      while (at < s.size() && s[at] != close)
        if (!skip_type(s, at, depth + 1)) return false;
      if (at >= s.size()) return false;
      ++at;
      return true;
    }
    // strchr also matches the terminating NUL, so c != '\0' is tested explicitly.
    return std::strchr("ynqbiuxtdhsogv", c) != nullptr && c != '\0';
  }

  std::string_view d_;
  bool big_;
  size_t pos_ = 0;
};

}  // namespace

std::string hello_call(uint32_t serial) {
  // Dereferenced without a check: this fixed header-only message stays far under the size limits.
  return *method_call(serial, 0,
                      {.path = "/org/freedesktop/DBus",
                       .interface = "org.freedesktop.DBus",
                       .member = "Hello",
                       .destination = "org.freedesktop.DBus",
                       .signature = ""},
                      "");
}

Result<std::string> command_line_call(uint32_t serial, std::string_view destination, std::string_view object_path,
                                      std::string_view command_line_path, const std::vector<std::string>& arguments,
                                      const std::vector<PlatformValue>& platform_data) {
  // The destination must be NUL-free valid UTF-8, and both object paths must be valid.
  if (!valid_string(destination) || !valid_object_path(object_path) || !valid_object_path(command_line_path))
    return Err("not a valid bus name or object path");
  Writer b;
  b.str(command_line_path);
  size_t argv_at = b.open_array(4);
  for (const auto& a : arguments) {
    if (a.size() >= kMaxArray) return Err("an argument is too long");
    // a.size() + 1 includes the NUL that std::string keeps after its last character, so each argv
    // entry ends with NUL.
    b.bytes(std::string_view(a.data(), a.size() + 1));
  }
  if (!b.close_array(argv_at)) return Err("the arguments are too long");
  size_t data_at = b.open_array(8);
  for (const auto& e : platform_data) {
    if (!valid_string(e.key)) return Err("not a valid platform data key");
    if (!e.bytestring && !valid_string(e.value)) return Err("not a valid platform data text");
    if (e.value.size() >= kMaxArray) return Err("a platform data value is too long");
    // Each dict entry {sv} is 8-aligned; the key is followed by the variant's signature and value.
    b.align(8);
    b.str(e.key);
    b.sig(e.bytestring ? "ay" : "s");
    if (e.bytestring) b.bytes(std::string_view(e.value.data(), e.value.size() + 1));
    else b.str(e.value);
  }
  if (!b.close_array(data_at)) return Err("the platform data is too long");
  return method_call(serial, kNoAutoStart,
                     {.path = object_path,
                      .interface = "org.gtk.Application",
                      .member = "CommandLine",
                      .destination = destination,
                      .signature = "oaaya{sv}"},
                     b.take());
}

// Returns 0 while fewer than 16 bytes are available, which asks the caller for more data. A bad
// byte order, type 0 or a protocol version other than 1 gives an error.
Result<size_t> message_length(std::string_view data) {
  if (data.size() < kFixedHeader) return size_t{0};
  const char order = data[0];
  if (order != 'l' && order != 'B') return Err("unknown byte order");
  if (data[1] == 0) return Err("invalid message type");
  if (data[3] != 1) return Err("unknown protocol version");
  Reader r(data, order == 'B');
  uint32_t body = 0, serial = 0, fields = 0;
  uint8_t skip = 0;
  // These reads ignore their results; 16 bytes are present, so none can fail.
  for (int i = 0; i < 4; ++i) r.byte(skip, kFixedHeader);
  r.u32(body, kFixedHeader);
  r.u32(serial, kFixedHeader);
  r.u32(fields, kFixedHeader);
  if (fields > kMaxArray || body > kMaxMessage) return Err("the message is too large");
  // Example: a field array length of 45 gives padded(61, 8) = 64, and with a 4-byte body the total
  // is 68.
  const size_t total = padded(kFixedHeader + fields, 8) + body;
  if (total > kMaxMessage) return Err("the message is too large");
  return total;
}

Result<Message> read_message(std::string_view data) {
  auto length = message_length(data);
  if (!length) return Err(length.error());
  // data must be exactly one message, with no bytes missing and none left over.
  if (*length == 0 || *length != data.size()) return Err("not one whole message");
  Reader r(data, data[0] == 'B');
  Message m;
  uint8_t skip = 0;
  uint32_t body = 0, fields = 0;
  r.byte(skip, kFixedHeader);
  r.byte(m.type_code, kFixedHeader);
  r.byte(m.flags, kFixedHeader);
  r.byte(skip, kFixedHeader);
  r.u32(body, kFixedHeader);
  r.u32(m.serial, kFixedHeader);
  r.u32(fields, kFixedHeader);
  // Unknown type codes are kept as they are; m.type_code holds the raw value.
  m.type = static_cast<MessageType>(m.type_code);
  if (m.serial == 0) return Err("a message without a serial");
  const size_t fields_end = kFixedHeader + fields;
  const size_t body_start = padded(fields_end, 8);
  const auto bad = [] { return Err("malformed header field"); };
  // Duplicate checks cover codes 0 to 9 only. Higher, unknown codes may repeat and are skipped.
  bool seen[10] = {};
  while (r.pos() < fields_end) {
    uint8_t code = 0;
    std::string type;
    if (!r.align(8, fields_end) || !r.byte(code, fields_end) || !r.sig(type, fields_end)) return bad();
    if (code < std::size(seen)) {
      // Code 0 is invalid, and a known code may appear only once.
      if (code == 0 || seen[code]) return bad();
      seen[code] = true;
    }
    switch (code) {
      case kReplySerial: {
        uint32_t v = 0;
        if (type != "u" || !r.u32(v, fields_end)) return bad();
        m.reply_serial = v;
        break;
      }
      case kErrorName:
        if (type != "s" || !r.str(m.error_name, fields_end)) return bad();
        break;
      case kSignature:
        if (type != "g" || !r.sig(m.signature, fields_end)) return bad();
        break;
      default: {
        // Other fields are passed over; the known ones must have their type.
        static constexpr const char* kTypes[] = {"", "o", "s", "s", "s", "u", "s", "s", "g", "u"};
        if (code < std::size(kTypes) && type != kTypes[code]) return bad();
        size_t at = 0;
        // The field's signature must be exactly one complete type, and its value must lie within
        // the field array.
        if (!r.skip(type, at, fields_end, 0) || at != type.size()) return bad();
      }
    }
  }
  // The fields must end exactly at the array's end, with zero padding up to the body.
  if (r.pos() != fields_end || !r.align(8, body_start)) return bad();
  // A method return needs a reply serial; an error needs both a reply serial and an error name.
  if (m.type == MessageType::MethodReturn && !m.reply_serial) return bad();
  if (m.type == MessageType::Error && (!m.reply_serial || m.error_name.empty())) return bad();
  if (body != 0 && m.signature.empty()) return Err("a body without a signature");
  // Only an int32 body is decoded; any other body is left unread. A body length of exactly 4
  // ensures the read stays inside data.
  if (m.signature == "i") {
    if (body != 4) return Err("malformed body");
    uint32_t v = 0;
    r.u32(v, data.size());
    m.int32_body = static_cast<int32_t>(v);
  }
  return m;
}

}  // namespace glimwade::platform::dbus_wire
