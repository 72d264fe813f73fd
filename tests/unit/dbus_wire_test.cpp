// The D-Bus messages of a second launch, checked against GIO as the other
// side: what we write GIO reads back, what GIO writes we read; malformed
// input is refused. And the session bus address as the sockets it names.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "platform/bus_address.h"
#include "platform/dbus_wire.h"

using namespace glimwade::platform;
using namespace glimwade::platform::dbus_wire;

namespace {

// Round-trips the D-Bus messages of a second launch with GIO as the independent peer. Blobs from
// command_line_call and hello_call are parsed with g_dbus_message_new_from_blob, and blobs that
// GIO serializes are fed to message_length and read_message. GioMessage owns one GDBusMessage
// reference, and gio_read and gio_write convert between blobs and messages, recording a test
// failure instead of aborting when GIO refuses. Malformed input is built by patching single bytes
// of one hand-written 36-byte method return, or by framing one unknown header field in a signal,
// and each case must be refused within an exact-size heap buffer. parse_bus_address is checked
// against tables of expected sockets and counts of unused entries.
struct GioMessage {
  GDBusMessage* m = nullptr;
  explicit GioMessage(GDBusMessage* msg) : m(msg) {}
  ~GioMessage() {
    if (m) g_object_unref(m);
  }
  GioMessage(const GioMessage&) = delete;
  GioMessage& operator=(const GioMessage&) = delete;
};

// Returns null after ADD_FAILURE when GIO rejects the blob, so every caller asserts on the result
// before using it; the const_cast only matches GIO's non-const pointer parameter, and the bytes
// are not changed.
GDBusMessage* gio_read(const std::string& blob) {
  GError* error = nullptr;
  GDBusMessage* m = g_dbus_message_new_from_blob(reinterpret_cast<guchar*>(const_cast<char*>(blob.data())),
                                                 blob.size(), G_DBUS_CAPABILITY_FLAGS_NONE, &error);
  if (!m) {
    ADD_FAILURE() << "GIO refused the message: " << error->message;
    g_error_free(error);
  }
  return m;
}

// Copies GIO's buffer into a std::string and releases it with g_free, so the caller holds no GLib
// memory; on failure the test is marked failed and an empty blob is returned.
std::string gio_write(GDBusMessage* m) {
  gsize size = 0;
  GError* error = nullptr;
  guchar* blob = g_dbus_message_to_blob(m, &size, G_DBUS_CAPABILITY_FLAGS_NONE, &error);
  if (!blob) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return "";
  }
  std::string out(reinterpret_cast<char*>(blob), size);
  g_free(blob);
  return out;
}

// GIO getters return null for an absent header field; mapping null to an empty string lets
// EXPECT_EQ compare without dereferencing null.
std::string str_or_empty(const char* s) { return s ? s : ""; }

// The bytes of a GLib byte string (`ay` with its closing NUL) as sent.
std::string ay_bytes(GVariant* v) {
  gsize n = 0;
  // Element size 1 returns the raw bytes, including the closing NUL that g_variant_get_bytestring
  // hides.
  const char* p = static_cast<const char*>(g_variant_get_fixed_array(v, &n, 1));
  return std::string(p, n);
}

