// The GLib holders: each lets go of what it holds exactly once, when it ends
// or hands it on, and never while another holder still needs it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "platform/glib_holders.h"

namespace glimwade::test {
namespace {

using platform::GBytesPtr;
using platform::GErrorHolder;
using platform::GObjectRef;
using platform::GVariantPtr;

// A plain GObject that says when it is finalized.
struct Watched {
  GObject* object = static_cast<GObject*>(g_object_new(G_TYPE_OBJECT, nullptr));
  bool finalized = false;
  Watched() {
    g_object_weak_ref(object, +[](gpointer flag, GObject*) { *static_cast<bool*>(flag) = true; }, &finalized);
  }
  guint refs() const { return g_atomic_int_get(&object->ref_count); }
};

TEST(GObjectRef, ReleasesOnceWhereverTheReferenceEnds) {
  {  // adopted, let go at the end of the scope
    Watched w;
    { GObjectRef<GObject> ref(w.object); }
    EXPECT_TRUE(w.finalized);
  }
  {  // moved: the source is empty, the object lives until the destination ends
    Watched w;
    GObjectRef<GObject> outer;
    {
      GObjectRef<GObject> inner(w.object);
      outer = std::move(inner);
      EXPECT_FALSE(inner);
      EXPECT_EQ(inner.get(), nullptr);
    }
    EXPECT_FALSE(w.finalized);
    EXPECT_EQ(w.refs(), 1u);
    GObjectRef<GObject> moved(std::move(outer));
    EXPECT_FALSE(outer);
    EXPECT_EQ(moved.get(), w.object);
    EXPECT_EQ(w.refs(), 1u);
    moved = GObjectRef<GObject>();
    EXPECT_TRUE(w.finalized);
  }
  {  // assigning over a holder drops what it held, once
    Watched first, second;
    GObjectRef<GObject> ref(first.object);
    ref = GObjectRef<GObject>(second.object);
    EXPECT_TRUE(first.finalized);
    EXPECT_FALSE(second.finalized);
    ref.reset();
    EXPECT_TRUE(second.finalized);
  }
  {  // retain() takes a reference of its own; the borrower's stays
    Watched w;
    {
      auto ref = GObjectRef<GObject>::retain(w.object);
      EXPECT_EQ(ref.get(), w.object);
      EXPECT_EQ(w.refs(), 2u);
    }
    EXPECT_FALSE(w.finalized);
    EXPECT_EQ(w.refs(), 1u);
    GObjectRef<GObject> last(w.object);
  }
  {  // release() hands the reference out and drops nothing
    Watched w;
    GObject* out = nullptr;
    {
      GObjectRef<GObject> ref(w.object);
      out = ref.release();
      EXPECT_FALSE(ref);
    }
    EXPECT_FALSE(w.finalized);
    EXPECT_EQ(out, w.object);
    g_object_unref(out);
    EXPECT_TRUE(w.finalized);
  }
  EXPECT_FALSE(GObjectRef<GObject>::retain(nullptr));
}

// An error domain of the test's own, whose errors count their freeing.
std::atomic<int> g_errors_freed{0};

GQuark counted_domain() {
  static const GQuark quark = g_error_domain_register_static(
      "glimwade-test-counted-error", sizeof(int), +[](GError*) {}, +[](const GError*, GError*) {},
      +[](GError*) { ++g_errors_freed; });
  return quark;
}

TEST(GErrorHolder, GivesTheMessageOrTheFallbackAndFreesTheError) {
  const GQuark domain = counted_domain();
  g_errors_freed = 0;
  {
    GErrorHolder err;
    EXPECT_FALSE(err);
    EXPECT_EQ(err.message("no error given"), "no error given");
    g_set_error_literal(err.out(), domain, 1, "the disk is full");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.get()->code, 1);
    EXPECT_EQ(err.message("no error given"), "the disk is full");
    EXPECT_EQ(g_errors_freed.load(), 0);
  }
  EXPECT_EQ(g_errors_freed.load(), 1);

  // Filled by a GLib call that fails.
  GErrorHolder err;
  gchar* contents = nullptr;
  EXPECT_FALSE(g_file_get_contents("/nonexistent/glimwade-holders", &contents, nullptr, err.out()));
  EXPECT_NE(err.message("no error given").find("/nonexistent/glimwade-holders"), std::string::npos);
}

TEST(GLibDeleters, BytesAndVariantsLetGoOfTheirData) {
  int data_freed = 0;
  static const char kData[] = "abc";
  auto counted_bytes = [&data_freed] {
    return g_bytes_new_with_free_func(kData, 3, +[](gpointer n) { ++*static_cast<int*>(n); }, &data_freed);
  };
  { GBytesPtr bytes(counted_bytes()); }
  EXPECT_EQ(data_freed, 1);

  // The variant keeps the bytes it was made of alive after their own holder
  // has gone, until it goes itself.
  data_freed = 0;
  {
    GVariantPtr variant;
    {
      GBytesPtr bytes(counted_bytes());
      variant.reset(g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes.get(), TRUE)));
    }
    EXPECT_EQ(data_freed, 0);
    EXPECT_EQ(g_variant_get_size(variant.get()), 3u);
  }
  EXPECT_EQ(data_freed, 1);
}

}  // namespace
}  // namespace glimwade::test
