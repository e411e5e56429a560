/*
 * Checks that a Sparse member behaves as the container it wraps, for text, vectors and maps: in
 * reading, comparing and formatting, in changes made in place, and in JSON. The JSON test sends a
 * small record through both writers and both readers, which must agree with each other.
 */
#include "core/sparse.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace dovrik::core {
namespace {

// Three sparse fields that are omitted when empty, next to a plain string that is not.
struct Record {
  SparseText note;
  Sparse<std::vector<std::string>> tags;
  Sparse<std::map<std::string, std::string>> meta;
  std::string plain;
  template <class V>
  void Fields(V& v) {
    v("note", note, kOmitEmpty);
    v("tags", tags, kOmitEmpty);
    v("meta", meta, kOmitEmpty);
    v("plain", plain);
  }
};

TEST(Sparse, TextReadsAndComparesAsAString) {
  // Pins the point of the type: any further data member would break this.
  static_assert(sizeof(SparseText) == sizeof(void*));
  SparseText t;
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.size(), 0u);
  EXPECT_EQ(std::string_view(t), "");
  EXPECT_STREQ(t.c_str(), "");
  t = "https://example.com/a";
  // Binds to the held string through the conversion to const T&, without a copy.
  const std::string& s = t;
  EXPECT_EQ(s, "https://example.com/a");
  EXPECT_TRUE(t.starts_with("https://"));
  EXPECT_EQ(t, std::string("https://example.com/a"));
  EXPECT_EQ(std::string("https://example.com/a"), t);
  EXPECT_NE(t, "https://example.com/b");
  EXPECT_LT(t, SparseText("z"));
  EXPECT_EQ(t + "?q", "https://example.com/a?q");
  EXPECT_EQ("<" + t, "<https://example.com/a");
  EXPECT_EQ(fmt::format("[{:>3}]", SparseText("x")), "[  x]");
  t += "/b";
  EXPECT_EQ(t.substr(t.size() - 2), "/b");
  // The text held until here is freed, and the result equals an object that never held any.
  t.assign("");
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t, SparseText());
}

TEST(Sparse, ContainersChangeInPlaceAndCopiesShareNothing) {
  Sparse<std::vector<std::string>> v;
  for (auto& item : v) item = "never";  // over nothing while empty
  v.push_back("a");
  v.emplace_back("b");
  for (auto& item : v) item += "!";
  EXPECT_EQ(v.value(), (std::vector<std::string>{"a!", "b!"}));
  auto copy = v;
  // Writes to the copy's own vector; a shared one would turn v[0] into "changed" too.
  copy[0] = "changed";
  EXPECT_EQ(v[0], "a!");
  v.clear();
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(copy.size(), 2u);

  Sparse<std::map<std::string, std::string>> m;
  // With nothing allocated, both sides are value-initialized iterators.
  EXPECT_EQ(m.find("k"), m.end());
  EXPECT_FALSE(m.contains("k"));
  m["k"] = "v";
  auto it = m.find("k");
  ASSERT_NE(it, m.end());
  it->second = "w";
  EXPECT_EQ(m.at("k"), "w");
  for (auto i = m.begin(); i != m.end();) i = m.erase(i);
  EXPECT_TRUE(m.empty());
}

TEST(Sparse, JsonIsThatOfTheContainer) {
  Record r;
  // Only plain appears, since it lacks kOmitEmpty and so is written even as "".
  EXPECT_EQ(JsonText(r), R"({"plain":""})");
  EXPECT_EQ(DumpJson(ToJson(r)), JsonText(r));
  r.note = "n";
  r.tags = {"x", "y"};
  r.meta = {{"a", "1"}};
  // The keys follow the order of the Fields calls, not the alphabet.
  const std::string text = R"({"note":"n","tags":["x","y"],"meta":{"a":"1"},"plain":""})";
  EXPECT_EQ(JsonText(r), text);
  EXPECT_EQ(DumpJson(ToJson(r)), text);
  for (auto decoded : {FromJsonText<Record>(text), FromJson<Record>(*ParseJson(text), {})}) {
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->note, "n");
    EXPECT_EQ(decoded->tags.value(), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(decoded->meta.at("a"), "1");
  }
  // A wrong type is refused with its path, the fast reader or not.
  auto bad = FromJsonText<Record>(R"({"tags":"x"})");
  // Must stop here on success, because error() is read next.
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Message().find("tags"), std::string::npos) << bad.error().Message();
}

}  // namespace
}  // namespace dovrik::core