TEST(DbusWire, GioReadsTheCommandLineCall) {
  // Includes an empty argument and bytes that are not valid UTF-8; both are legal inside an `ay`.
  const std::vector<std::string> args = {"glimwade", "glimwade://join/abc", "", std::string("caf\xe9\xff", 5),
                                         "saved.html"};
  // The boolean picks the wire type: the true entry (cwd) is checked below as a byte string that
  // may hold any bytes, and false entries as strings, which must be valid UTF-8, as the refusal
  // test shows.
  const std::vector<PlatformValue> data = {{"cwd", true, "/tmp/a folder/\xfe"},
                                           {"desktop-startup-id", false, "launcher-1_TIME42"},
                                           {"activation-token", false, "tok\xc3\xa9n"}};
  auto blob = command_line_call(7, "ch.corvanel.glimwade", "/ch/corvanel/glimwade", "/org/gtk/Application/CommandLine",
                                args, data);
  ASSERT_TRUE(blob) << blob.error();
  GioMessage msg(gio_read(*blob));
  ASSERT_TRUE(msg.m);
  EXPECT_EQ(g_dbus_message_get_message_type(msg.m), G_DBUS_MESSAGE_TYPE_METHOD_CALL);
  EXPECT_EQ(g_dbus_message_get_serial(msg.m), 7u);
  // NO_AUTO_START and no other flag, so the bus does not start the named service when nobody owns
  // the name.
  EXPECT_EQ(g_dbus_message_get_flags(msg.m), G_DBUS_MESSAGE_FLAGS_NO_AUTO_START);
  EXPECT_EQ(str_or_empty(g_dbus_message_get_path(msg.m)), "/ch/corvanel/glimwade");
  EXPECT_EQ(str_or_empty(g_dbus_message_get_interface(msg.m)), "org.gtk.Application");
  EXPECT_EQ(str_or_empty(g_dbus_message_get_member(msg.m)), "CommandLine");
  EXPECT_EQ(str_or_empty(g_dbus_message_get_destination(msg.m)), "ch.corvanel.glimwade");
  // The header signature has no outer parentheses, while the body GVariant below is the tuple
  // "(oaaya{sv})".
  EXPECT_EQ(str_or_empty(g_dbus_message_get_signature(msg.m)), "oaaya{sv}");

  GVariant* body = g_dbus_message_get_body(msg.m);
  ASSERT_TRUE(body);
  ASSERT_STREQ(g_variant_get_type_string(body), "(oaaya{sv})");
  GVariant* path = g_variant_get_child_value(body, 0);
  EXPECT_STREQ(g_variant_get_string(path, nullptr), "/org/gtk/Application/CommandLine");
  g_variant_unref(path);

  GVariant* argv = g_variant_get_child_value(body, 1);
  ASSERT_EQ(g_variant_n_children(argv), args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    GVariant* a = g_variant_get_child_value(argv, i);
    // Each a byte string: the bytes and one closing NUL.
    EXPECT_EQ(ay_bytes(a), args[i] + std::string(1, '\0')) << i;
    // g_variant_get_bytestring stops at the first NUL, so this check also confirms that nothing
    // but the closing NUL was appended; for the empty argument the bytes are one NUL.
    EXPECT_EQ(std::string(g_variant_get_bytestring(a)), args[i]) << i;
    g_variant_unref(a);
  }
  g_variant_unref(argv);

  GVariant* pd = g_variant_get_child_value(body, 2);
  ASSERT_EQ(g_variant_n_children(pd), data.size());
  // cwd must arrive typed `ay`; a lookup with the string type would return null.
  GVariant* cwd = g_variant_lookup_value(pd, "cwd", G_VARIANT_TYPE_BYTESTRING);
  ASSERT_TRUE(cwd);
  EXPECT_EQ(ay_bytes(cwd), data[0].value + std::string(1, '\0'));
  g_variant_unref(cwd);
  for (size_t i = 1; i < data.size(); ++i) {
    // The entries after cwd are looked up as `s`, matching their false flag.
    GVariant* v = g_variant_lookup_value(pd, data[i].key.c_str(), G_VARIANT_TYPE_STRING);
    ASSERT_TRUE(v) << data[i].key;
    EXPECT_EQ(std::string(g_variant_get_string(v, nullptr)), data[i].value);
    g_variant_unref(v);
  }
  g_variant_unref(pd);
}

TEST(DbusWire, GioReadsTheHelloCallAndACallWithoutPlatformData) {
  GioMessage hello(gio_read(hello_call(1)));
  ASSERT_TRUE(hello.m);
  EXPECT_EQ(g_dbus_message_get_serial(hello.m), 1u);
  EXPECT_EQ(str_or_empty(g_dbus_message_get_member(hello.m)), "Hello");
  EXPECT_EQ(str_or_empty(g_dbus_message_get_interface(hello.m)), "org.freedesktop.DBus");
  EXPECT_EQ(str_or_empty(g_dbus_message_get_destination(hello.m)), "org.freedesktop.DBus");
  EXPECT_EQ(str_or_empty(g_dbus_message_get_path(hello.m)), "/org/freedesktop/DBus");
  // Hello carries no arguments, so GIO reports no body at all rather than an empty tuple.
  EXPECT_EQ(g_dbus_message_get_body(hello.m), nullptr);

  // With no arguments and no platform data, the body still has all three members, printed below as
  // an empty array and an empty dictionary.
  auto blob = command_line_call(2, "a.b", "/a/b", "/org/gtk/Application/CommandLine", {}, {});
  ASSERT_TRUE(blob);
  GioMessage msg(gio_read(*blob));
  ASSERT_TRUE(msg.m);
  GVariant* body = g_dbus_message_get_body(msg.m);
  ASSERT_TRUE(body);
  gchar* text = g_variant_print(body, FALSE);
  EXPECT_STREQ(text, "('/org/gtk/Application/CommandLine', [], {})");
  g_free(text);
}

