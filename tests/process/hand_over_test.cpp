// A second launch of the real executable on a real session bus (a private
// dbus-daemon) with a stand-in instance owning the application's name (GIO
// on a thread): the instance gets the launch's arguments byte for byte,
// its working folder and activation token, and the launch ends with the
// instance's answer.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/process.h"
#include "test_env.h"

using namespace glimwade;
using namespace std::chrono_literals;
using glimwade::test::TempDir;

namespace {

constexpr const char* kName = "ch.corvanel.glimwade";
constexpr int kAnswer = 7;

// CommandLine takes an object path, an array of byte strings and a dictionary, and returns an int;
// on_call reads child 1 as the arguments and child 2 as the dictionary.
const char* kIntrospection =
    "<node><interface name='org.gtk.Application'>"
    "<method name='CommandLine'><arg type='o' direction='in'/><arg type='aay' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='i' direction='out'/></method>"
    "</interface></node>";

// Snapshot of one CommandLine call. `called` tells a call whose fields came empty apart from no
// call at all.
struct Received {
  std::vector<std::string> args;
  std::string cwd, token, startup_id;
  GDBusMessageFlags flags{};
  bool called = false;
};

// Owns the name on the bus and answers CommandLine with kAnswer.
class StandInInstance {
 public:
  // The thread starts only after ctx_ and loop_ exist, because run uses both. The wait keeps the
  // constructor from returning until run has set state_ to 1 or 2, so ready() is settled as soon
  // as construction ends.
  explicit StandInInstance(const std::string& address) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    thread_ = std::thread([this, address] { run(address); });
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return state_ != 0; });
  }
  // The quit goes through ctx_ so it acts on the loop that the instance thread runs. The loop and
  // context are released only after join, because run uses them until it returns.
  ~StandInInstance() {
    g_main_context_invoke(ctx_, +[](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  // True only when the object was registered and RequestName made this connection the primary
  // owner.
  bool ready() const { return state_ == 1; }
  // Returns a copy under the lock, because on_call fills received_ on the instance thread.
  Received received() {
    std::lock_guard<std::mutex> l(m_);
    return received_;
  }

 private:
  // The state is changed and the waiters notified under the lock, so the constructor's wait cannot
  // miss the change.
  void set_state(int s) {
    std::lock_guard<std::mutex> l(m_);
    state_ = s;
    cv_.notify_all();
  }
  // Pushing ctx_ as the thread default attaches the connection's dispatch to ctx_, so method calls
  // are served by loop_ on this thread. The object is registered before the name is requested, so
  // a call that comes as soon as the name is owned finds it.
  void run(const std::string& address) {
    g_main_context_push_thread_default(ctx_);
    // As a message-bus client connection it authenticates and says Hello to the daemon, which it
    // needs before it can own a name.
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // Only the method-call slot is set. `self` is the `this` passed to
    // g_dbus_connection_register_object below.
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
            GDBusMethodInvocation* inv, gpointer self) { static_cast<StandInInstance*>(self)->on_call(params, inv); },
        nullptr, nullptr, {}};
    // A null connection, XML that does not parse, or a registration id of 0 all count as failure.
    bool ok = c && info &&
              g_dbus_connection_register_object(c, "/ch/corvanel/glimwade", info->interfaces[0], &vtable, this, nullptr,
                                                nullptr) > 0;
    if (ok) {
      // Flag 4 is the D-Bus do-not-queue flag: if another connection holds the name, the request
      // fails at once instead of waiting in line.
      GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", kName, 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      guint32 code = 0;
      if (r) {
        g_variant_get(r, "(u)", &code);
        g_variant_unref(r);
      }
      ok = code == 1;  // primary owner
    }
    // State 2 lets the constructor return at once, and ready() then reports the failure.
    set_state(ok ? 1 : 2);
    // The loop runs until the destructor's quit. On failure, cleanup follows right away.
    if (ok) g_main_loop_run(loop_);
    if (info) g_dbus_node_info_unref(info);
    if (c) {
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
    }
    g_main_context_pop_thread_default(ctx_);
  }
  // Everything is read into a local record first and stored in one step under the lock, so
  // received() never sees half of a call.
  void on_call(GVariant* params, GDBusMethodInvocation* inv) {
    Received r;
    r.called = true;
    // The message flags are kept so that the test can check that the caller asked the bus not to
    // auto-start a service.
    r.flags = g_dbus_message_get_flags(g_dbus_method_invocation_get_message(inv));
    GVariant* argv = g_variant_get_child_value(params, 1);
    for (gsize i = 0; i < g_variant_n_children(argv); ++i) {
      GVariant* a = g_variant_get_child_value(argv, i);
      // Each argument is read as a byte string, so bytes that are not UTF-8 and an empty argument
      // come through unchanged.
      r.args.push_back(g_variant_get_bytestring(a));
      g_variant_unref(a);
    }
    g_variant_unref(argv);
    GVariant* data = g_variant_get_child_value(params, 2);
    const gchar* s = nullptr;
    // The working folder is a byte string and the two ids are strings. A key that is missing
    // leaves its field empty, which the check on startup_id relies on.
    if (g_variant_lookup(data, "cwd", "^&ay", &s)) r.cwd = s;
    if (g_variant_lookup(data, "activation-token", "&s", &s)) r.token = s;
    if (g_variant_lookup(data, "desktop-startup-id", "&s", &s)) r.startup_id = s;
    g_variant_unref(data);
    {
      std::lock_guard<std::mutex> l(m_);
      received_ = std::move(r);
    }
    // The reply carries kAnswer, which the launch is expected to end with.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(i)", kAnswer));
  }

  GMainContext* ctx_;
  GMainLoop* loop_;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  int state_ = 0;  // 1 ready, 2 failed
  Received received_;
};

