/*
 * Checks that braces, edits and conversions from nlohmann::json give values of the expected shape.
 * ShapeOf turns a value into one string, so each comparison covers kinds, nesting and member order
 * together.
 */
#include "support/route_value.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

namespace dovrik::testsupport {
namespace {

// The value written out as compact JSON, strings unescaped: enough to compare shapes.
std::string ShapeOf(const RouteValue& v) {
  switch (v.kind()) {
    case RouteValue::Kind::kNull:
      return "null";
    case RouteValue::Kind::kBool:
      return v.boolean() ? "true" : "false";
    case RouteValue::Kind::kInt:
      return std::to_string(v.integer());
    case RouteValue::Kind::kDouble:
      // The d tells a double from an integer, and std::to_string writes six decimals, so 1.5 reads
      // d1.500000.
      return "d" + std::to_string(v.number());
    case RouteValue::Kind::kString:
      return "\"" + v.text() + "\"";
    case RouteValue::Kind::kArray: {
      std::string out = "[";
      // A size above 1 means an element already follows the opening bracket, so a comma is due.
      for (const auto& item : v.values()) out += (out.size() > 1 ? "," : "") + ShapeOf(item);
      return out + "]";
    }
    case RouteValue::Kind::kObject: {
      std::string out = "{";
      for (size_t i = 0; i < v.keys().size(); ++i) {
        out += (i ? "," : "") + v.keys()[i] + ":" + ShapeOf(v.values()[i]);
      }
      return out + "}";
    }
  }
  return "?";
}

TEST(RouteValue, BracesMakeObjectsAndArraysAsTheJSONLibraryDoes) {
  // 5 * 2^32 = 21474836480 does not fit in 32 bits, so a narrowed integer would show in the shape.
  const int64_t size = int64_t{5} << 32;
  struct Row {
    RouteValue value;
    std::string shape;
  };
  // An empty {} picks the default constructor, not the list one, hence null in the rows below. The
  // headers row names Array explicitly because plain braces around ["A", "1"] and ["A", "2"] would
  // make an object and keep only the first A.
  const Row rows[] = {
      {{{"path", "/x"}, {"status", 206}}, R"({path:"/x",status:206})"},
      {{{"generate", {{"seed", 7}, {"size", size}}}, {"close", true}},
       R"({generate:{seed:7,size:21474836480},close:true})"},
      // A list whose elements are not all [string, value] pairs is an array.
      {{"sha-256", "sha-512"}, R"(["sha-256","sha-512"])"},
      {{{"a", 1}, {2, 3}}, R"([["a",1],[2,3]])"},
      {{"MD5"}, R"(["MD5"])"},
      {{{"delay", 1.5}, {"body", std::string("b")}, {"none", nullptr}, {"empty", {}}},
       R"({delay:d1.500000,body:"b",none:null,empty:null})"},
      {{{"headers",
         RouteValue::Array({RouteValue::Array({"A", "1"}), RouteValue::Array({"A", "2"})})}},
       R"({headers:[["A","1"],["A","2"]]})"},
      {{{"next", RouteValue::Object()}}, "{next:{}}"},
      {{{"list", std::vector<std::string>{"x", "y"}}}, R"({list:["x","y"]})"},
      {{{"k", 1}, {"k", 2}}, "{k:1}"},
      {{}, "null"},
  };
  for (const auto& row : rows) EXPECT_EQ(ShapeOf(row.value), row.shape);
}

TEST(RouteValue, EditsLikeTheJSONLibrary) {
  RouteValue route;
  route["path"] = "/r";
  // The first lookup adds auth as null, and the second turns that null into an object.
  route["auth"]["scheme"] = "digest";
  route["next"] = {{"status", 410}};
  // path is replaced where it stands and stays first, while etag is new and goes last.
  route.update({{"path", "/s"}, {"etag", "\"v2\""}});
  EXPECT_EQ(ShapeOf(route), R"({path:"/s",auth:{scheme:"digest"},next:{status:410},etag:""v2""})");
  EXPECT_TRUE(route.contains("etag"));
  // status exists only inside next; contains does not look into nested objects.
  EXPECT_FALSE(route.contains("status"));
  EXPECT_EQ(route.size(), 4u);

  RouteValue list;
  list.push_back("a");
  list.push_back({{"b", 1}});
  EXPECT_EQ(ShapeOf(list), R"(["a",{b:1}])");
  EXPECT_THROW(list["k"], std::logic_error);
  EXPECT_THROW(route.update(list), std::logic_error);
}

TEST(RouteValue, CopiesLibraryValues) {
  const nlohmann::json j = {{"path", "/j"},          {"size", 10},
                            {"rate", 2.5},           {"ranges", false},
                            {"algorithms", {"MD5"}}, {"auth", nullptr}};
  // The library's default object sorts its keys, so the copy comes out alphabetical, not in the
  // order written above.
  RouteValue route = j;
  EXPECT_EQ(ShapeOf(route),
            R"({algorithms:["MD5"],auth:null,path:"/j",ranges:false,rate:d2.500000,size:10})");
  // Mixed in a braced route, and merged.
  RouteValue outer = {{"auth", j}};
  EXPECT_EQ(ShapeOf(*outer.Find("auth")), ShapeOf(route));
  // The library value converts to a temporary RouteValue first, as update takes no other type.
  outer.update(nlohmann::json{{"status", 500}});
  EXPECT_EQ(ShapeOf(*outer.Find("status")), "500");
}

}  // namespace
}  // namespace dovrik::testsupport