TEST(DbusWire, RefusesToWriteWhatIsNotValidForItsType) {
  const std::string cl = "/org/gtk/Application/CommandLine";
  // An empty path element, a trailing slash and a '-' each make an invalid object path.
  EXPECT_FALSE(command_line_call(2, "a.b", "/a//b", cl, {}, {}));
  EXPECT_FALSE(command_line_call(2, "a.b", "/a/b/", cl, {}, {}));
  EXPECT_FALSE(command_line_call(2, "a.b", "/a-b", cl, {}, {}));
  // Built with length 3 so the NUL stays inside the destination name, which must then be refused.
  EXPECT_FALSE(command_line_call(2, std::string("a\0b", 3), "/a/b", cl, {}, {}));
  // A string-typed platform value must be valid UTF-8, and the lone byte 0xff is not.
  EXPECT_FALSE(command_line_call(2, "a.b", "/a/b", cl, {}, {{"activation-token", false, "\xff"}}));
  // A byte string takes any bytes.
  EXPECT_TRUE(command_line_call(2, "a.b", "/a/b", cl, {}, {{"cwd", true, "\xff"}}));
}

// ---- reading what GIO writes ----

class GioWritten : public ::testing::Test {
 protected:
  // Each reply built from call_ takes its reply serial from it, which is why the tests below
  // expect reply_serial 2.
  GioWritten() {
    call_ = g_dbus_message_new_method_call("ch.corvanel.glimwade", "/ch/corvanel/glimwade", "org.gtk.Application",
                                           "CommandLine");
    g_dbus_message_set_serial(call_, 2);
  }
  ~GioWritten() override { g_object_unref(call_); }
  GDBusMessage* call_;
};

TEST_F(GioWritten, AMethodReturnWithAnInt32InEitherByteOrder) {
  // Both byte orders must read the same: a reader that ignored the order byte would reorder the
  // serial's four distinct bytes and change the negative int32.
  for (auto order : {G_DBUS_MESSAGE_BYTE_ORDER_LITTLE_ENDIAN, G_DBUS_MESSAGE_BYTE_ORDER_BIG_ENDIAN}) {
    GioMessage reply(g_dbus_message_new_method_reply(call_));
    g_dbus_message_set_body(reply.m, g_variant_new("(i)", -70000));
    g_dbus_message_set_serial(reply.m, 0x01020304);
    g_dbus_message_set_sender(reply.m, ":1.17");
    g_dbus_message_set_destination(reply.m, ":1.18");
    g_dbus_message_set_byte_order(reply.m, order);
    const std::string blob = gio_write(reply.m);
    // For a complete message, the length covers the whole blob: fixed header, padded fields and
    // body.
    auto length = message_length(blob);
    ASSERT_TRUE(length);
    EXPECT_EQ(*length, blob.size());
    auto m = read_message(blob);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->type, MessageType::MethodReturn);
    EXPECT_EQ(m->serial, 0x01020304u);
    EXPECT_EQ(m->reply_serial, std::optional<uint32_t>(2));
    EXPECT_EQ(m->signature, "i");
    EXPECT_EQ(m->int32_body, std::optional<int32_t>(-70000));
  }
}

TEST_F(GioWritten, AnErrorWithItsName) {
  // The error text travels as an `s` body, so int32_body stays empty while the name comes from the
  // header.
  GioMessage error(g_dbus_message_new_method_error_literal(call_, "org.freedesktop.DBus.Error.ServiceUnknown",
                                                           "The name ch.corvanel.glimwade was not provided"));
  g_dbus_message_set_serial(error.m, 3);
  auto m = read_message(gio_write(error.m));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->type, MessageType::Error);
  EXPECT_EQ(m->error_name, "org.freedesktop.DBus.Error.ServiceUnknown");
  EXPECT_EQ(m->reply_serial, std::optional<uint32_t>(2));
  EXPECT_EQ(m->signature, "s");
  EXPECT_FALSE(m->int32_body);
}