// Runs a dbus-daemon on a socket inside its own temporary folder. The socket file appearing is
// taken as the sign that the daemon is ready.
class PrivateBus {
 public:
  PrivateBus() {
    platform::Command cmd;
    cmd.program = "dbus-daemon";
    // With --nofork the daemon itself is the spawned child, so the destructor can signal and reap
    // it by its pid.
    cmd.args = {"--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket_};
    cmd.stdout_ = platform::Stdio::null();
    auto child = platform::spawn(cmd);
    if (!child) return;
    daemon_ = std::move(*child);
    // Waits up to 200 × 25 ms = 5 s for the socket. A timeout is not an error here; up() reports
    // it.
    for (int i = 0; i < 200 && !test::exists(socket_); ++i) std::this_thread::sleep_for(25ms);
  }
  ~PrivateBus() {
    // The daemon is stopped only if it was spawned. The wait reaps it, so no zombie outlives the
    // test.
    if (daemon_.pid() > 0) {
      ::kill(daemon_.pid(), SIGTERM);
      (void)daemon_.wait();
    }
  }
  std::string address() const { return "unix:path=" + socket_; }
  bool up() const { return daemon_.pid() > 0 && test::exists(socket_); }

 private:
  // dir_ is declared before socket_, so it is built first; socket_'s initializer needs its path.
  TempDir dir_;
  std::string socket_ = dir_ / "bus";
  platform::Child daemon_;
};

// `name` becomes the test's name suffix. `address` maps the private bus address to the value given
// to the launch as DBUS_SESSION_BUS_ADDRESS.
struct AddressCase {
  const char* name;
  std::string (*address)(const std::string& ours);
};

class SecondLaunchOnABus : public ::testing::TestWithParam<AddressCase> {};

TEST_P(SecondLaunchOnABus, HandsItsArgumentsToTheInstanceAndEndsWithItsAnswer) {
  PrivateBus bus;
  ASSERT_TRUE(bus.up()) << "no dbus-daemon";
  StandInInstance instance(bus.address());
  ASSERT_TRUE(instance.ready()) << "the stand-in did not get the name";

  TempDir cwd;
  platform::Command cmd;
  cmd.program = test::glimwade_exe();
  // An empty argument and bytes that are no UTF-8 arrive as they were.
  const std::vector<std::string> args = {"glimwade://join/abcdefghijklmnop", "", "caf\xe9 \xff.html"};
  cmd.args = args;
  // The working folder and PWD both point at the same temporary folder, and the instance must
  // receive exactly this path.
  cmd.cwd = cwd.path();
  cmd.env_set = {{"DBUS_SESSION_BUS_ADDRESS", GetParam().address(bus.address())},
                 {"XDG_ACTIVATION_TOKEN", "token-1"},
                 {"PWD", cwd.path()}};
  // With DESKTOP_STARTUP_ID removed, only the activation token is passed on, so the check below
  // expects an empty startup id.
  cmd.env_remove = {"DESKTOP_STARTUP_ID", "DISPLAY", "WAYLAND_DISPLAY"};
  auto out = platform::output(cmd);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->status.code, std::optional<int>(kAnswer)) << out->stderr_text;

  const Received got = instance.received();
  ASSERT_TRUE(got.called);
  // The list holds one entry in front of the launch's arguments. Only the entries after it are
  // compared with args.
  ASSERT_EQ(got.args.size(), args.size() + 1);
  EXPECT_EQ(std::vector<std::string>(got.args.begin() + 1, got.args.end()), args);
  EXPECT_EQ(got.cwd, cwd.path());
  EXPECT_EQ(got.token, "token-1");
  EXPECT_EQ(got.startup_id, "");
  EXPECT_TRUE(got.flags & G_DBUS_MESSAGE_FLAGS_NO_AUTO_START);
}

// The third argument names each instance after AddressCase::name, e.g.
// "Addresses/SecondLaunchOnABus.HandsItsArgumentsToTheInstanceAndEndsWithItsAnswer/Socket".
INSTANTIATE_TEST_SUITE_P(
    Addresses, SecondLaunchOnABus,
    ::testing::Values(AddressCase{"Socket", [](const std::string& a) { return a; }},
                      // Entries that cannot be reached or are not ours come first.
                      AddressCase{"AfterOtherEntries",
                                  [](const std::string& a) {
                                    // The address is a semicolon-separated list. A TCP port on
                                    // loopback and a socket path that does not exist come before
                                    // the private bus, so the launch has to get past both to reach
                                    // it.
                                    return "tcp:host=127.0.0.1,port=1;unix:path=/nonexistent/bus;" + a;
                                  }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
