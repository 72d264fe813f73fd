// The text the page bridge's relay hands to the shell for each call: what is
// read from it, and the shapes that are not a call.
#include <gtest/gtest.h>

#include "platform/relay_call.h"

namespace glimwade::test {
namespace {

using platform::read_relay_call;

TEST(RelayCall, ReadsEachPart) {
  const std::string text = "\"status\"\n\"http://127.0.0.1:4100/\"\n2\n{}";
  auto call = read_relay_call(text);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->command, "status");
  EXPECT_EQ(call->href, "http://127.0.0.1:4100/");
  EXPECT_EQ(call->size, 2u);
  EXPECT_EQ(call->args, "{}");
}

TEST(RelayCall, KeepsEveryByteOfTheCommandAndLineFeedsOfTheArguments) {
  // A NUL in the name stays, so "status\u0000" is not taken for "status";
  // escaped line feeds in the strings and raw ones in the arguments do not
  // move the parts.
  const std::string text =
      "\"status\\u0000\"\n\"http://x/?a=1\\nb\"\n16\n{\"a\":\n\"line\\nfeed\"}";
  auto call = read_relay_call(text);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->command, std::string("status\0", 7));
  EXPECT_EQ(call->href, "http://x/?a=1\nb");
  EXPECT_EQ(call->args, "{\"a\":\n\"line\\nfeed\"}");
}

TEST(RelayCall, RefusesOtherShapes) {
  const char* cases[] = {
      "",
      "status\n\"http://x/\"\n2\n{}",              // the command not a JSON string
      "\"status\"\nhttp://x/\n2\n{}",              // nor the address
      "{\"cmd\":\"status\"}\n\"http://x/\"\n2\n{}", // an object in its place
      "\"status\"\n\"http://x/\"\n\n{}",           // no length
      "\"status\"\n\"http://x/\"\n-2\n{}",         // not a count
      "\"status\"\n\"http://x/\"\n2e3\n{}",
      "\"status\"\n\"http://x/\"\n1234567890123456\n{}",  // more digits than any call
      "\"status\"\n\"http://x/\"\n2",              // the lines cut short
      "\"status\"\n\"http://x/\"",
      "\"sta\"tus\"\n\"http://x/\"\n2\n{}",        // a broken string
  };
  for (const char* text : cases) EXPECT_FALSE(read_relay_call(text)) << text;
}

}  // namespace
}  // namespace glimwade::test