TEST_F(GioWritten, ASignalAndAFieldOfUnknownCodeOnOneStream) {
  GioMessage signal(g_dbus_message_new_signal("/org/freedesktop/DBus", "org.freedesktop.DBus", "NameAcquired"));
  g_dbus_message_set_body(signal.m, g_variant_new("(s)", ":1.42"));
  g_dbus_message_set_serial(signal.m, 4);
  // A header field this reader does not know, of a nested type: passed over.
  g_dbus_message_set_header(signal.m, static_cast<GDBusMessageHeaderField>(42),
                            g_variant_new_parsed("({'x': <@ay [1,2,3]>}, @ax [7], byte 9)"));
  // A second message on the same stream, so the reader must use the first message's own length and
  // not the end of the buffer.
  GioMessage reply(g_dbus_message_new_method_reply(call_));
  g_dbus_message_set_body(reply.m, g_variant_new("(i)", 0));
  g_dbus_message_set_serial(reply.m, 5);
  const std::string first = gio_write(signal.m), second = gio_write(reply.m);
  const std::string stream = first + second;

  // 16 bytes are the fixed header plus the fields-length word, the least from which the total can
  // be computed; with 15, 0 means more bytes are needed.
  EXPECT_EQ(*message_length(std::string_view(stream).substr(0, 15)), 0u) << "a header in part tells nothing";
  EXPECT_EQ(*message_length(std::string_view(stream).substr(0, 16)), first.size());
  // Given the whole stream, only the first message's length comes back.
  EXPECT_EQ(*message_length(stream), first.size());
  auto s = read_message(std::string_view(stream).substr(0, first.size()));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->type, MessageType::Signal);
  // Signals carry no reply serial.
  EXPECT_FALSE(s->reply_serial);
  EXPECT_EQ(s->signature, "s");
  auto r = read_message(std::string_view(stream).substr(first.size()));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->int32_body, std::optional<int32_t>(0));
  // Not one whole message: refused.
  EXPECT_FALSE(read_message(stream));
  // One byte short of the first message is refused too.
  EXPECT_FALSE(read_message(std::string_view(stream).substr(0, first.size() - 1)));
}

// ---- malformed input ----

// A method return answering serial 2 with the int32 7, written by hand:
//   0  'l' 2 0 1 | body length 4 | serial 5 | fields length 15
//   16 REPLY_SERIAL: 05 01 'u' 00 | 02 00 00 00
//   24 SIGNATURE:    08 01 'g' 00 01 'i' 00
//   31 padding 00
//   32 body: 07 00 00 00
std::string hand_written_return() {
  // 36 bytes: the 16-byte header, 15 bytes of fields, one padding byte so that the body starts at
  // 32 on an 8-byte boundary, and the 4-byte body; e.g. the total is 16 + 15 = 31, padded to 32,
  // plus 4.
  const unsigned char b[] = {'l', 2, 0, 1, 4, 0, 0, 0, 5, 0, 0, 0, 15, 0, 0, 0, 5, 1, 'u', 0, 2, 0, 0, 0,
                             8,   1, 'g', 0, 1, 'i', 0, 0, 7, 0, 0, 0};
  return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

TEST(DbusWireMalformed, TheHandWrittenReturnIsValid) {
  const std::string blob = hand_written_return();
  // GIO accepts these bytes, so each refusal below comes from the single change it makes to them.
  GioMessage gio(gio_read(blob));
  EXPECT_TRUE(gio.m);
  auto m = read_message(blob);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->reply_serial, std::optional<uint32_t>(2));
  EXPECT_EQ(m->int32_body, std::optional<int32_t>(7));
}

// A signal whose only header field has the unknown code 42, type `sig`
// and the bytes `value` (placed at the next multiple of 4 from the
// field's start).
std::string signal_with_field(const std::string& sig, const std::string& value) {
  // The fields start at offset 16, a multiple of 8, so alignment counted within this string equals
  // alignment in the whole message.
  std::string fields;
  fields += '\x2a';
  fields += static_cast<char>(sig.size());
  fields += sig;
  fields += '\0';
  while (fields.size() % 4) fields += '\0';
  fields += value;
  // Little-endian signal (type 4), no flags, version 1, body length 0 and serial 1; the fields
  // length follows.
  const unsigned char head[] = {'l', 4, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0};
  std::string b(reinterpret_cast<const char*>(head), sizeof head);
  const uint32_t n = static_cast<uint32_t>(fields.size());
  // Writes the fields length little-endian, low byte first.
  for (int i = 0; i < 4; ++i) b += static_cast<char>((n >> (8 * i)) & 0xff);
  b += fields;
  while (b.size() % 8) b += '\0';
  return b;
}

// Pairs a case name, used as the test name suffix, with a builder; the plain function pointer
// accepts the captureless lambdas below.
struct Malformed {
  const char* name;
  std::string (*make)();
};

// Overwrites bytes of the valid return starting at `at`; e.g. with(4, {8}) sets the body length to
// 8 while only 4 body bytes exist.
std::string with(size_t at, std::initializer_list<unsigned char> bytes) {
  std::string b = hand_written_return();
  for (unsigned char c : bytes) b[at++] = static_cast<char>(c);
  return b;
}

class DbusWireRefuses : public ::testing::TestWithParam<Malformed> {};

TEST_P(DbusWireRefuses, WithoutReadingPastTheBuffer) {
  const std::string blob = GetParam().make();
  // An exact-size copy on the heap, so a read past its end is caught by the
  // memory checkers.
  std::unique_ptr<char[]> exact(new char[blob.size()]);
  std::memcpy(exact.get(), blob.data(), blob.size());
  const std::string_view view(exact.get(), blob.size());
  (void)message_length(view);
  EXPECT_FALSE(read_message(view));
}

// Each case changes one thing in the valid return: offset 12 holds the fields length, so 14 ends
// the fields before the NUL after 'i' at offset 30; offset 24 holds the second field's code, so 5
// repeats REPLY_SERIAL; 42 at offset 16 leaves the return without a reply serial; offset 8 is the
// serial and offset 3 the version.
INSTANTIATE_TEST_SUITE_P(
    Cases, DbusWireRefuses,
    ::testing::Values(
        Malformed{"TruncatedHeader", [] { return hand_written_return().substr(0, 12); }},
        Malformed{"TruncatedBody", [] { return hand_written_return().substr(0, 34); }},
        Malformed{"BodyLengthBeyondTheBuffer", [] { return with(4, {8}); }},
        Malformed{"HugeBodyLength", [] { return with(4, {0xff, 0xff, 0xff, 0x7f}); }},
        Malformed{"HugeFieldsLength", [] { return with(12, {0xf0, 0xff, 0xff, 0xff}); }},
        // The fields' end claimed one byte on: the padding no longer lines up.
        Malformed{"FieldsLengthOffByOne", [] { return with(12, {16}); }},
        Malformed{"FieldsLengthShort", [] { return with(12, {14}); }},
        Malformed{"NonZeroPadding", [] { return with(31, {1}); }},
        Malformed{"SignatureLengthBeyondTheFields", [] { return with(28, {40}); }},
        Malformed{"FieldOfTheWrongType", [] { return with(18, {'s'}); }},
        Malformed{"FieldSignatureWithoutNul", [] { return with(19, {'u'}); }},
        Malformed{"RepeatedField", [] { return with(24, {5}); }},
        Malformed{"FieldCodeZero", [] { return with(16, {0}); }},
        Malformed{"ZeroSerial", [] { return with(8, {0}); }},
        Malformed{"UnknownByteOrder", [] { return with(0, {'x'}); }},
        Malformed{"UnknownVersion", [] { return with(3, {2}); }},
        Malformed{"ZeroType", [] { return with(1, {0}); }},
        Malformed{"ReturnWithoutReplySerial", [] { return with(16, {42}); }},
        Malformed{"Int32BodyTooShort", [] {
          // Body length 2 and the 32 + 2 = 34 bytes kept agree with each other, so only the `i`
          // signature, which needs 4 body bytes, makes this invalid.
          std::string b = with(4, {2});
          return b.substr(0, 34);
        }},
        // Unknown fields: an array whose length reaches past everything,
        // a type nested deeper than the reader follows, elements of no size.
        Malformed{"HugeArrayInAnUnknownField",
                  [] { return signal_with_field("ay", std::string("\xf0\xff\xff\xff", 4)); }},
        Malformed{"DeepNesting", [] { return signal_with_field(std::string(60, 'a') + "y", std::string(4, '\0')); }},
        Malformed{"ArrayOfEmptyStructs",
                  [] { return signal_with_field("a()", std::string("\x08\0\0\0", 4) + std::string(12, '\0')); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The same framing with sound values is accepted, so each refusal above comes from the value: for
// "a(y)" the length word sits at field offsets 8 to 12, padding aligns the struct to 16, then
// comes the single byte, and the length 1 excludes that padding.
TEST(DbusWireMalformed, TheUnknownFieldFrameIsValidWithASoundValue) {
  EXPECT_TRUE(read_message(signal_with_field("ay", std::string("\x03\0\0\0abc", 7))));
  EXPECT_TRUE(read_message(signal_with_field("a(y)", std::string("\x01\0\0\0", 4) + std::string(5, '\0'))));
}

// ---- the bus address ----

struct AddressCase {
  const char* name;
  const char* address;
  std::vector<UnixSocketAddress> sockets;
  // Entries that produced no socket: other transports, server-only forms and broken unix entries;
  // an empty entry between semicolons is not counted, as SeveralEntriesInOrder shows with five
  // entries, two sockets and two others.
  size_t other;
};

class BusAddressParse : public ::testing::TestWithParam<AddressCase> {};

TEST_P(BusAddressParse, NamesItsSockets) {
  // Sockets must come back in the order of their entries, matched field by field.
  const auto got = parse_bus_address(GetParam().address);
  ASSERT_EQ(got.sockets.size(), GetParam().sockets.size());
  for (size_t i = 0; i < got.sockets.size(); ++i) {
    EXPECT_EQ(got.sockets[i].path, GetParam().sockets[i].path) << i;
    EXPECT_EQ(got.sockets[i].abstract, GetParam().sockets[i].abstract) << i;
    EXPECT_EQ(got.sockets[i].guid, GetParam().sockets[i].guid) << i;
  }
  EXPECT_EQ(got.other_entries, GetParam().other);
}

// Escapes decode with hex in either case; a unix entry yields a socket only with path or abstract
// (abstract may carry a guid), so path plus abstract, an unknown key, a truncated, non-hex or NUL
// escape, an empty path and a bare key each count as other, nine in BrokenEntries.
INSTANTIATE_TEST_SUITE_P(
    Cases, BusAddressParse,
    ::testing::Values(
        AddressCase{"Path", "unix:path=/run/user/1000/bus", {{"/run/user/1000/bus", false, ""}}, 0},
        AddressCase{"AbstractWithGuid",
                    "unix:abstract=/tmp/dbus-Xk2,guid=0123456789abcdef0123456789abcdef",
                    {{"/tmp/dbus-Xk2", true, "0123456789abcdef0123456789abcdef"}},
                    0},
        AddressCase{"Escapes", "unix:path=/tmp/a%20b%2c%3B%25c", {{"/tmp/a b,;%c", false, ""}}, 0},
        AddressCase{"SeveralEntriesInOrder",
                    "tcp:host=localhost,port=1234;unix:path=/a;;unixexec:path=/bin/x;unix:abstract=b",
                    {{"/a", false, ""}, {"b", true, ""}},
                    2},
        AddressCase{"OnlyOtherTransports", "tcp:host=127.0.0.1,port=5;nonce-tcp:host=x;autolaunch:", {}, 3},
        AddressCase{"ServerForms", "unix:dir=/tmp;unix:tmpdir=/tmp;unix:runtime=yes", {}, 3},
        AddressCase{"BrokenEntries",
                    "unix:path=/a%2;unix:path=/a%zz;unix:path=/a%00b;unix:path=;unix:path=/a,abstract=b;unix:;"
                    "unix:path;nocolon;unix:path=/a,x=1",
                    {},
                    9},
        AddressCase{"Empty", "", {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
